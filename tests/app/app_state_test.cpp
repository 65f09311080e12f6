// The application state with the headless desktop stand-ins and real
// services on loopback: pages and dialogs, sends from every entry point, the
// phone entry and the web deliveries.
#include "app/app_state.h"
#include "app/view_logic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>

#include <asio/executor_work_guard.hpp>

#include "relay/relay_server.h"
#include "core/names.h"
#include "platform/headless_platform.h"
#include "raw_client.h"
#include "app_support.h"
#include "temp_home.h"

namespace tessora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The header lines an invited phone sends: a name of this computer and the
// cookie that opening the printed address gave it.
std::string phoneHeaders(AppState& s) {
  RawClient c(s.http().listeningPort());
  c.send("GET /?k=" + s.http().phoneLinkKey() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = c.readAll();
  auto at = head.find("Set-Cookie: ");
  if (at == std::string::npos) return "";
  at += 12;
  return "Host: 127.0.0.1\r\nCookie: " + head.substr(at, head.find(';', at) - at) + "\r\n";
}

class AppStateTest : public ::testing::Test {
 protected:
  TempHome home;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  AsioMainLoop loop{io};
  std::unique_ptr<NetContext> net = std::make_unique<NetContext>(2);
  HeadlessPlatform desk;
  std::vector<std::string> datagramsTo;

  // No system bus: nothing is advertised over DNS-SD beyond this test.
  AppStateTest() { setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1); }
  ~AppStateTest() override { net->stop(); }

  // A state of its own settings domain and files; `port` 0 for one that
  // never starts its services.
  std::shared_ptr<AppState> make(const std::string& name, uint16_t port = 0) {
    auto c = privateConfig(home.root(), "com.tessora.test-", name);
    // Announcements are kept, never sent.
    c.discovery.sendHook = [this](const std::string& host, const Bytes&) { datagramsTo.push_back(host); };
    auto s = AppState::create(loop, *net, desk.platform(), std::move(c));
    s->settings().setDeviceName(name);
    s->settings().setReceiveFolder(home.root() / name / "in");
    if (port) s->settings().setPort(port);
    return s;
  }

  std::shared_ptr<AppState> started(const std::string& name) {
    auto s = make(name, freePortTriple());
    s->followEngine();
    s->start();
    EXPECT_TRUE(until([&] { return s->discovery().isListening() && s->http().isListening(); }));
    return s;
  }

  // Runs the main loop until `pred` holds; false after `limit`.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(10ms);
    }
    return true;
  }

  // Lets everything already posted run.
  void settle() {
    for (int i = 0; i < 20; ++i) io.run_for(5ms);
  }

  static const TransferItem* rowFor(AppState& s, const std::string& peerName) {
    for (auto& r : s.transfers().items())
      if (r.peerName == peerName) return &r;
    return nullptr;
  }
};

TEST_F(AppStateTest, ClosingTheIncomingDialogRefusesTheOffer) {
  auto receiver = started("收件机");
  receiver->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("发件机");
  writeFile(home.root() / "out" / "a.txt", "hello");
  auto to = listed("r-1", "收件机", "127.0.0.1", receiver->settings().port());
  sender->sendFiles(to, {home.root() / "out" / "a.txt"});

  ASSERT_TRUE(until([&] { return receiver->dialog() == AppDialog::incoming; }));
  ASSERT_TRUE(receiver->transfers().incoming());
  receiver->setPage(MainPage::history);
  receiver->closeDialog();
  EXPECT_FALSE(receiver->transfers().incoming());
  EXPECT_EQ(receiver->page(), MainPage::history);
  ASSERT_TRUE(until([&] {
    auto r = rowFor(*sender, "收件机");
    return r && r->state == TransferState::failed;
  }));
  EXPECT_FALSE(fs::exists(home.root() / "收件机" / "in" / "a.txt"));

  // A second offer, accepted: the dialog closes by itself once answered.
  receiver->settings().setReceiveMode(ReceiveMode::ask);
  sender->sendFiles(to, {home.root() / "out" / "a.txt"});
  ASSERT_TRUE(until([&] { return receiver->dialog() == AppDialog::incoming; }));
  receiver->transfers().acceptIncoming(receiver->transfers().incoming()->id);
  ASSERT_TRUE(until([&] { return !receiver->dialog().has_value(); }));
  ASSERT_TRUE(until([&] { return fs::exists(home.root() / "收件机" / "in" / "a.txt"); }));
  EXPECT_EQ(readFile(home.root() / "收件机" / "in" / "a.txt"), "hello");
}

