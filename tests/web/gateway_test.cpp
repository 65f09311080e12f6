// The gateway over real loopback sockets, with a raw client that can send
// exactly the bytes a phone, a broken client or a stranger would.
#include "web/http_gateway.h"
#include "web/upload_room.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "persist/settings_store.h"
#include "raw_client.h"
#include "temp_home.h"
#include "web/http_answer.h"
#include "web/gateway_threads.h"
#include "test_ports.h"
#include "web/page_language.h"
#include "web/phone_page.h"
#include "test_bytes.h"

namespace tessora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the caller hands the path to the outbox.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using Response = HttpAnswer;

// The loopback client with the answer parsed.
class Client : public RawClient {
 public:
  using RawClient::RawClient;
  Client(uint16_t port, const char* from, int receiveBuffer) : RawClient(port, from, false, receiveBuffer) {}
  Response response() { return parse(readAll()); }
  static Response parse(const std::string& raw) { return parseAnswer(raw); }
};

class GatewayTest : public ::testing::Test, public GatewayThreads {
 protected:
  // A failed assertion in the helper returns only from the helper, but as it happens during set-up
  // the test body is then skipped. When a test calls the helper itself, the body goes on.
  void SetUp() override { makeGateway({}); }

  void makeGateway(GatewayConfig config) {
    if (gateway) stopGateway();
    config.listenPort = config.listenPort.value_or(0);
    config.firstIdle = 1500ms;
    config.idle = 300ms;
    config.closeDelay = 100ms;
    // A disk of a known size: the machine's own fills and empties with other tests.
    if (!config.freeSpace) config.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(uint64_t(64) << 30); };
    if (config.tempFolder.empty()) config.tempFolder = home.root() / "tmp";
    fs::create_directories(config.tempFolder);
    domain = SettingsDomain::open("gateway", home.config());
    settings = std::make_unique<SettingsStore>(domain, CredentialStore::fileStore("gateway", home.config()),
                                               std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    settings->setDeviceName("书房电脑");
    settings->setReceiveFolder(folder);
    GatewayHooks hooks;
    hooks.onFileSaved = [this](const fs::path& p) { note("saved " + p.string()); };
    hooks.onPhoneDownloaded = [this](const std::string& s) { note("downloaded " + s); };
    hooks.onPhonePing = [this](const std::string& host, bool pair) {
      note(std::string(pair ? "pair " : "poll ") + host);
    };
    gateway = HTTPGateway::create(loop, net, *settings, config, std::move(hooks));
    gateway->start();
    ASSERT_TRUE(gateway->isListening());
    port = gateway->listeningPort();
    // Once: the settings, so the key and the cookie, outlive a remade gateway;
    // and the invitation's connection would count against a test's limits.
    if (cookie.empty())
      cookie = cookieFrom(rawRequest("GET /?k=" + gateway->phoneLinkKey() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_FALSE(cookie.empty());
  }

  // The cookie an invitation answer sets, as a browser would send it back.
  static std::string cookieFrom(const Response& r) {
    // An answer without the header gives an empty string, which the fixture asserts against.
    // Otherwise the attributes are cut off: "tessora_phone=abc; HttpOnly" becomes
    // "tessora_phone=abc".
    auto it = r.headers.find("Set-Cookie");
    if (it == r.headers.end()) return "";
    return it->second.substr(0, it->second.find(';'));
  }
  // The request as an invited phone sends it: a Host of this computer and the cookie.
  std::string invited(const std::string& raw) const {
    // The two headers go right behind the request line, ahead of the test's own. "GET" with a
    // blank line becomes "GET", Host, Cookie, blank line, so even the shortest request stays well
    // formed. Text without a line end is passed through unchanged.
    auto line = raw.find("\r\n");
    if (line == std::string::npos) return raw;
    return raw.substr(0, line + 2) + "Host: 127.0.0.1\r\nCookie: " + cookie + "\r\n" + raw.substr(line + 2);
  }

  void stopGateway() {
    gateway->stop();
    gateway.reset();
  }

  void TearDown() override {
    gateway.reset();
    stopThreads();
  }

  // Called from the gateway's callbacks while the test thread may be waiting or reading, hence the
  // lock.
  void note(const std::string& e) {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Waits (on the event, with a safety limit) until `n` events start with `prefix`.
  std::vector<std::string> waitEvents(const std::string& prefix, size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    std::vector<std::string> hits;
    // The list covers the whole test so far and nothing is taken out of it, so n is a total and
    // not a number of new events. After a timeout the hits found so far are returned, and it is
    // the caller's comparison that fails.
    cv.wait_for(g, 20s, [&] {
      // The predicate runs again on each wake-up, so without this an event would be counted twice.
      hits.clear();
      for (auto& e : events)
        if (e.rfind(prefix, 0) == 0) hits.push_back(e);
      return hits.size() >= n;
    });
    return hits;
  }
  // Events so far; callbacks are posted before the answer is sent, and a
  // round trip through the main loop flushes them.
  std::vector<std::string> eventsNow(const std::string& prefix) {
    std::promise<void> done;
    // Handlers run in the order they were posted, so when this one runs, the callbacks posted
    // earlier have been noted. It must not be called on the main loop's own thread, which would
    // then wait for itself.
    loop.post([&] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> hits;
    for (auto& e : events)
      if (e.rfind(prefix, 0) == 0) hits.push_back(e);
    return hits;
  }

  // Exactly these bytes.
  Response rawRequest(const std::string& raw, const char* from = nullptr) {
    // A null address leaves the choice of source to the system; tests that play a second device
    // pass another loopback address.
    Client c(port, from, false);
    c.send(raw);
    return c.response();
  }
  // As an invited phone.
  Response request(const std::string& raw) { return rawRequest(invited(raw)); }
  // The query carries its own question mark, and each extra header must end in CR LF, because the
  // blank line is added right behind them. A body of "0123456789" is announced as Content-Length:
  // 10.
  Response upload(const std::string& query, const std::string& body, const std::string& extraHeaders = "") {
    return request("POST /upload" + query + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n" + extraHeaders + "\r\n" + body);
  }
  // Files in the receive folder (relative paths), working files included.
  std::vector<std::string> folderFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty walk and no exception, so a test may
    // expect an empty list before anything was ever saved.
    for (auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
    // The walk has no defined order; sorting lets tests compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The first entry of that name wins. An unknown name gives an empty id, which would turn a later
  // request into one for another path, so the names used must be in the outbox.
  std::string outboxIdOf(const std::string& name) {
    auto [files, texts] = gateway->outbox().snapshot("");
    for (auto& f : files)
      if (f.name == name) return f.id;
    return "";
  }

  TempHome home;
  fs::path folder = home.root() / "收件";
  std::shared_ptr<SettingsDomain> domain;
  std::unique_ptr<SettingsStore> settings;
  std::shared_ptr<HTTPGateway> gateway;
  uint16_t port = 0;
  std::string cookie;  // "tessora_phone=..."
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// The exact answer to a saved upload; comparing whole bodies also catches an added or missing
// field.
const std::string ok = R"({"ok":true,"isComplete":true})";

TEST_F(GatewayTest, ListensOnePortBelowThePeerPort) {
  // The kernel's port 0 picks come from the range every connection draws on.
  uint16_t free = uint16_t(testing::freePortTriple() - 1);
  settings->setPort(uint16_t(free + 1));
  auto own = HTTPGateway::create(loop, net, *settings, GatewayConfig{});
  own->start();
  ASSERT_TRUE(own->isListening());
  EXPECT_EQ(own->listeningPort(), free);
  port = free;
  EXPECT_EQ(request("GET /api/info HTTP/1.1\r\n\r\n").body, R"({"name":"书房电脑"})");
}

TEST_F(GatewayTest, PagesAndSmallAnswers) {
  struct Case {
    // Only the start of the body is compared, as the page is long; the full page is checked once
    // after the loop.
    std::string raw, status, bodyStart;
  } cases[] = {
      {"GET\r\n\r\n", "200 OK", "<!DOCTYPE html>"},
      {"GET /index.html HTTP/1.1\r\n\r\n", "200 OK", "<!DOCTYPE html>"},
      {"GET /indexanything?x=1 HTTP/1.1\r\n\r\n", "200 OK", "<!DOCTYPE html>"},
      {"GET /api/info HTTP/1.1\r\n\r\n", "200 OK", R"({"name":"书房电脑"})"},
      {"HEAD /api/info HTTP/1.1\r\n\r\n", "404 Not Found", "找不到页面"},
      {"OPTIONS /no/such/thing HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "不支持这种请求"},
      {"OPTIONS /upload HTTP/1.1\r\nOrigin: http://127.0.0.2:8000\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       "405 Method Not Allowed", "不支持这种请求"},
      {"POST /api/booth/open HTTP/1.1\r\n\r\n", "404 Not Found", "请在电脑上点门店码"},
      {"GET /b/ABCD?p=1234 HTTP/1.1\r\n\r\n", "404 Not Found", "找不到页面"},
      {"DELETE / HTTP/1.1\r\n\r\n", "404 Not Found", "找不到页面"},
      {"GET /download?id=nothing HTTP/1.1\r\n\r\n", "404 Not Found", "找不到文件"},
  };
  for (auto& c : cases) {
    auto r = request(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body.substr(0, c.bodyStart.size()), c.bodyStart) << c.raw;
    EXPECT_EQ(r.headers["Connection"], "close") << c.raw;
    // No other origin is granted anything, pre-flight or not.
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << c.raw;
  }
  auto page = request("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page.body, std::string(phonePage()));
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  // Opening the page and asking the name pair a phone; polling only touches it.
  request("GET /api/outbox?from=p1 HTTP/1.1\r\n\r\n");
  // The count includes the invitation the fixture used to get its cookie, so a lower bound is
  // asked for and not an exact number.
  EXPECT_GE(waitEvents("pair 127.0.0.1", 4).size(), 4u);
  EXPECT_EQ(waitEvents("poll 127.0.0.1", 1).size(), 1u);
}

TEST_F(GatewayTest, HeaderOfAMebibyteIsTheLimit) {
  // Just under the limit, ended in the read that crosses it: answered.
  std::string pad = "X-Pad: " + std::string(1048576 - 200, 'a') + "\r\n";
  auto r = request("GET /api/info HTTP/1.1\r\n" + pad + "\r\n");
  EXPECT_EQ(r.status, "200 OK");
  // More than a mebibyte and no blank line: dropped without an answer.
  Client c(port);
  // 70000 bytes past the limit and still no end of the header, so the gateway cannot be waiting
  // for a last small piece.
  c.send("GET /api/info HTTP/1.1\r\n" + std::string(1048576 + 70000, 'b'));
  EXPECT_EQ(c.readAll(), "");
}

TEST_F(GatewayTest, UploadCountedComesWithItsHeader) {
  auto r = upload("?name=a.txt&from=pA", "0123456789");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(r.body, ok);
  EXPECT_EQ(readFile(folder / "a.txt"), "0123456789");
  // The whole list is compared, so a second report of the same file would fail here too.
  EXPECT_EQ(eventsNow("saved"), std::vector<std::string>{"saved " + (folder / "a.txt").string()});
  EXPECT_EQ(gateway->lastSavedPath(), (folder / "a.txt").string());
}

TEST_F(GatewayTest, UploadsOfEveryBodyMode) {
  // Three mebibytes, sent 100000 bytes at a time, so the body spans many sends and reads.
  auto big = randomBytes(3 << 20, 7);
  struct Case {
    std::string name, raw, body;
    size_t step;  // bytes per send, to cut the body across reads
  } cases[] = {
      {"big.bin", "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big, 100000},
      {"chunked.txt", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", 3},
      {"chunked2.txt", "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg", 1000},
  };
  for (auto& c : cases) {
    Client client(port);
    std::string all = invited("POST /upload?name=" + c.name + " HTTP/1.1\r\n" + c.raw);
    // The request line and headers are cut as well. With a step of 3 the chunk sizes, their CR LF
    // and the data can each be split between sends, while 1000 sends the whole request at once. In
    // the last case the extension ";x=y" is skipped, and 3 + 4 bytes make "abcdefg".
    for (size_t i = 0; i < all.size(); i += c.step) client.send(std::string_view(all).substr(i, c.step));
    auto r = client.response();
    EXPECT_EQ(r.body, ok) << c.name;
    EXPECT_EQ(readFile(folder / c.name), c.body) << c.name;
  }
  // Without a length the end of the stream ends the body.
  {
    Client client(port);
    client.send(invited("POST /upload?name=close.txt HTTP/1.1\r\n\r\nuntil the end"));
    // Closes only the sending side, so the answer can still be read on the same connection.
    client.endWrites();
    EXPECT_EQ(client.response().body, ok);
    EXPECT_EQ(readFile(folder / "close.txt"), "until the end");
  }
  // Working files would be listed too, so this also shows that none stayed behind after the four
  // uploads.
  EXPECT_EQ(folderFiles(), (std::vector<std::string>{"big.bin", "chunked.txt", "chunked2.txt", "close.txt"}));
}

TEST_F(GatewayTest, BrokenUploadsAreNotSaved) {
  struct Case {
    std::string what, raw;
    bool endWrites;     // the client stops sending (else it stalls and waits)
    bool answered;      // "500 保存失败" expected, else closed without an answer
  } cases[] = {
      {"counted, stalls after half", "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'), false, true},
      {"counted, gone after half", "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'), true, true},
      {"counted, stalls before any byte", "Content-Length: 1000\r\n\r\n", false, true},
      {"chunked, no closing chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, true},
      {"chunked, stalls mid-chunk", "Transfer-Encoding: chunked\r\n\r\n50\r\nhello", false, true},
      {"chunked, bad size first", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, false},
      {"chunked, bad size later", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", false, false},
      {"chunked, no CR LF after a chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", false, false},
  };
  // Bodies that stop short get a 500, while broken chunk framing is closed without a word. All
  // cases use one file name, and the folder must be empty after each, so a leftover is blamed on
  // the case that made it.
  for (auto& c : cases) {
    Client client(port);
    client.send(invited("POST /upload?name=broken.txt HTTP/1.1\r\n" + c.raw));
    // A client that does not end its stream just falls silent; the short idle times set by the
    // fixture are what finish these cases.
    if (c.endWrites) client.endWrites();
    auto r = client.response();
    EXPECT_EQ(r.answered, c.answered) << c.what;
    if (c.answered) {
      EXPECT_EQ(r.status, "500 Internal Server Error") << c.what;
      EXPECT_EQ(r.body, "保存失败") << c.what;
    }
    EXPECT_EQ(folderFiles(), std::vector<std::string>{}) << c.what;
  }
  // Neither the computer's user nor other phones may hear of a broken upload: no event was raised
  // and the outbox has no file.
  EXPECT_EQ(eventsNow("saved"), std::vector<std::string>{});
  EXPECT_TRUE(gateway->outbox().snapshot("").first.empty());
  // A stalled body without a length keeps what came, as before.
  Client client(port);
  // With no announced length and no chunks there is nothing to measure the body against, so the
  // gateway cannot tell a stall from the end.
  client.send(invited("POST /upload?name=slow.txt HTTP/1.1\r\n\r\npart"));
  EXPECT_EQ(client.response().body, ok);
  EXPECT_EQ(readFile(folder / "slow.txt"), "part");
}

TEST_F(GatewayTest, UploadLargerThanTheDiskIsRefusedAtOnce) {
  Client client(port);
  // The length alone decides: three bytes of the announced 900000000000000000 are sent, and the
  // answer has to come without the rest.
  client.send(invited("POST /upload?name=huge.bin HTTP/1.1\r\nContent-Length: 900000000000000000\r\n\r\nabc"));
  auto r = client.response();
  EXPECT_EQ(r.status, "507 Insufficient Storage");
  EXPECT_EQ(r.body, "电脑的空间不够了");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{});
}

TEST_F(GatewayTest, NegativeLengthIsRefused) {
  auto r = request("POST /upload?name=neg.jpg HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello");
  EXPECT_EQ(r.status, "400 Bad Request");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{});
}

TEST_F(GatewayTest, FailingWriteIsNotSaved) {
  // The file-size limit makes the gateway's write fail as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small{old};
  // Only the soft limit is lowered, so it can be raised again afterwards. 65536 bytes fit and the
  // body has 300000, so the write fails after part of the file is already on the disk.
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = upload("?name=full.bin", randomBytes(300000, 3));
  // The limit holds for the whole process, the test's own output included, so it is lifted before
  // anything is checked.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.status, "500 Internal Server Error");
  EXPECT_EQ(r.body, "保存失败");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{});
  EXPECT_EQ(eventsNow("saved"), std::vector<std::string>{});
}

TEST_F(GatewayTest, NamesAndFolders) {
  // The name comes from the query, else from the X-File-Name header, else a fixed one is used;
  // both sources are percent-decoded. A name already taken gets a number before its extension, so
  // the second a.jpg in the same subfolder becomes "a (1).jpg" and the first keeps its content.
  EXPECT_EQ(request("POST /upload HTTP/1.1\r\nContent-Length: 1\r\n\r\n1").body, ok);
  EXPECT_EQ(request("POST /upload HTTP/1.1\r\nContent-Length: 1\r\n\r\n2").body, ok);
  EXPECT_EQ(upload("", "3", "X-File-Name: %E6%8A%A5%E5%91%8A.pdf\r\n").body, ok);
  EXPECT_EQ(upload("?name=%E7%9B%B8%E5%86%8C/2024/a.jpg", "4").body, ok);
  EXPECT_EQ(upload("?name=%E7%9B%B8%E5%86%8C/2024/a.jpg", "5").body, ok);
  EXPECT_EQ(readFile(folder / "未命名文件"), "1");
  EXPECT_EQ(readFile(folder / "未命名文件 (1)"), "2");
  EXPECT_EQ(readFile(folder / "报告.pdf"), "3");
  EXPECT_EQ(readFile(folder / "相册/2024/a.jpg"), "4");
  EXPECT_EQ(readFile(folder / "相册/2024/a (1).jpg"), "5");
}

TEST_F(GatewayTest, HostileNamesStayInTheReceiveFolder) {
  // Parent steps, absolute paths, backslashes, a NUL and control characters, encoded and plain,
  // along with the gateway's own working-file endings and a lone percent sign. Each is still
  // accepted: the name is changed and the upload is not refused.
  std::string names[] = {
      "..%2F..%2Fescape1",       "%2Fetc%2Fescape2",     "a/../../escape3", "..",
      "%2E%2E/%2E%2E/escape4",   "..%5C..%5Cescape5",    "nul%00/../../escape6", "ctl%01%1b%7f.txt",
      "x.tessorapart",           "d.tessorabits/y.txt",  "%",               "a/./b/.//c",
  };
  int i = 0;
  for (auto& n : names) {
    auto r = upload("?name=" + n, "body" + std::to_string(i++));
    EXPECT_EQ(r.body, ok) << n;
  }
  auto files = folderFiles();
  // One file per name, so none landed elsewhere and none replaced another.
  EXPECT_EQ(files.size(), std::size(names));
  for (auto& f : files) {
    for (auto& part : fs::path(f)) EXPECT_NE(part, "..") << f;
    // Without the cast the bytes of UTF-8 names would be negative where char is signed, and would
    // fail the comparison.
    for (char c : f) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << f;
    EXPECT_EQ(f.find(".tessorapart"), std::string::npos) << f;
    EXPECT_EQ(f.find(".tessorabits"), std::string::npos) << f;
  }
  // Nothing appeared beside or above the receive folder.
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(home.root()))
    if (e.path().filename().string().find("escape") != std::string::npos) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("/etc/escape2"));
}

TEST_F(GatewayTest, LongNamesAndWorkingFileNames) {
  std::string longName;
  // Each of these characters takes three bytes in UTF-8, so the name has 300 bytes, more than the
  // 255 that common file systems allow for one component.
  for (int i = 0; i < 100; ++i) longName += "测";
  EXPECT_EQ(upload("?name=" + longName + ".jpg", "photo").body, ok);
  // The number for the repeated name has to fit into the limit as well, and the .jpg ending has to
  // survive both the cut and the number.
  EXPECT_EQ(upload("?name=" + longName + ".jpg", "again").body, ok);
  EXPECT_EQ(upload("?name=" + longName + "/x.txt", "in a folder").body, ok);
  // A name like the gateway's own working files is saved, and a restart
  // (which clears working files of killed runs) leaves it alone.
  EXPECT_EQ(upload("?name=.0123ABCD-0123.tessoraupload", "precious").body, ok);
  // Cutting a long name must not bring back a working-file ending.
  std::string tail;
  // 68 characters make 204 bytes, "A.tessorapart" brings that to 217, and five more characters to
  // 232. The ending sits inside the name at first and would become its end if the cut fell right
  // behind it.
  for (int i = 0; i < 68; ++i) tail += "中";
  tail += "A.tessorapart";
  for (int i = 0; i < 5; ++i) tail += "中";
  EXPECT_EQ(upload("?name=" + tail, "planted").body, ok);
  auto files = folderFiles();
  ASSERT_EQ(files.size(), 5u);
  for (auto& f : files)
    for (const char* own : {".tessorapart", ".tessorabits", ".tessoraorigin", ".tessoraupload"})
      EXPECT_FALSE(f.size() >= strlen(own) && f.compare(f.size() - strlen(own), strlen(own), own) == 0) << f;
  int jpgs = 0;
  for (auto& f : files) {
    // The limit applies to each folder and file name and not to the path as a whole.
    for (auto& part : fs::path(f)) EXPECT_LE(part.string().size(), 255u) << f;
    if (fs::path(f).extension() == ".jpg") ++jpgs;
  }
  EXPECT_EQ(jpgs, 2);
  // Making the gateway anew stands for a restart of the program; the listing must be the same
  // before and after.
  makeGateway({});
  EXPECT_EQ(folderFiles(), files);
}

TEST_F(GatewayTest, ExpectContinueIsAnswered) {
  Client c(port);
  c.send(invited("POST /upload?name=e.txt HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim head is taken off the stream here, so that the later parse sees the final answer.
  // The body is held back until it has arrived, as a client using Expect would do.
  EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abcd");
  EXPECT_EQ(c.response().body, ok);
  EXPECT_EQ(readFile(folder / "e.txt"), "abcd");
}

TEST_F(GatewayTest, TwoUploadsOfOneNameAtOnce) {
  auto a = randomBytes(1 << 20, 1), b = randomBytes(1 << 20, 2);
  Client ca(port), cb(port);
  // Both bodies have the same size, so one head serves for both uploads.
  auto head = invited("POST /upload?name=same.bin HTTP/1.1\r\nContent-Length: " + std::to_string(a.size()) + "\r\n\r\n");
  // Each client sends its head and 1000 bytes before either sends the rest, so the two uploads
  // overlap under one name.
  ca.send(head + a.substr(0, 1000));
  cb.send(head + b.substr(0, 1000));
  ca.send(a.substr(1000));
  cb.send(b.substr(1000));
  EXPECT_EQ(ca.response().body, ok);
  EXPECT_EQ(cb.response().body, ok);
  auto x = readFile(folder / "same.bin"), y = readFile(folder / "same (1).bin");
  // Which upload gets the plain name is a race, so both outcomes are accepted; what must not
  // happen is a mix of the two or a lost file.
  EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
  EXPECT_EQ(folderFiles().size(), 2u);
}

TEST_F(GatewayTest, OutboxFilesServedAndCounted) {
  auto bytes = randomBytes(700000, 9);
  writeFile(home.root() / "out" / "照片 1.jpg", bytes);
  auto job = gateway->outbox().enqueue({home.root() / "out" / "照片 1.jpg"});
  EXPECT_EQ(job.title, "照片 1.jpg");
  EXPECT_EQ(job.count, 1);
  auto id = outboxIdOf("照片 1.jpg");
  ASSERT_FALSE(id.empty());

  // The last part of the path is only a name for the browser: the id alone selects the file.
  auto viaFile = request("GET /file/" + id + "/anything HTTP/1.1\r\n\r\n");
  auto viaDownload = request("GET /download?id=" + id + "&save=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(viaFile.body, bytes);
  EXPECT_EQ(viaDownload.body, bytes);
  // The name is percent-encoded UTF-8, so the space becomes %20. Asking with save=1 turns inline
  // into attachment; another value, such as yes below, does not.
  EXPECT_EQ(viaFile.headers["Content-Disposition"], "inline; filename*=UTF-8''%E7%85%A7%E7%89%87%201.jpg");
  EXPECT_EQ(viaDownload.headers["Content-Disposition"], "attachment; filename*=UTF-8''%E7%85%A7%E7%89%87%201.jpg");
  EXPECT_EQ(request("GET /file/" + id + "/x?save=yes HTTP/1.1\r\n\r\n").headers["Content-Disposition"].substr(0, 6),
            "inline");
  auto head = request("HEAD /file/" + id + "/x HTTP/1.1\r\n\r\n");
  // The whole heads are equal, so HEAD announces the same Content-Length as GET although no body
  // follows.
  EXPECT_EQ(head.head, viaFile.head);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(viaFile.headers["Content-Length"], std::to_string(bytes.size()));
  // Three full downloads by phones report the job once.
  EXPECT_EQ(waitEvents("downloaded", 1), std::vector<std::string>{"downloaded " + job.sessionId});
  // Read again through the main loop, so a late second report would be seen.
  EXPECT_EQ(eventsNow("downloaded").size(), 1u);

  // Cancelling withdraws the id at once: an address the phone still holds leads to the plain 404.
  gateway->outbox().cancel(job.sessionId);
  auto gone = request("GET /file/" + id + "/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(gone.status, "404 Not Found");
  EXPECT_EQ(gone.body, "找不到文件");
}

TEST_F(GatewayTest, PhoneLeavingMidDownloadHarmsNothing) {
  // 32 MiB, far more than common socket buffers take, so the server is in the middle of sending
  // when the client resets.
  auto bytes = randomBytes(32 << 20, 4);
  writeFile(home.root() / "out" / "big.mp4", bytes);
  auto job = gateway->outbox().enqueue({home.root() / "out" / "big.mp4"});
  auto id = outboxIdOf("big.mp4");
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    c.send(invited("GET /file/" + id + "/big.mp4 HTTP/1.1\r\n\r\n"));
    c.readHead();
    c.abort();  // reset while the server is still sending
  }
  // Still serving, and nobody reported a download that did not finish.
  EXPECT_EQ(request("GET /file/" + id + "/big.mp4 HTTP/1.1\r\n\r\n").body, bytes);
  // The full list is compared, so a report from one of the three broken downloads would show up as
  // an extra entry.
  EXPECT_EQ(waitEvents("downloaded", 1), std::vector<std::string>{"downloaded " + job.sessionId});
}

TEST_F(GatewayTest, DownloadCountsOnlyWhenThePhoneHasIt) {
  auto bytes = randomBytes(12000, 5);
  writeFile(home.root() / "out" / "small.pdf", bytes);
  auto job = gateway->outbox().enqueue({home.root() / "out" / "small.pdf"});
  auto id = outboxIdOf("small.pdf");
  {
    // A phone with almost no room takes the head and drops off: the whole
    // file fits the server's send buffer, but it never arrived.
    Client c(port, nullptr, 1);
    c.send(invited("GET /file/" + id + "/small.pdf HTTP/1.1\r\n\r\n"));
    c.readHead();
    // No event says the server has handed over its last byte; give it a moment.
    std::this_thread::sleep_for(200ms);
    c.abort();
  }
  {
    // One that asks and closes without reading: its kernel may take the
    // bytes, but the phone never had them.
    Client c(port);
    c.send(invited("GET /file/" + id + "/small.pdf HTTP/1.1\r\n\r\n"));
  }
  // Two requests were made and neither counts. The full download that follows must still be
  // reported, which shows that the failed attempts did not use up the job's single report.
  EXPECT_EQ(eventsNow("downloaded"), std::vector<std::string>{});
  EXPECT_EQ(request("GET /file/" + id + "/small.pdf HTTP/1.1\r\n\r\n").body, bytes);
  EXPECT_EQ(waitEvents("downloaded", 1), std::vector<std::string>{"downloaded " + job.sessionId});
  EXPECT_EQ(eventsNow("downloaded").size(), 1u);
}

TEST_F(GatewayTest, AFileChangedDuringARangedSendNeverLooksWhole) {
  const size_t size = 32 << 20;
  auto bytes = randomBytes(size, 6);
  auto path = home.root() / "out" / "clip.mp4";
  writeFile(path, bytes);
  auto job = gateway->outbox().enqueue({path});
  auto id = outboxIdOf("clip.mp4");
  // Ways a file changes under a send: it grows, it shrinks, it is rewritten in place.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"grows", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }},
      {"shrinks", [&] { fs::resize_file(path, size / 2); }},
      {"rewritten", [&] {
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(std::streamoff(size - 10));
         f << "0123456789";
         f.close();
         // A rewrite in the same clock tick would keep the time: move it on.
         auto t = fs::last_write_time(path);
         fs::last_write_time(path, t + 1s);
       }},
  };
  for (auto& [what, change] : changes) {
    writeFile(path, bytes);
    // A phone with little room: the server is still sending when the file changes.
    Client c(port, nullptr, 4096);
    c.send(invited("GET /file/" + id + "/clip.mp4 HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n"));
    auto head = Client::parse(c.readHead());
    ASSERT_EQ(head.status, "206 Partial Content") << what;
    EXPECT_EQ(head.header("Content-Range"), "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size));
    change();
    auto body = c.readAll();
    EXPECT_LT(body.size(), size - 1000) << what << ": a changed file arrived looking whole";
  }
  EXPECT_EQ(eventsNow("downloaded"), std::vector<std::string>{});
  // The new version is served whole, and that counts.
  auto now = readFile(path);
  auto whole = request("GET /file/" + id + "/clip.mp4 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(whole.body, now);
  EXPECT_EQ(waitEvents("downloaded", 1), std::vector<std::string>{"downloaded " + job.sessionId});
  // Ranges are for invited phones only.
  auto stranger = rawRequest("GET /file/" + id + "/clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_EQ(stranger.status, "403 Forbidden");
  EXPECT_EQ(stranger.header("Content-Range"), "");
}

TEST_F(GatewayTest, AnEmptyFileHasNoRangeButCounts) {
  writeFile(home.root() / "out" / "empty.txt", "");
  auto job = gateway->outbox().enqueue({home.root() / "out" / "empty.txt"});
  auto id = outboxIdOf("empty.txt");
  auto beyond = request("GET /file/" + id + "/empty.txt HTTP/1.1\r\nRange: bytes=0-\r\n\r\n");
  EXPECT_EQ(beyond.status, "416 Range Not Satisfiable");
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */0");
  EXPECT_EQ(eventsNow("downloaded"), std::vector<std::string>{});
  auto whole = request("GET /file/" + id + "/empty.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(whole.status, "200 OK");
  EXPECT_EQ(whole.header("Content-Length"), "0");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(waitEvents("downloaded", 1), std::vector<std::string>{"downloaded " + job.sessionId});
}

TEST_F(GatewayTest, OneAddressCannotTakeEveryPlace) {
  GatewayConfig config;
  // Three per address and eight in all: when the fourth client is turned away there are still free
  // places, so only the limit per address can be the reason.
  config.maxPerAddress = 3;
  config.maxConnections = 8;
  makeGateway(config);
  // Three slow uploads from one address hold their places...
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(port, "127.0.0.1"));
    // Two of 100 announced bytes, so the upload stays open until the idle time ends it.
    slow.back()->send(invited("POST /upload?name=slow" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"));
  }
  // ...wait until all three are being received...
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2000 && folderFiles().size() < 3; ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(folderFiles().size(), 3u);
  // ...so a fourth from it is turned away (invited uploads are never pushed
  // out), while another address is served.
  Client fourth(port, "127.0.0.1");
  fourth.send(invited("GET /api/info HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(fourth.response().answered);
  // A second loopback address stands for another device; the Host it sends is still the
  // computer's.
  Client other(port, "127.0.0.2");
  other.send(invited("GET /api/info HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(other.response().status, "200 OK");
  // The invited uploads keep their places: they stall and are answered.
  for (auto& s : slow) EXPECT_TRUE(s->response().answered);
}

TEST_F(GatewayTest, UnfinishedHeadersShareOneBudget) {
  GatewayConfig config;
  // 300 KiB for all unfinished headers together. Each client below sends a little over 200 KiB
  // without a blank line, so one fits and the second already goes over, which costs the oldest its
  // place.
  config.headerBudget = 300 << 10;
  makeGateway(config);
  std::vector<std::unique_ptr<Client>> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(std::make_unique<Client>(port));
    big.back()->send("GET / HTTP/1.1\r\nX-Pad: " + std::string(200 << 10, 'a'));
    // In order, so that "oldest" is well defined.
    request("GET /api/info HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(big[0]->readAll(), "");  // pushed out to make room
  EXPECT_EQ(request("GET /api/info HTTP/1.1\r\n\r\n").status, "200 OK");
}

TEST_F(GatewayTest, PhonesSeeEachOthersUploadsButNotTheirOwn) {
  upload("?name=from-a.txt&from=pA", "A");
  gateway->outbox().enqueueText("第一行\n第二行 \"引号\"");
  auto a = request("GET /api/outbox?from=pA HTTP/1.1\r\n\r\n");
  auto b = request("GET /api/outbox?from=pB HTTP/1.1\r\n\r\n");
  auto id = outboxIdOf("from-a.txt");
  auto [files, texts] = gateway->outbox().snapshot("");
  ASSERT_EQ(texts.size(), 1u);
  // In the raw string the line break is a backslash and an n, so this checks that the text leaves
  // the gateway escaped as JSON. The message goes to both phones, while the uploaded file is
  // listed for pB only.
  EXPECT_EQ(a.body, R"({"files":[],"messages":[{"id":")" + texts[0].id + R"(","text":"第一行\n第二行 \"引号\""}]})");
  EXPECT_EQ(b.body, R"({"files":[{"id":")" + id + R"(","name":"from-a.txt","size":1,"phone":true}],"messages":[{"id":")" +
                        texts[0].id + R"(","text":"第一行\n第二行 \"引号\""}]})");
  EXPECT_EQ(b.headers["Content-Type"], "application/json; charset=utf-8");
  // Phone B downloads A's file: not a computer send, so nothing is reported.
  EXPECT_EQ(request("GET /file/" + id + "/from-a.txt HTTP/1.1\r\n\r\n").body, "A");
  EXPECT_EQ(eventsNow("downloaded").size(), 0u);
}

// A saved upload's answer says how many other phones have their page open
// (polled lately), so the page can say another phone can fetch the file.
TEST_F(GatewayTest, SavedUploadsTellOfOtherPhonesOpen) {
  // Uploads one small file as the given phone and returns the header. A missing header gives
  // "(none)", which cannot be mistaken for a count of zero.
  auto others = [&](const std::string& from) {
    auto r = upload("?name=f.txt&from=" + from, "x");
    EXPECT_EQ(r.body, ok) << from;
    return r.headers.count("X-Other-Phones") ? r.headers["X-Other-Phones"] : "(none)";
  };
  auto poll = [&](const std::string& from) {
    EXPECT_EQ(request("GET /api/outbox?from=" + from + " HTTP/1.1\r\n\r\n").status, "200 OK");
  };
  // The steps build on each other. An upload alone does not make a phone count; after pA and pB
  // have polled, each of them sees one other, and pC, which never polled, sees both.
  EXPECT_EQ(others("pA"), "0");
  poll("pA");
  EXPECT_EQ(others("pA"), "0") << "the uploader's own polls";
  poll("pB");
  EXPECT_EQ(others("pA"), "1");
  EXPECT_EQ(others("pB"), "1");
  EXPECT_EQ(others("pC"), "2");
  // Only so many ids are remembered, whatever the invited phones send.
  for (int i = 0; i < 100; ++i) poll("flood" + std::to_string(i));
  EXPECT_EQ(others("pA"), "64");

  // Polls older than the window count for nothing.
  GatewayConfig brief;
  // With a window of zero even the poll just made is too old by the time the upload is answered.
  brief.phoneOpenFor = 0ms;
  makeGateway(brief);
  poll("pB");
  EXPECT_EQ(others("pA"), "0");
}

// The pages' icon needs no invitation and no name of ours, and comes from
// the program itself.
TEST_F(GatewayTest, TheIconIsServedToEveryone) {
  GatewayConfig config;
  // 127.0.0.2 plays a store customer outside the local network.
  config.isLocal = [](const asio::ip::address& a) { return a.to_string() != "127.0.0.2"; };
  makeGateway(config);
  struct Case {
    std::string raw;
    const char* from;
    bool served;
  } cases[] = {
      {"GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, true},
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, true},
      {"GET /favicon.ico?v=2 HTTP/1.1\r\nHost: evil.example\r\n\r\n", nullptr, true},
      {"GET /favicon.svg HTTP/1.1\r\nHost: 203.0.113.7\r\n\r\n", "127.0.0.2", true},
      {"HEAD /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, false},
      {"POST /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx", nullptr, false},
      {"GET /favicon.svg/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, false},
  };
  // Taken before the requests and compared after them, since the invitation in the fixture has
  // already left an event.
  auto pings = eventsNow("pair").size() + eventsNow("poll").size();
  for (auto& c : cases) {
    auto r = rawRequest(c.raw, c.from);
    if (c.served) {
      EXPECT_EQ(r.status, "200 OK") << c.raw;
      EXPECT_EQ(r.headers["Content-Type"], "image/svg+xml") << c.raw;
      EXPECT_EQ(r.body, std::string(pageIcon())) << c.raw;
      EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << c.raw;
    } else {
      EXPECT_NE(r.status, "200 OK") << c.raw;
      EXPECT_NE(r.headers["Content-Type"], "image/svg+xml") << c.raw;
    }
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << c.raw;
  }
  EXPECT_EQ(pageIcon().substr(0, 4), "<svg");
  EXPECT_EQ(pageIcon().find("<script"), std::string_view::npos);
  EXPECT_NE(phonePage().find(R"(<link rel="icon" type="image/svg+xml" href="/favicon.svg">)"), std::string_view::npos);
  EXPECT_EQ(eventsNow("pair").size() + eventsNow("poll").size(), pings) << "the icon made a phone show up";
}

TEST_F(GatewayTest, SilentClientsAreDroppedAndStrangersCannotCrowdOut) {
  GatewayConfig config;
  // Short for the first half, so that a silent client is dropped quickly.
  config.headerTimeout = 300ms;
  config.maxConnections = 4;
  makeGateway(config);
  // Says nothing: closed once the header time is up.
  {
    Client silent(port);
    EXPECT_EQ(silent.readAll(), "");
  }
  // Four half-open strangers fill the table; a real phone still gets in and
  // the oldest stranger makes room.
  config.headerTimeout = 20s;
  makeGateway(config);
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<Client>(port));
    // Half a request line: the connection holds a place but cannot be told to be an invited phone.
    strangers.back()->send("GET / HT");
  }
  EXPECT_EQ(request("GET /api/info HTTP/1.1\r\n\r\n").status, "200 OK");
  EXPECT_EQ(strangers[0]->readAll(), "");
}

TEST_F(GatewayTest, RestartKeepsServingAndAPortInUseFails) {
  gateway->start();
  EXPECT_TRUE(gateway->isListening());
  // A second start may bind a new port when none was fixed, so the number has to be read again.
  port = gateway->listeningPort();
  EXPECT_EQ(request("GET /api/info HTTP/1.1\r\n\r\n").status, "200 OK");
  GatewayConfig taken;
  taken.listenPort = port;
  auto second = HTTPGateway::create(loop, net, *settings, taken);
  // A port in use shows only in isListening(): start() itself is expected to return normally.
  second->start();
  EXPECT_FALSE(second->isListening());
}

// ---- who gets in ----

// A non-loopback address of this computer, if it has one.
std::string ownLanAddress() {
  ifaddrs* list = nullptr;
  std::string out;
  // A failure gives an empty string, and the caller then leaves out the cases for a local network
  // address.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i && out.empty(); i = i->ifa_next) {
    // Interfaces without an address have a null pointer here, and reading the family first would
    // crash. Only IPv4 addresses are considered.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) out = text;
  }
  // The list is allocated by getifaddrs and has to be freed by the caller; the text was copied out
  // before.
  freeifaddrs(list);
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which is what bytes above 127 are
  // where char is signed.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(GatewayTest, OnlyNamesOfThisComputerAreServed) {
  // Zeroed, and offered to the call one byte short, so the text is terminated even if the name is
  // cut.
  char name[256] = {0};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto p = std::to_string(port);
  struct Case {
    std::string host;  // the whole Host line, or "" for none
    bool served;
  };
  // Served are loopback, localhost and the machine's name under .local, in either letter case,
  // with or without a port or a closing dot. The refused ones include names that merely begin with
  // a good one, a port followed by "@", and IPv6 without its brackets.
  std::vector<Case> cases = {
      {"Host: 127.0.0.1", true},
      {"Host: 127.0.0.1:" + p, true},
      {"Host: localhost", true},
      {"Host: LocalHost:" + p, true},
      {"Host: [::1]:" + p, true},
      {"Host: [::1]", true},
      {"Host: " + std::string(name) + ".local:" + p, true},
      {"Host: " + upper(name) + ".LOCAL.", true},
      {"", false},
      {"Host: ", false},
      {"Host: evil.example", false},
      {"Host: evil.example:" + p, false},
      {"Host: 127.0.0.1.evil.example", false},
      {"Host: localhost.evil.example", false},
      {"Host: " + std::string(name) + ".evil.example", false},
      {"Host: 127.0.0.1:" + p + "@evil.example", false},
      {"Host: [::1", false},
      {"Host: ::1", false},
      {"Host: 203.0.113.7", false},
      {"Host: [2001:db8::7]:" + p, false},
  };
  if (auto lan = ownLanAddress(); !lan.empty()) {
    cases.push_back({"Host: " + lan, true});
    cases.push_back({"Host: " + lan + ":" + p, true});
  }
  auto bytes = randomBytes(5000, 11);
  writeFile(home.root() / "out" / "secret.txt", bytes);
  gateway->outbox().enqueue({home.root() / "out" / "secret.txt"});
  auto id = outboxIdOf("secret.txt");
  for (auto& c : cases) {
    // No Host line at all and a Host line with nothing in it are separate cases. The raw helper is
    // used because the invited one would add a good Host of its own.
    auto head = c.host.empty() ? std::string() : c.host + "\r\n";
    // The cookie is right: only the name decides.
    auto info = rawRequest("GET /api/info HTTP/1.1\r\n" + head + "\r\n");
    auto page = rawRequest("GET / HTTP/1.1\r\n" + head + "\r\n");
    auto file = rawRequest("GET /file/" + id + "/x HTTP/1.1\r\n" + head + "Cookie: " + cookie + "\r\n\r\n");
    auto put = rawRequest("POST /upload?name=rebound.txt HTTP/1.1\r\n" + head + "Cookie: " + cookie +
                          "\r\nContent-Length: 4\r\n\r\nevil");
    if (c.served) {
      EXPECT_EQ(info.status, "200 OK") << c.host;
      EXPECT_EQ(page.status, "200 OK") << c.host;
      EXPECT_EQ(file.body, bytes) << c.host;
      EXPECT_EQ(put.body, ok) << c.host;
    } else {
      for (auto* r : {&info, &page, &file, &put}) {
        // Status and text are joined, so a failure prints both. The page, a file and an upload all
        // get the same answer under a wrong name.
        EXPECT_EQ(r->status + " " + r->body, "421 Misdirected Request 请用电脑上显示的地址打开") << c.host;
      }
    }
  }
  // What was refused wrote nothing: one upload per served name.
  size_t served = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.served; });
  // Each upload used the same name, so the copies were numbered and can be counted.
  EXPECT_EQ(folderFiles().size(), served);
  // The store code is reached under outside names too (the router's public address).
  EXPECT_EQ(rawRequest("POST /api/booth/open HTTP/1.1\r\nHost: 203.0.113.7\r\n\r\n").body, "请在电脑上点门店码");
}

TEST_F(GatewayTest, PhoneRoutesNeedTheInvitation) {
  auto bytes = randomBytes(3000, 12);
  writeFile(home.root() / "out" / "合同.pdf", bytes);
  gateway->outbox().enqueue({home.root() / "out" / "合同.pdf"});
  gateway->outbox().enqueueText("公司WiFi密码 12345678");
  upload("?name=phone-a.jpg&from=pA", "A's photo");
  auto id = outboxIdOf("合同.pdf");
  // Snapshots of the folder and the events before the strangers come; the invited upload above has
  // already added to the folder.
  auto before = folderFiles();
  auto pings = eventsNow("pair").size() + eventsNow("poll").size();
  std::string routes[] = {
      "GET /api/outbox?from=pB HTTP/1.1\r\n",
      "GET /api/outbox HTTP/1.1\r\n",
      "GET /file/" + id + "/x HTTP/1.1\r\n",
      "HEAD /file/" + id + "/x HTTP/1.1\r\n",
      "GET /download?id=" + id + "&save=1 HTTP/1.1\r\n",
      "GET /file/" + outboxIdOf("phone-a.jpg") + "/x HTTP/1.1\r\n",
      "POST /upload?name=planted.txt&from=pX HTTP/1.1\r\nContent-Length: 6\r\n",
      "POST /upload?name=.ssh/authorized_keys HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
  };
  // "tessora_phone=" has 14 characters, so this is the bare value. Its last character is then
  // swapped for one that is certain to differ, which leaves a wrong value of the right length.
  auto offByOne = cookie.substr(14);
  offByOne.back() = offByOne.back() == 'A' ? 'B' : 'A';
  std::string cookies[] = {
      "",
      "Cookie: tessora_phone=\r\n",
      "Cookie: tessora_phone=" + offByOne + "\r\n",
      "Cookie: other=" + cookie.substr(14) + "\r\n",                              // right value, wrong name
      "Cookie: tessora_phone=" + gateway->phoneLinkKey() + "\r\n",                // the key is not the cookie
  };
  for (auto& route : routes) {
    for (auto& c : cookies) {
      // The body fits the framing of its route: one chunk of six bytes, or six plain bytes to
      // match Content-Length: 6. The refused uploads are therefore well formed, and only the
      // cookie can be the reason.
      auto body = route.rfind("POST", 0) == 0 ? (route.find("chunked") != std::string::npos ? "6\r\nplant!\r\n0\r\n\r\n" : "plant!") : "";
      // Eight routes with five cookies each make 40 requests, and all must give the same refusal,
      // so a stranger cannot learn from the answer whether an id exists.
      auto r = rawRequest(route + "Host: 127.0.0.1\r\n" + c + "\r\n" + body);
      EXPECT_EQ(r.status + " " + r.body, "403 Forbidden 请用手机扫电脑上的二维码打开") << route << c;
      EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
    }
  }
  EXPECT_EQ(folderFiles(), before);
  EXPECT_EQ(eventsNow("pair").size() + eventsNow("poll").size(), pings) << "a stranger made the phone show up";
  EXPECT_EQ(eventsNow("downloaded"), std::vector<std::string>{});
  // The page and the name stay public, and pair no phone.
  auto page = rawRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(page.body, std::string(phonePage()));
  EXPECT_EQ(rawRequest("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body, R"({"name":"书房电脑"})");
  // The snapshot added up both kinds, but nothing had polled by then, so it equals the number of
  // pair events alone.
  EXPECT_EQ(eventsNow("pair").size(), pings);
  // With the cookie, among other cookies, everything answers.
  auto mixed = rawRequest("GET /api/outbox?from=pB HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=1; " + cookie + "; b=2\r\n\r\n");
  EXPECT_EQ(mixed.status, "200 OK");
  EXPECT_NE(mixed.body.find("公司WiFi密码"), std::string::npos);
}

TEST_F(GatewayTest, TheInvitationBecomesACookieAndARenewalVoidsIt) {
  auto key = gateway->phoneLinkKey();
  // 22 characters of six bits hold 132 bits, the fewest that can carry 128.
  ASSERT_EQ(key.size(), 22u);  // 128 bits, URL-safe
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;
  auto invite = rawRequest("GET /?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(invite.status, "303 See Other");
  EXPECT_EQ(invite.headers["Location"], "/");
  auto set = invite.headers["Set-Cookie"];
  EXPECT_EQ(set.rfind("tessora_phone=", 0), 0u) << set;
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(set.find(attribute), std::string::npos) << set << " lacks " << attribute;
  EXPECT_EQ(set.find(key), std::string::npos) << "the cookie shows the key";
  EXPECT_EQ(invite.body, "");
  EXPECT_GE(waitEvents("pair 127.0.0.1", 2).size(), 2u);  // this one and the fixture's
  // A wrong or cut key is only the page.
  for (std::string wrong : {key.substr(0, 21), key + "A", std::string(22, 'A'), std::string()}) {
    auto r = rawRequest("GET /?k=" + wrong + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, "200 OK") << wrong;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << wrong;
  }
  // The key is kept: a restart on the same settings gives the same one.
  makeGateway({});
  EXPECT_EQ(gateway->phoneLinkKey(), key);
  auto old = cookie;
  EXPECT_EQ(request("GET /api/outbox HTTP/1.1\r\n\r\n").status, "200 OK");

  // Renewed: the old address and every cookie it gave stop working.
  std::promise<void> renewed;
  // Renewing is done on the main loop, as the program would do it, and the promise holds the test
  // back until it is complete.
  loop.post([&] {
    gateway->renewPhoneLink();
    renewed.set_value();
  });
  renewed.get_future().wait();
  auto fresh = gateway->phoneLinkKey();
  EXPECT_NE(fresh, key);
  EXPECT_EQ(request("GET /api/outbox HTTP/1.1\r\n\r\n").status, "403 Forbidden");
  EXPECT_EQ(upload("?name=late.txt", "late").status, "403 Forbidden");
  EXPECT_EQ(rawRequest("GET /?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").head.find("Set-Cookie"),
            std::string::npos);
  // The fixture fetches a cookie only when it has none, so after a renewal the test must get the
  // new one itself.
  cookie = cookieFrom(rawRequest("GET /?k=" + fresh + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(cookie, old);
  EXPECT_EQ(upload("?name=new.txt", "new").body, ok);
  // The upload with the old cookie, late.txt, left no file.
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"new.txt"});
  // And the new key is the one kept.
  makeGateway({});
  EXPECT_EQ(gateway->phoneLinkKey(), fresh);
}

TEST_F(GatewayTest, RefusingEverythingRefusesPhones) {
  auto setMode = [&](ReceiveMode mode) {
    std::promise<void> done;
    loop.post([&] {
      settings->setReceiveMode(mode);
      // The gateway reads the new mode on the main loop, after this.
      loop.post([&] { done.set_value(); });
    });
    done.get_future().wait();
  };
  // Set while the gateway is running, so the change has to take effect without a restart.
  setMode(ReceiveMode::off);
  // Large enough that the body is still arriving when the refusal is decided; the client must
  // nevertheless receive the full answer.
  auto big = randomBytes(200000, 13);
  struct Case {
    std::string what, raw;
  } cases[] = {
      {"counted", "POST /upload?name=a.txt&from=pA HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"counted, bigger than a read", "POST /upload?name=b.bin HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) +
                                          "\r\n\r\n" + big},
      {"chunked", "POST /upload?name=c.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"hidden", "POST /upload?name=.config/autostart/x.desktop HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (auto& c : cases) {
    auto r = request(c.raw);
    EXPECT_EQ(r.status + " " + r.body, "403 Forbidden 电脑设置了全部拒收") << c.what;
  }
  EXPECT_EQ(folderFiles(), std::vector<std::string>{});
  EXPECT_EQ(eventsNow("saved"), std::vector<std::string>{});
  EXPECT_TRUE(gateway->outbox().snapshot("").first.empty());
  // A restart under the setting refuses too; the other modes take uploads.
  makeGateway({});
  EXPECT_EQ(upload("?name=d.txt", "d").status, "403 Forbidden");
  setMode(ReceiveMode::ask);
  EXPECT_EQ(upload("?name=e.txt", "e").body, ok);
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"e.txt"});
}

// A browser asking for English reads English: the page, the refusals and
// the archive's name; one asking for Chinese, or nothing, reads Tessora's.
TEST_F(GatewayTest, AnswersFollowTheBrowsersLanguage) {
  const std::string english = "Accept-Language: en-US,en;q=0.9\r\n", chinese = "Accept-Language: zh-CN,zh;q=0.9\r\n";
  auto as = [&](const std::string& language, const std::string& line, bool invitedPhone = true) {
    auto raw = line + " HTTP/1.1\r\n" + language + "\r\n";
    return invitedPhone ? request(raw) : rawRequest("GET /api/outbox HTTP/1.1\r\nHost: 127.0.0.1\r\n" + language + "\r\n");
  };
  for (auto& language : {english, chinese, std::string()}) {
    bool en = language == english;
    auto page = as(language, "GET /");
    EXPECT_EQ(page.body, en ? englishPage(phonePage()) : std::string(phonePage()));
    EXPECT_EQ(page.headers["Vary"], "Accept-Language");
    struct Case {
      std::string line, status, zh, en;
      bool invitedPhone = true;
    } cases[] = {
        {"HEAD /api/info", "404 Not Found", "找不到页面", "Page not found"},
        {"GET /download?id=nothing", "404 Not Found", "找不到文件", "File not found"},
        {"POST /api/booth/open", "404 Not Found", "请在电脑上点门店码", "Open the store code on the computer"},
        {"GET /api/outbox", "403 Forbidden", "请用手机扫电脑上的二维码打开", "Scan the QR code on the computer with your phone",
         false},
    };
    for (auto& c : cases) {
      auto r = as(language, c.line, c.invitedPhone);
      EXPECT_EQ(r.status + " " + r.body, c.status + " " + (en ? c.en : c.zh)) << language << c.line;
      EXPECT_EQ(r.headers["Vary"], "Accept-Language") << c.line;
    }
  }
  // The archive of several files is named by us, so in the browser's language; a user's file keeps its name.
  writeFile(home.root() / "out" / "一.txt", "1");
  writeFile(home.root() / "out" / "二.txt", "2");
  gateway->outbox().enqueue({home.root() / "out" / "一.txt", home.root() / "out" / "二.txt"});
  gateway->outbox().enqueue({home.root() / "out" / "一.txt"});
  auto id = outboxIdOf(std::string(PhoneOutbox::archiveName));
  ASSERT_FALSE(id.empty());
  auto boxEn = as(english, "GET /api/outbox?from=p1").body;
  EXPECT_NE(boxEn.find(R"("name":"Tessora files.zip")"), std::string::npos) << boxEn;
  EXPECT_NE(boxEn.find(R"("name":"一.txt")"), std::string::npos) << boxEn;
  EXPECT_NE(as(chinese, "GET /api/outbox?from=p1").body.find(R"("name":"Tessora文件.zip")"), std::string::npos);
  EXPECT_EQ(as(english, "GET /file/" + id + "/x?save=1").headers["Content-Disposition"],
            "attachment; filename*=UTF-8''Tessora%20files.zip");
  auto range = request("GET /file/" + id + "/x HTTP/1.1\r\nRange: bytes=99999-\r\n" + english + "\r\n");
  EXPECT_EQ(range.status + " " + range.body, "416 Range Not Satisfiable The requested range is not in the file");
}

TEST_F(GatewayTest, EveryPhoneUploadCountsAsAPhones) {
  // Without the phone id too: never shown as sent by the computer.
  EXPECT_EQ(upload("?name=no-id.txt", "1").body, ok);
  EXPECT_EQ(upload("?name=with-id.txt&from=pA", "2").body, ok);
  EXPECT_EQ(request("POST /upload?name=chunked.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n3\r\n0\r\n\r\n").body, ok);
  auto [files, texts] = gateway->outbox().snapshot("");
  ASSERT_EQ(files.size(), 3u);
  auto box = request("GET /api/outbox?from=pB HTTP/1.1\r\n\r\n").body;
  for (auto& f : files) {
    // Name, size and the phone mark are matched as one piece of JSON, so the mark is known to
    // belong to this file and not to a neighbour.
    EXPECT_NE(box.find("\"name\":\"" + f.name + "\",\"size\":1,\"phone\":true"), std::string::npos) << box;
  }
  EXPECT_EQ(box.find("\"phone\":false"), std::string::npos) << box;
}

TEST_F(GatewayTest, SavedNamesAreNeitherHiddenNorReordered) {
  struct Case {
    // The expected names show the order of the steps. Direction marks are removed first, then each
    // leading dot of a component becomes an underscore, so a mark followed by ".profile" gives
    // "_profile". Dots inside a name stay. Of the four control characters in the "ctl" case three
    // become underscores and the last is dropped.
    std::string query, saved;
  } cases[] = {
      {".config/autostart/x.desktop", "_config/autostart/x.desktop"},
      {".ssh/authorized_keys", "_ssh/authorized_keys"},
      {"a/.hidden/..b/.c", "a/_hidden/__b/_c"},
      {".bashrc", "_bashrc"},
      {"%2E%2E%2E", "___"},
      {"photo%E2%80%AEgpj.exe", "photogpj.exe"},
      {"%E2%80%8F%E2%81%A6x%E2%81%A9%D8%9Cy%E2%80%8E.txt", "xy.txt"},
      {"%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%81%A7%E2%81%A8z.txt", "z.txt"},
      {"dir%E2%80%AE/%E2%80%AE.profile", "dir/_profile"},
      {"ctl%01%1b%7f%C2%85name.txt", "ctl___name.txt"},
      {"%E6%8A%A5%E5%91%8A.v2.pdf", "报告.v2.pdf"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(upload("?name=" + c.query, "x").body, ok) << c.query;
    EXPECT_TRUE(fs::is_regular_file(folder / c.saved)) << c.query << " not saved as " << c.saved;
    // Removes the first component with all below it, so the next case starts from an empty folder
    // even when this one made subfolders.
    fs::remove_all(folder / fs::path(c.saved).begin()->string());
    EXPECT_EQ(folderFiles(), std::vector<std::string>{}) << c.query;
  }
}

// An invited phone's long upload holds its whole length on the disk, so it
// cannot fail late for room another took; a stranger holds one step at a
// time, so a trickler cannot hold the disk from everyone else.
TEST(UploadRoomTest, InvitedUploadsHoldTheirWholeLengthStrangersAStep) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  struct Case {
    const char* what;
    bool firstTrusted, secondTrusted;
    bool secondStarts;
  } cases[] = {
      {"two invited phones", true, true, false},
      {"a stranger after an invited phone", true, false, false},
      {"an invited phone after a trickling stranger", false, true, true},
      {"two strangers", false, false, true},
  };
  for (auto& c : cases) {
    UploadRoom room;
    // 100 MiB free less a reserve of 10 leaves 90 to give out. An invited 60 leaves 30, so a
    // second 60 is refused; a stranger's 60 holds only a small part, so a second 60 fits.
    room.setReserve(10 * MiB);
    // The free space stays at 100 MiB throughout, as nothing is written, so the differences
    // between the cases come from the claims alone.
    room.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(100 * MiB); };
    UploadRoom::Claim first(room, "/"), second(room, "/");
    ASSERT_TRUE(first.start(60 * MiB, c.firstTrusted)) << c.what;
    ASSERT_TRUE(first.grow(1)) << c.what;
    EXPECT_EQ(second.start(60 * MiB, c.secondTrusted), c.secondStarts) << c.what;
    // What cannot fit whole is refused whoever asks.
    UploadRoom::Claim third(room, "/");
    // 91 is one more than the 90 available, so it is refused even to a stranger, who would hold
    // only a step of it.
    EXPECT_FALSE(third.start(91 * MiB, false)) << c.what;
    first.release();
    second.release();
    UploadRoom::Claim after(room, "/");
    // All 90 are asked for, so this passes only if both claims gave back everything they held.
    EXPECT_TRUE(after.start(90 * MiB, true)) << c.what << ": room given back";
  }
}

// Everything in the receive folder, folders included.
std::vector<std::string> everything(const fs::path& folder) {
  // Unlike the fixture's listing this one keeps directories, so an empty folder made for a refused
  // upload is found as well.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// What an invited phone's upload is refused for, and what it leaves behind: nothing.
TEST_F(GatewayTest, UploadsThatAreNotTakenLeaveNothing) {
  struct Case {
    std::string what, request, status;
  } cases[] = {
      {"two lengths", "POST /upload?name=a.txt HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "400 Bad Request"},
      {"a length beside chunked",
       "POST /upload?name=b.txt HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"a post from a page on another port",
       "POST /upload?name=c.txt HTTP/1.1\r\nOrigin: http://127.0.0.1:1\r\nContent-Length: 3\r\n\r\nabc", "403 Forbidden"},
      {"a post from another origin of the same site",
       "POST /upload?name=d.txt HTTP/1.1\r\nSec-Fetch-Site: same-site\r\nContent-Length: 3\r\n\r\nabc",
       "403 Forbidden"},
      {"new folders of a malformed body",
       "POST /upload?name=m/x/y/e.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", ""},
  };
  // The last case expects an empty status, which is what an unanswered connection parses to. Its
  // name has three new folders, and these must be gone again along with the file.
  for (auto& c : cases) {
    auto r = request(c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(everything(folder), std::vector<std::string>{}) << c.what;
  }
  // The page's own post is taken.
  EXPECT_EQ(upload("?name=own.txt", "abc", "Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n").body, ok);
  EXPECT_EQ(everything(folder), std::vector<std::string>{"own.txt"});
}

TEST_F(GatewayTest, DeepFoldersAreCut) {
  std::string deep;
  // 300 folders and a file name make 301 components.
  for (int i = 0; i < 300; ++i) deep += "d" + std::to_string(i) + "/";
  EXPECT_EQ(upload("?name=" + deep + "f.txt", "abc").body, ok);
  auto files = folderFiles();
  ASSERT_EQ(files.size(), 1u);
  auto saved = fs::path(files[0]);
  // 15 folders and the file name remain. The first folder and the name itself are kept, so the cut
  // takes its folders from further down the path.
  EXPECT_EQ(std::distance(saved.begin(), saved.end()), 16) << files[0];
  EXPECT_EQ(saved.filename(), "f.txt");
  EXPECT_EQ(saved.begin()->string(), "d0");
  // A folder tree of ordinary depth is kept as it is.
  EXPECT_EQ(upload("?name=a/b/c/g.txt", "abc").body, ok);
  EXPECT_TRUE(fs::is_regular_file(folder / "a/b/c/g.txt"));
}

// Every answer whose bytes differ by Accept-Language says so to caches.
TEST_F(GatewayTest, AnswersThatFollowTheLanguageSayVary) {
  const std::string english = "Accept-Language: en-US,en;q=0.9\r\n";
  writeFile(home.root() / "out" / "a.txt", "1");
  writeFile(home.root() / "out" / "b.txt", "2");
  gateway->outbox().enqueue({home.root() / "out" / "a.txt", home.root() / "out" / "b.txt"});
  auto id = outboxIdOf(std::string(PhoneOutbox::archiveName));
  ASSERT_FALSE(id.empty());
  auto box = request("GET /api/outbox?from=p1 HTTP/1.1\r\n" + english + "\r\n");
  ASSERT_NE(box.body.find("Tessora files.zip"), std::string::npos);
  EXPECT_EQ(box.headers["Vary"], "Accept-Language") << "/api/outbox varies by language";
  auto file = request("GET /file/" + id + "/x?save=1 HTTP/1.1\r\n" + english + "\r\n");
  ASSERT_EQ(file.headers["Content-Disposition"], "attachment; filename*=UTF-8''Tessora%20files.zip");
  EXPECT_EQ(file.headers["Vary"], "Accept-Language") << "/file/ varies by language";
}

}  // namespace
}  // namespace tessora::testing