TEST_F(AppStateTest, ClosingOtherDialogsKeepsThePage) {
  auto s = make("单机");
  for (auto [d, page] : std::vector<std::pair<AppDialog, MainPage>>{{AppDialog::settings, MainPage::settings},
                                                                    {AppDialog::manual, MainPage::addIP},
                                                                    {AppDialog::phone, MainPage::phone},
                                                                    {AppDialog::help, MainPage::help},
                                                                    {AppDialog::textComposer, MainPage::chat}}) {
    s->openDialog(d);
    EXPECT_EQ(s->dialog(), d) << rawValue(d);
    EXPECT_EQ(s->page(), page) << rawValue(d);
    s->setShowSettings(true);
    s->closeDialog();
    EXPECT_FALSE(s->dialog()) << rawValue(d);
    EXPECT_FALSE(s->showSettings());
    EXPECT_EQ(s->page(), page) << rawValue(d);
  }
}

TEST_F(AppStateTest, OneObserverSeesChangesOfEveryService) {
  auto s = make("观察");
  int seen = 0;
  s->willChange.connect([&] { ++seen; });
  s->settings().setAutoCopyText(false);
  EXPECT_EQ(seen, 1);
  s->history().add({"h1", "t", "p", "", "", 1, "recv"});
  EXPECT_EQ(seen, 2);
  s->discovery().list().addManual("10.0.0.7", 41789);
  EXPECT_GE(seen, 3);
  int before = seen;
  s->setPage(MainPage::help);
  EXPECT_EQ(seen, before + 1);
  s->setPage(MainPage::help);  // no change, no announcement
  EXPECT_EQ(seen, before + 1);
  s->commands().post(AppCommands::openSettings);  // nobody follows the menu yet
  EXPECT_EQ(s->page(), MainPage::help);
  s->followEngine();
  s->commands().post(AppCommands::openSettings);
  EXPECT_EQ(s->dialog(), AppDialog::settings);
  EXPECT_EQ(s->page(), MainPage::settings);
  s->commands().post(AppCommands::openHelp);
  EXPECT_EQ(s->dialog(), AppDialog::help);
  EXPECT_EQ(s->page(), MainPage::help);
}

TEST_F(AppStateTest, PastingFilesSendsToEveryTickedDevice) {
  auto s = make("多发");
  writeFile(home.root() / "out" / "1.txt", "1");
  writeFile(home.root() / "out" / "2.txt", "22");
  // Three computers that are listed but do not answer: each gets its own row.
  for (int i = 1; i <= 4; ++i)
    s->discovery().list().upsert(listed("pc-" + std::to_string(i), "电脑" + std::to_string(i), "127.0.0." + std::to_string(i + 10), 9));
  s->setPickingMany(true);
  s->setMultiIDs({"pc-3", "pc-1", "pc-2"});
  desk.setFiles({home.root() / "out" / "1.txt", home.root() / "out" / "2.txt"});
  s->pasteToCurrent();
  EXPECT_FALSE(s->pickingMany());
  EXPECT_TRUE(s->multiIDs().empty());
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "pc-1");  // list order, not tick order
  ASSERT_TRUE(until([&] { return s->transfers().items().size() == 3; }));
  std::set<std::string> names;
  for (auto& r : s->transfers().items()) {
    names.insert(r.peerName);
    EXPECT_EQ(r.fileCount, 2);
  }
  EXPECT_EQ(names, (std::set<std::string>{"电脑1", "电脑2", "电脑3"}));
}

TEST_F(AppStateTest, PastingWithNothingTickedOrSelectedDoesNothing) {
  auto s = make("空贴");
  writeFile(home.root() / "out" / "1.txt", "1");
  desk.setFiles({home.root() / "out" / "1.txt"});
  s->pasteToCurrent();
  desk.setText("一段文字");
  s->pasteToCurrent();
  settle();
  EXPECT_TRUE(s->transfers().items().empty());
  EXPECT_TRUE(s->messages().empty());
  EXPECT_EQ(s->page(), MainPage::welcome);
}

TEST_F(AppStateTest, PastedTextGoesToTheFieldWhenOneHasTheKeyboard) {
  auto receiver = started("贴文字收");
  auto s = started("贴文字发");
  auto to = listed("r-2", "贴文字收", "127.0.0.1", receiver->settings().port());
  s->openChat(to);
  desk.setText("  粘贴的话\n");
  desk.focused = true;
  s->pasteToCurrent();
  EXPECT_TRUE(s->messages().empty());
  desk.focused = false;
  s->pasteToCurrent();
  ASSERT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(s->messages()[0].text, "粘贴的话");
  EXPECT_TRUE(s->messages()[0].outgoing);
  EXPECT_EQ(s->textDraft(), "");
  // It arrives and becomes a line of the receiver's conversation.
  ASSERT_TRUE(until([&] { return !receiver->messages().empty(); }));
  EXPECT_EQ(receiver->messages()[0].text, "粘贴的话");
  EXPECT_FALSE(receiver->messages()[0].outgoing);
  EXPECT_FALSE(receiver->transfers().incomingText());
}

TEST_F(AppStateTest, ComposerOfSpacesDoesNothing) {
  auto s = make("空白");
  s->openChat(listed("pc-1", "电脑1", "127.0.0.9", 9));
  s->setTextDraft("  \n\t ");
  s->sendComposer();
  settle();
  EXPECT_EQ(s->textDraft(), "  \n\t ");
  EXPECT_TRUE(s->messages().empty());
  EXPECT_TRUE(s->transfers().items().empty());
  // And without a selected device even a real text stays where it is.
  s->setSelectedPeer(std::nullopt);
  s->setTextDraft("你好");
  s->sendComposer();
  EXPECT_EQ(s->textDraft(), "你好");
  EXPECT_TRUE(s->messages().empty());
}

TEST_F(AppStateTest, ReceivedTextIsFiledUnderItsSender) {
  auto s = make("收文字");
  s->discovery().list().upsert(listed("pc-7", "老王的电脑", "10.1.1.7", 41789));
  s->setPage(MainPage::history);
  s->rememberIncomingText({"t1", "陌生人", "不认识的人说", "stranger-9"});
  ASSERT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(s->messages()[0].peerId, "stranger-9");
  EXPECT_EQ(s->page(), MainPage::history);
  EXPECT_EQ(desk.text(), "不认识的人说");

  s->settings().setAutoCopyText(false);
  // The name alone is anyone's: a text under it that is not from pc-7's id
  // (a claim on its pinned id comes without one) stays out of its conversation.
  // Whatever name it takes, even the device's id.
  s->rememberIncomingText({"t2", "pc-7", "冒名的人说"});
  ASSERT_EQ(s->messages().size(), 2u);
  EXPECT_NE(s->messages()[1].peerId, "pc-7");
  EXPECT_EQ(s->page(), MainPage::history);
  s->rememberIncomingText({"t3", "老王的电脑", "认识的人说", "pc-7"});
  ASSERT_EQ(s->messages().size(), 3u);
  EXPECT_EQ(s->messages()[2].peerId, "pc-7");
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "pc-7");
  EXPECT_EQ(desk.text(), "不认识的人说");  // auto-copy off
}

TEST_F(AppStateTest, AddAddressForm) {
  struct Case {
    std::string host, port;
    std::optional<std::string> id;
  };
  std::vector<Case> cases = {
      {"  192.168.1.20 \n", "", "manual-192.168.1.20-41789"},
      {"192.168.1.21", "abc", "manual-192.168.1.21-41789"},
      {"192.168.1.22", "41790", "manual-192.168.1.22-41790"},
      {"192.168.1.23", "99999", "manual-192.168.1.23-41789"},
      {"192.168.1.24", " 41790", "manual-192.168.1.24-41789"},  // the port is not trimmed
      {"   ", "41790", std::nullopt},
  };
  for (auto& c : cases) {
    auto s = make("表单");
    s->openDialog(AppDialog::manual);
    s->setShowManual(true);
    s->setManualHost(c.host);
    s->setManualPort(c.port);
    s->addManual();
    if (!c.id) {
      EXPECT_TRUE(s->discovery().peers().empty());
      EXPECT_EQ(s->dialog(), AppDialog::manual);
      continue;
    }
    ASSERT_TRUE(s->selectedPeer()) << c.host;
    EXPECT_EQ(s->selectedPeer()->id, *c.id);
    EXPECT_EQ(s->page(), MainPage::chat);
    EXPECT_FALSE(s->dialog());
    EXPECT_FALSE(s->showManual());
    EXPECT_EQ(s->manualHost(), "");
    EXPECT_EQ(s->manualPort(), c.port);
  }
}

// A typed address answers over loopback: its entry, its text and the file it
// sends back are one device and one conversation, in the order they happened.
TEST_F(AppStateTest, HandAddedAddressBecomesOneDeviceWithOneConversation) {
  auto a = started("甲");
  auto b = started("乙");
  b->settings().setReceiveMode(ReceiveMode::autoAccept);
  a->settings().setReceiveMode(ReceiveMode::autoAccept);
  uint16_t port = b->settings().port();
  a->setManualHost("127.0.0.1");
  a->setManualPort(std::to_string(port));
  a->addManual();
  ASSERT_TRUE(a->selectedPeer());
  std::string holder = "manual-127.0.0.1-" + std::to_string(port);
  EXPECT_EQ(a->selectedPeer()->id, holder);
  EXPECT_FALSE(a->selectedPeer()->online);  // nothing has answered yet
  // Typed at once, before the address answered: filed under the placeholder, then moved.
  a->setTextDraft("你好");
  a->sendComposer();
  writeFile(home.root() / "out" / "去信.txt", "去信");
  a->sendFiles(*a->selectedPeer(), {home.root() / "out" / "去信.txt"});
  const auto& bId = b->discovery().deviceId();
  ASSERT_TRUE(until([&] { return a->engine().peerById(bId).has_value() && !b->messages().empty(); }));
  ASSERT_EQ(a->discovery().peers().size(), 1u);
  auto entry = a->discovery().peers()[0];
  EXPECT_EQ(entry.address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(entry.online);
  EXPECT_EQ(a->settings().manualPeers(), (std::vector<ManualPeer>{{"127.0.0.1", port, bId, "乙"}}));
  ASSERT_EQ(a->messages().size(), 1u);
  EXPECT_EQ(a->messages()[0].peerId, bId);
  EXPECT_EQ(a->selectedPeer()->id, bId);
  EXPECT_EQ(b->messages()[0].peerId, a->discovery().deviceId());
  auto sent = [&]() -> const TransferItem* {
    for (auto& r : a->transfers().items())
      if (r.title == "去信.txt") return &r;
    return nullptr;
  };
  ASSERT_TRUE(until([&] { return sent() && sent()->state == TransferState::completed; }));
  // The row moved to the device, under its name.
  EXPECT_EQ(sent()->peerId, bId);
  EXPECT_EQ(sent()->peerName, "乙");

  // The device answers with a file and a text: the same entry, one conversation.
  writeFile(home.root() / "back" / "回信.txt", "回信");
  auto toA = b->engine().peerById(a->discovery().deviceId());
  ASSERT_TRUE(toA);
  b->sendFiles(*toA, {home.root() / "back" / "回信.txt"});
  ASSERT_TRUE(until([&] {
    for (auto& r : a->transfers().items())
      if (r.title == "回信.txt") return r.state == TransferState::completed && r.peerId == bId;
    return false;
  }));
  b->openChat(*toA);
  b->setTextDraft("收到");
  b->sendComposer();
  ASSERT_TRUE(until([&] { return a->messages().size() == 2; }));
  EXPECT_EQ(a->discovery().peers().size(), 1u);
  std::vector<std::string> kinds;
  for (auto& item : chatItems(a->discovery().peers()[0], a->messages(), a->transfers().items()))
    kinds.push_back(item.isText() ? std::get<ChatLine>(item.kind).text : std::get<TransferItem>(item.kind).title);
  EXPECT_EQ(kinds, (std::vector<std::string>{"你好", "去信.txt", "回信.txt", "收到"}));
}

// A send left waiting under a typed address's placeholder (by a command run
// before the address answered, an attempt that failed after it answered, or
// a run killed before the queue followed) goes to the device the address
// became, once.
TEST_F(AppStateTest, SendQueuedUnderATypedAddressReachesTheDeviceItBecame) {
  auto a = started("甲");
  auto b = started("乙");
  b->settings().setReceiveMode(ReceiveMode::autoAccept);
  uint16_t port = b->settings().port();
  a->setManualHost("127.0.0.1");
  a->setManualPort(std::to_string(port));
  a->addManual();
  const auto& bId = b->discovery().deviceId();
  ASSERT_TRUE(until([&] { return a->engine().peerById(bId).has_value(); }));
  std::string holder = "manual-127.0.0.1-" + std::to_string(port);
  auto file = home.root() / "out" / "留言.txt";
  writeFile(file, "留言");
  QueuedSend q{makeUUID(), makeUUID(), holder, "127.0.0.1:" + std::to_string(port), "127.0.0.1", port,
               {file.string()}, {"留言.txt"}, "", "留言.txt", 6, 1, {}};
  a->transfers().enqueue(q);
  a->transfers().flushPending();
  ASSERT_TRUE(until([&] { return fs::exists(home.root() / "乙" / "in" / "留言.txt"); }));
  ASSERT_TRUE(until([&] { return a->transfers().sendQueue().empty(); }));
  settle();
  EXPECT_FALSE(fs::exists(home.root() / "乙" / "in" / "留言 (1).txt"));
}

TEST_F(AppStateTest, PhoneAddressNormalizing) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"::ffff:192.168.1.30", "192.168.1.30"}, {" [fe80::1] ", "fe80::1"}, {"fe80::1%eth0", "fe80::1"}, {"[::1]", "::1"},
      {"", "手机"},                           {"%en0", "手机"},               {"10.0.0.2", "10.0.0.2"}};
  for (auto& [in, out] : cases) EXPECT_EQ(PhoneIP::normalize(in), out) << in;
}

TEST_F(AppStateTest, PhonePingsAndClaims) {
  auto s = make("配对");
  s->settings().setPort(41789);
  s->touchPhone("192.168.1.30");
  EXPECT_FALSE(s->phoneIsLive());  // a poll alone never creates the entry

  s->openDialog(AppDialog::phone);
  EXPECT_TRUE(s->waitingForPhone());
  datagramsTo.clear();
  s->notePhoneOnline("::ffff:192.168.1.30");
  ASSERT_TRUE(s->phoneIsLive());
  EXPECT_FALSE(s->waitingForPhone());
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "phone-web");
  EXPECT_EQ(s->selectedPeer()->host, "192.168.1.30");
  EXPECT_EQ(s->selectedPeer()->httpPort, 41788);
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(s->messages()[0].text, "手机已连通，可以发文件或说话了");
  ASSERT_EQ(desk.notifications.size(), 1u);
  EXPECT_EQ(desk.notifications[0], (std::pair<std::string, std::string>{"手机已连通", "可以给手机发文件了"}));
  EXPECT_FALSE(datagramsTo.empty());  // the claim went out

  // Again within 12 s: no second line, no notification, the chat again.
  s->setPage(MainPage::welcome);
  s->notePhoneOnline("192.168.1.30");
  EXPECT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(desk.notifications.size(), 1u);
  EXPECT_EQ(s->page(), MainPage::chat);

  // From loopback: the known host stays, no claim, no notification.
  datagramsTo.clear();
  s->notePhoneOnline("127.0.0.1");
  for (auto& p : s->discovery().peers())
    if (p.id == "phone-web") EXPECT_EQ(p.host, "192.168.1.30");
  EXPECT_TRUE(datagramsTo.empty());
  EXPECT_EQ(desk.notifications.size(), 1u);

  // A settings page the user opened stays open.
  s->openDialog(AppDialog::settings);
  s->notePhoneOnline("192.168.1.30");
  EXPECT_EQ(s->page(), MainPage::settings);

  // A claim for another address changes nothing; one for the phone's drops it.
  s->openChat(*s->selectedPeer());
  s->dropPhone("192.168.1.31");
  EXPECT_TRUE(s->phoneIsLive());
  s->dropPhone("::ffff:192.168.1.30");
  EXPECT_FALSE(s->phoneIsLive());
  EXPECT_FALSE(s->selectedPeer());
  EXPECT_EQ(s->page(), MainPage::welcome);
}

TEST_F(AppStateTest, TypedWordsStayWithTheirDevice) {
  auto s = make("打字中");
  auto finance = listed("pc-9", "财务电脑", "10.1.1.9", 41789);
  s->discovery().list().upsert(finance);
  s->discovery().list().upsert(listed("pc-8", "隔壁", "10.1.1.8", 41789));
  s->openChat(finance);
  s->setTextDraft("secret-code-4711");
  // Neither a phone arriving nor a text from another computer takes the conversation away.
  s->notePhoneOnline("192.168.1.30");
  s->rememberIncomingText({"t1", "隔壁", "在吗", "pc-8"});
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "pc-9");
  EXPECT_EQ(s->page(), MainPage::chat);
  EXPECT_TRUE(s->phoneIsLive());  // the phone is there all the same
  EXPECT_EQ(s->messages().back().peerId, "pc-8");
  // With nothing typed, they do.
  s->setTextDraft("");
  s->rememberIncomingText({"t2", "隔壁", "在吗？", "pc-8"});
  EXPECT_EQ(s->selectedPeer()->id, "pc-8");
}

TEST_F(AppStateTest, PhonePingFromAComputersAddressIsIgnored) {
  auto s = make("冒充");
  s->discovery().list().upsert(listed("pc-5", "隔壁电脑", "192.168.1.50", 41789));
  s->notePhoneOnline("192.168.1.50");
  EXPECT_FALSE(s->phoneIsLive());
  EXPECT_TRUE(s->messages().empty());
  EXPECT_TRUE(desk.notifications.empty());
  // Nor does a poll from that address move a real phone's entry there.
  s->notePhoneOnline("192.168.1.30");
  s->touchPhone("::ffff:192.168.1.50");
  auto phone = std::find_if(s->discovery().peers().begin(), s->discovery().peers().end(),
                            [](const PeerDevice& p) { return p.id == "phone-web"; });
  ASSERT_NE(phone, s->discovery().peers().end());
  EXPECT_EQ(phone->host, "192.168.1.30");
}

TEST_F(AppStateTest, PhoneURL) {
  auto s = make("网址");
  s->settings().setPort(41789);
  s->discovery().list().setLocalIPs({});
  // The address carries the key that lets a phone in.
  auto key = s->http().phoneLinkKey();
  EXPECT_EQ(key.size(), 22u);
  EXPECT_EQ(s->phoneURL(), "http://本机IP:41788/?k=" + key);
  s->discovery().list().setLocalIPs({"192.168.3.4", "10.0.0.1"});
  EXPECT_EQ(s->phoneURL(), "http://192.168.3.4:41788/?k=" + key);
  // A new link is a new key, kept for the next start.
  int announced = 0;
  auto id = s->willChange.connect([&] { ++announced; });
  s->renewPhoneLink();
  s->willChange.disconnect(id);
  EXPECT_GE(announced, 1);
  auto fresh = s->http().phoneLinkKey();
  EXPECT_NE(fresh, key);
  EXPECT_EQ(s->phoneURL(), "http://192.168.3.4:41788/?k=" + fresh);
  EXPECT_EQ(s->settings().credentials().get("phoneLink"), fresh);
}

TEST_F(AppStateTest, ClaimFromAnotherComputerOverUDPDropsThePhone) {
  auto s = started("被抢");
  s->notePhoneOnline("192.168.1.30");
  ASSERT_TRUE(s->phoneIsLive());
  DiscoveryPacket claim;
  claim.v = 1;
  claim.id = "other-pc";
  claim.name = "另一台电脑";
  claim.port = 41789;
  claim.httpPort = 41788;
  claim.os = "Linux";
  claim.phoneClaim = "192.168.1.30";
  s->discovery().handleUDP(claim, "192.168.1.77");
  EXPECT_FALSE(s->phoneIsLive());
  EXPECT_EQ(s->page(), MainPage::welcome);
}

TEST_F(AppStateTest, FilesForThePhoneUntilItHasSavedThem) {
  auto s = started("给手机");
  writeFile(home.root() / "out" / "照片.jpg", std::string(300000, 'j'));
  std::optional<PhoneJob> queued;
  s->notePhoneOnline("127.0.0.1");
  ASSERT_TRUE(s->selectedPeer());
  s->sendFiles(*s->selectedPeer(), {home.root() / "out" / "照片.jpg"});
  ASSERT_TRUE(until([&] { return !s->transfers().items().empty(); }));
  auto row = s->transfers().items()[0];
  EXPECT_EQ(row.state, TransferState::waitingPhone);
  EXPECT_EQ(row.peerName, "手机网页");
  EXPECT_EQ(row.title, "照片.jpg");
  EXPECT_EQ(row.total, 300000u);
  EXPECT_EQ(row.done, 0u);

  auto files = s->http().outbox().snapshot("").first;
  ASSERT_EQ(files.size(), 1u);
  std::string answer;
  {
    // A browser closes its end once it has the whole body.
    auto headers = phoneHeaders(*s);
    ASSERT_FALSE(headers.empty());
    RawClient phone(s->http().listeningPort());
    phone.send("GET /file/" + files[0].id + "/x HTTP/1.1\r\n" + headers + "\r\n");
    answer = phone.readAll();
  }
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, 300000u);
  ASSERT_TRUE(until([&] { return s->transfers().items()[0].state == TransferState::completed; }));
  row = s->transfers().items()[0];
  EXPECT_EQ(row.detail, "手机已保存");
  EXPECT_EQ(row.done, row.total);
  EXPECT_EQ(desk.notifications.back(), (std::pair<std::string, std::string>{"已发到手机", "照片.jpg"}));
}

TEST_F(AppStateTest, FailedQueueForThePhoneShowsAFailedRow) {
  auto s = make("手机失败");
  std::string error;
  bool told = false;
  s->sendToPhone({home.root() / "nowhere" / "gone.txt"}, [&](const std::optional<PhoneJob>& job, const std::string& e) {
    told = true;
    EXPECT_FALSE(job);
    error = e;
  });
  ASSERT_TRUE(until([&] { return told; }));
  ASSERT_EQ(s->transfers().items().size(), 1u);
  EXPECT_EQ(s->transfers().items()[0].state, TransferState::failed);
  EXPECT_EQ(s->transfers().items()[0].peerName, "手机网页");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(s->transfers().items()[0].detail, error);
}

TEST_F(AppStateTest, PhoneUploadBecomesRowHistoryAndChat) {
  auto s = started("手机来");
  auto headers = phoneHeaders(*s);
  ASSERT_FALSE(headers.empty());
  RawClient phone(s->http().listeningPort());
  std::string body = "手机拍的";
  phone.send("POST /upload?name=%E7%85%A7.txt HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
  auto answer = phone.readAll();
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  ASSERT_TRUE(until([&] { return !s->history().items().empty(); }));
  auto& row = s->transfers().items()[0];
  EXPECT_EQ(row.direction, TransferItem::Direction::receive);
  EXPECT_EQ(row.state, TransferState::completed);
  EXPECT_EQ(row.title, "照.txt");
  EXPECT_EQ(row.total, body.size());
  EXPECT_EQ(row.done, body.size());
  EXPECT_EQ(row.detail, "已保存");
  ASSERT_TRUE(row.localPath);
  EXPECT_EQ(readFile(*row.localPath), body);
  EXPECT_EQ(s->history().items()[0].peerName, "手机网页");
  EXPECT_EQ(s->history().items()[0].path, *row.localPath);
  EXPECT_EQ(s->page(), MainPage::chat);
  EXPECT_EQ(s->selectedPeer()->id, "phone-web");
  EXPECT_EQ(desk.notifications.back(), (std::pair<std::string, std::string>{"手机发来文件", "照.txt"}));
}

TEST_F(AppStateTest, StoreDialogKeepsTheSessionItShows) {
  auto s = started("门店");
  // Opening the pane lights nothing by itself.
  s->openDialog(AppDialog::store);
  EXPECT_EQ(s->page(), MainPage::store);
  settle();
  EXPECT_FALSE(s->store().session());
  EXPECT_FALSE(s->store().opening());
  s->store().open();
  ASSERT_TRUE(until([&] { return s->store().session().has_value(); }));
  auto first = s->store().session()->id;
  s->closeDialog();
  s->openDialog(AppDialog::store);
  settle();
  ASSERT_TRUE(s->store().session());
  EXPECT_EQ(s->store().session()->id, first);
}

TEST_F(AppStateTest, ClosingTheStoreCodeAtTheEndTellsTheRelay) {
  auto relay = loopbackRelay(*net);
  auto s = started("中转店");
  s->settings().setStoreRelayURL(relayURL(*relay));
  // Nothing lit: nothing to close.
  EXPECT_FALSE(closeStoreCode(*s));
  s->store().open();
  ASSERT_TRUE(until([&] { return s->store().session().has_value(); }));
  EXPECT_TRUE(s->store().session()->remote);
  EXPECT_EQ(relay->sessionCount(), 1u);
  // Returns only once the relay has answered the close.
  EXPECT_TRUE(closeStoreCode(*s));
  EXPECT_FALSE(s->store().session());
  EXPECT_EQ(relay->sessionCount(), 0u);
  relay->stop();
}

// What a file manager (or a second start) hands over: only this computer's
// existing files and folders, each once; the rest is refused by name.
TEST_F(AppStateTest, HandedOverFilesAreExistingFilesAndFoldersOnly) {
  auto root = home.root() / "给的";
  fs::create_directories(root / "夹 子");
  std::ofstream(root / "甲.txt") << "a";
  fs::create_symlink(root / "甲.txt", root / "链");
  fs::create_symlink(root / "没有", root / "断链");
  struct Case {
    std::string given;
    std::optional<fs::path> taken;
  };
  std::vector<Case> cases{
      {(root / "甲.txt").string(), root / "甲.txt"},
      {"file://" + root.string() + "/%E5%A4%B9%20%E5%AD%90", root / "夹 子"},
      {"file://localhost" + (root / "甲.txt").string(), std::nullopt},  // the same file again: once
      {(root / "链").string(), root / "链"},
      {(root / "断链").string(), std::nullopt},
      {(root / "没有.txt").string(), std::nullopt},
      {"甲.txt", std::nullopt},  // relative: means nothing here
      {"file://server" + (root / "甲.txt").string(), std::nullopt},
      {"/dev/null", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<std::string> given;
  std::vector<fs::path> expected;
  for (auto& c : cases) {
    given.push_back(c.given);
    if (c.taken) expected.push_back(*c.taken);
  }
  std::vector<std::string> refused;
  EXPECT_EQ(chosenFiles(given, &refused), expected);
  EXPECT_EQ(refused.size(), cases.size() - expected.size() - 1);  // the repeat is not refused, only dropped
}

// A folder named twice (once with a trailing slash) or a file inside a
// handed-over folder would go out twice in one offer: each is taken once.
TEST_F(AppStateTest, HandedOverItemsInsideEachOtherGoOnce) {
  auto root = home.root() / "重复";
  fs::create_directories(root / "夹" / "里");
  std::ofstream(root / "夹" / "里" / "乙.txt") << "b";
  std::ofstream(root / "丙.txt") << "c";
  struct Case {
    std::vector<std::string> given;
    std::vector<fs::path> taken;
  };
  std::vector<Case> cases{
      {{(root / "夹").string() + "/", (root / "夹").string()}, {root / "夹"}},
      {{(root / "夹" / "里" / "乙.txt").string(), (root / "夹").string()}, {root / "夹"}},
      {{(root / "夹").string(), "file://" + (root / "夹" / "里").string() + "/"}, {root / "夹"}},
      {{(root / "夹" / "里").string(), (root / "丙.txt").string()}, {root / "夹" / "里", root / "丙.txt"}},
      {{(root / "夹" / ".." / "丙.txt").string(), (root / "丙.txt").string()}, {root / "丙.txt"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> refused;
    EXPECT_EQ(chosenFiles(c.given, &refused), c.taken) << c.given.front();
    EXPECT_TRUE(refused.empty());
  }
}

// Handed-over files go nowhere until the user's pick; then to that device only.
TEST_F(AppStateTest, HandedOverFilesWaitForThePickedDevice) {
  auto receiver = started("收交来的");
  receiver->settings().setReceiveMode(ReceiveMode::autoAccept);
  auto s = started("交来的");
  auto f = home.root() / "交来" / "一.txt";
  fs::create_directories(f.parent_path());
  std::ofstream(f) << "交给你";
  s->offerFiles({f});
  settle();
  EXPECT_EQ(s->pendingFiles(), std::vector<fs::path>{f});
  EXPECT_TRUE(s->transfers().items().empty());
  s->cancelPendingFiles();
  EXPECT_TRUE(s->pendingFiles().empty());
  auto to = listed("r-hand", "收交来的", "127.0.0.1", receiver->settings().port());
  s->sendPendingTo(to);  // nothing waits: nothing goes
  EXPECT_TRUE(s->transfers().items().empty());

  // The launcher's "发送文件…": what the chooser gives waits the same way; a cancel leaves nothing.
  desk.answers.push_back(std::nullopt);
  s->pickFilesToOffer();
  EXPECT_TRUE(s->pendingFiles().empty());
  desk.answers.push_back(std::vector<fs::path>{f});
  s->pickFilesToOffer();
  ASSERT_EQ(desk.requests.size(), 2u);
  EXPECT_EQ(desk.requests.back().message, "选择要发送的文件或文件夹");
  EXPECT_EQ(s->pendingFiles(), std::vector<fs::path>{f});
  EXPECT_TRUE(s->transfers().items().empty());
  s->sendPendingTo(to);
  EXPECT_TRUE(s->pendingFiles().empty());
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "r-hand");
  ASSERT_TRUE(until([&] { return fs::exists(receiver->settings().receiveFolder() / "一.txt"); }));
}

TEST_F(AppStateTest, DroppedItemsGiveFileURLs) {
  struct Case {
    DroppedItem item;
    std::optional<fs::path> url;
  };
  std::vector<Case> cases = {
      {{fs::path("/tmp/a b.txt"), std::nullopt}, fs::path("/tmp/a b.txt")},
      {{std::nullopt, std::string("file:///tmp/%E6%96%87%20x.txt\r\n")}, fs::path("/tmp/文 x.txt")},
      {{std::nullopt, std::string("# comment\nfile://localhost/tmp/y\n")}, fs::path("/tmp/y")},
      {{std::nullopt, std::string("file://otherhost/tmp/z")}, std::nullopt},
      {{std::nullopt, std::string("https://example.com/z")}, std::nullopt},
      {{std::nullopt, std::string("file:///tmp/%00evil")}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(AppState::droppedURL(c.item), c.url) << c.item.bytes.value_or("(file)");
}

// The main loop over `io`, holding back what other threads post (the
// engine's pool results) until the test lets them through.
class HoldingLoop : public AsioMainLoop {
 public:
  using AsioMainLoop::AsioMainLoop;
  void post(std::function<void()> fn) override {
    if (onLoopThread()) return AsioMainLoop::post(std::move(fn));
    std::lock_guard g(m_);
    held_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return !held_.empty(); });
  }
  void release() {
    std::deque<std::function<void()>> out;
    {
      std::lock_guard g(m_);
      out.swap(held_);
    }
    for (auto& fn : out) AsioMainLoop::post(std::move(fn));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> held_;
};

// A folder packed for the phone whose result reaches the main loop after
// the state (and its engine) went: nothing is made, nobody is told.
TEST(PhonePresenceTest, APackingResultAfterTheStateIsGoneDoesNothing) {
  TempHome home;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  HoldingLoop loop{io};
  auto net = std::make_unique<NetContext>(2);
  HeadlessPlatform desk;
  bool told = false;
  {
    auto s = AppState::create(loop, *net, desk.platform(), privateConfig(home.root(), "com.tessora.test-", "gone"));
    s->settings().setReceiveFolder(home.root() / "gone" / "in");
    writeFile(home.root() / "out" / "p.txt", "photo");
    s->sendToPhone({home.root() / "out" / "p.txt"},
                   [&](const std::optional<PhoneJob>&, const std::string&) { told = true; });
    ASSERT_TRUE(loop.waitHeld(10s));
    s.reset();
  }
  loop.release();
  // Everything released runs before this marker.
  bool drained = false;
  asio::post(io, [&] { drained = true; });
  while (!drained) io.run_one();
  EXPECT_FALSE(told);
  net->stop();
}

}  // namespace
}  // namespace tessora::testing
