// The six panes, the window's menu and the tray over real application
// states: each pane draws its data, its controls change what they should,
// and the tray menu offers what is online. Screenshots go to tests/ui-output/.
#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>

#include <atomic>
#include <future>
#include <QTimer>

#include "relay/relay_server.h"
#include "persist/history_store.h"
#include "tests/ui/window_fixture.h"
#include "ui/tray.h"
#include "ui/tray_menu.h"
#include "web/qr_code.h"

namespace tessora::testing {
namespace {

class PanesTest : public WindowTest {
 protected:
  PaneBridge& panes() { return main->panes(); }

  // The pane shown whole: the window as tall as its content.
  void screenshotWhole(const std::string& file) {
    auto* scroll = item("paneScroll");
    if (scroll) {
      int height = int(scroll->property("contentHeight").toDouble()) + 4;
      main->window()->resize(860, std::max(560, height));
      settle();
    }
    screenshot(file);
    main->window()->resize(860, 560);
    settle();
  }

  // Replaces a field's text as a user would: click, select all, type.
  void retype(const QString& field, const QString& text) {
    scrollTo(field);
    click(field);
    QTest::keySequence(main->window(), QKeySequence::SelectAll);
    QTest::keyClick(main->window(), Qt::Key_Backspace);
    type(text);
  }

  // Far down a pane: scrolled into the window first.
  void scrollTo(const QString& name) {
    auto* it = item(name);
    auto* scroll = findItem(main->window()->contentItem(), "paneScroll");
    if (!it || !scroll) return;
    auto* flick = scroll->property("contentItem").value<QQuickItem*>();
    if (!flick) return;
    double y = it->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
    double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
    flick->setProperty("contentY", std::clamp(y - 100, 0.0, most));
    settle();
  }

  void invoke(const QString& name) {
    ASSERT_NE(item(name), nullptr) << name.toStdString();
    scrollTo(name);
    click(name);
  }
};

// ---- the tray menu's contents ----

std::vector<std::string> texts(const std::vector<TrayItem>& menu) {
  std::vector<std::string> out;
  for (auto& i : menu) out.push_back(i.kind == TrayItem::Kind::separator ? "—" : i.text);
  return out;
}

TEST(TrayMenu, OffersTheFirstEightOnlineComputersAndNeverThePhone) {
  auto phone = listed(PeerDevice::phoneWebId, "手机网页", "192.168.1.88", 41789);
  phone.online = true;
  std::vector<PeerDevice> peers{phone};
  for (int i = 1; i <= 10; ++i) {
    auto p = listed("pc-" + std::to_string(i), "电脑" + std::to_string(i), "192.168.1." + std::to_string(i), 41789);
    p.online = true;
    peers.push_back(p);
    if (i == 3) {
      auto away = listed("pc-away", "离线的", "192.168.1.99", 41789);
      away.online = false;
      peers.push_back(away);
    }
  }
  auto menu = trayMenu(&peers);
  EXPECT_EQ(texts(menu), (std::vector<std::string>{"打开Tessora", "用法说明", "—", "发给 电脑1", "发给 电脑2", "发给 电脑3",
                                                   "发给 电脑4", "发给 电脑5", "发给 电脑6", "发给 电脑7", "发给 电脑8", "—",
                                                   "退出Tessora"}));
  for (size_t i = 3; i < 11; ++i) {
    EXPECT_EQ(menu[i].command, TrayItem::Command::send);
    EXPECT_EQ(menu[i].peerId, "pc-" + std::to_string(i - 2));
  }
}

TEST(TrayMenu, NobodyOnlineShowsTheDisabledLineBetweenSeparators) {
  auto phone = listed(PeerDevice::phoneWebId, "手机网页", "192.168.1.88", 41789);
  phone.online = true;
  auto away = listed("pc-away", "离线的", "192.168.1.99", 41789);
  away.online = false;
  std::vector<PeerDevice> onlyPhone{phone, away}, none;
  const std::vector<std::string> expected{"打开Tessora", "用法说明", "—", "附近还没有在线设备", "—", "退出Tessora"};
  std::vector<const std::vector<PeerDevice>*> lists{&onlyPhone, &none, nullptr};
  for (auto* peers : lists) {
    auto menu = trayMenu(peers);
    EXPECT_EQ(texts(menu), expected);
    EXPECT_EQ(menu[3].kind, TrayItem::Kind::disabled);
  }
}

// ---- the tray and the window's close button ----

TEST_F(PanesTest, TrayMenuSendsToAComputerAndClosingHidesTheWindow) {
  auto s = started("托盘机");
  auto listedPeer = listed("pc-t", "书房", "127.0.0.1", freePortTriple());
  s->discovery().list().upsert(listedPeer);
  auto* w = show(*s);
  int quits = 0;
  std::vector<std::string> told;
  TrayShell tray(*main, *s, {true, [&](const std::string& title, const std::string&) { told.push_back(title); },
                             [&] { ++quits; }});
  Q_EMIT tray.menu().aboutToShow();
  QStringList menuTexts;
  QAction* sendAction = nullptr;
  for (auto* a : tray.menu().actions()) {
    menuTexts << (a->isSeparator() ? "—" : a->text());
    if (a->text() == "发给 书房") sendAction = a;
  }
  EXPECT_EQ(menuTexts, (QStringList{"打开Tessora", "用法说明", "—", "发给 书房", "—", "退出Tessora"}));
  ASSERT_NE(sendAction, nullptr);

  // Closing hides the window and keeps it as it was.
  s->setPage(MainPage::history);
  settle();
  w->close();
  ASSERT_TRUE(until([&] { return !w->isVisible(); }));
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(main->bridge().page(), "history");

  // "发给 书房": the window again, that conversation, the file chooser for it.
  sendAction->trigger();
  ASSERT_TRUE(until([&] { return desk.requests.size() == 1; }));
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "pc-t");
  EXPECT_NE(item("chatPane"), nullptr);

  // "用法说明" opens help; "退出Tessora" quits.
  for (auto* a : tray.menu().actions())
    if (a->text() == "用法说明") a->trigger();
  settle();
  EXPECT_EQ(s->page(), MainPage::help);
  for (auto* a : tray.menu().actions())
    if (a->text() == "退出Tessora") a->trigger();
  EXPECT_EQ(quits, 1);
}

// Without a tray the window closes to nothing on screen: the program stays
// (it is the receiver) and says once how to come back.
TEST_F(PanesTest, WithoutATrayClosingKeepsRunningAndSaysSoOnce) {
  auto s = make("无托盘");
  auto* w = show(*s);
  int quits = 0;
  std::vector<std::pair<std::string, std::string>> told;
  TrayShell tray(*main, *s, {false, [&](const std::string& t, const std::string& b) { told.emplace_back(t, b); },
                             [&] { ++quits; }});
  EXPECT_FALSE(tray.trayShown());
  s->setPage(MainPage::history);
  for (int round = 0; round < 2; ++round) {
    w->close();
    ASSERT_TRUE(until([&] { return !w->isVisible(); }));
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, TrayShell::noTrayTitle);
    EXPECT_EQ(told[0].second, TrayShell::noTrayText);
    // Started again: the same window, as it was.
    main->bringForward();
    ASSERT_TRUE(until([&] { return w->isVisible(); }));
    EXPECT_EQ(main->bridge().page(), "history");
  }
}

// An offer that arrives while the window is hidden marks the icon; showing
// the window (a click on the icon) shows the card and clears the mark.
TEST_F(PanesTest, TrayIconIsMarkedWhileAnOfferWaitsUnseen) {
  auto s = started("托盘收");
  s->settings().setReceiveMode(ReceiveMode::ask);
  // A direction control in the sender's name would turn the tool tip around.
  auto sender = started("托盘\u202E发");
  writeFile(home.root() / "out" / "托盘.txt", "等你收");
  auto* w = show(*s);
  TrayShell tray(*main, *s, {true, [](const std::string&, const std::string&) {}, [] {}});
  ASSERT_TRUE(tray.trayShown());
  EXPECT_FALSE(tray.marked());
  EXPECT_EQ(tray.toolTip(), "Tessora");
  w->close();
  ASSERT_TRUE(until([&] { return !w->isVisible(); }));

  sender->sendFiles(listed("r-tray", "托盘收", "127.0.0.1", s->settings().port()), {home.root() / "out" / "托盘.txt"});
  ASSERT_TRUE(until([&] { return tray.marked(); }));
  EXPECT_EQ(tray.toolTip(), "Tessora：托盘发 要发文件给你");
  // The badge is drawn: the marked icon differs from the plain one.
  QIcon plain(":/tessora/data/tessora.svg");
  EXPECT_NE(TrayShell::markedIcon(plain).pixmap(32).toImage(), plain.pixmap(32).toImage());

  tray.showMainWindow();
  ASSERT_TRUE(until([&] { return w->isVisible() && !tray.marked(); }));
  EXPECT_EQ(tray.toolTip(), "Tessora");
  EXPECT_NE(item("incomingCard"), nullptr);
  auto* overlay = item("incomingOverlay");
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(until([&] { return overlay->property("armed").toBool(); }));
  click("rejectButton");
  ASSERT_TRUE(until([&] { return !s->transfers().incoming(); }));
}

// Files from a file manager wait under a banner; they go out only with its
// 发送 button, to the conversation the user opened.
TEST_F(PanesTest, HandedOverFilesWaitUnderABannerForADevice) {
  auto receiver = started("横幅收");
  receiver->settings().setReceiveMode(ReceiveMode::autoAccept);
  auto s = started("横幅发");
  auto target = listed("r-banner", "横幅收", "127.0.0.1", receiver->settings().port());
  s->discovery().list().upsert(target);
  writeFile(home.root() / "交来" / "一.txt", "1");
  writeFile(home.root() / "交来" / "二.txt", "2");
  show(*s);
  EXPECT_EQ(findItem(main->window()->contentItem(), "sendFilesBanner"), nullptr);
  s->offerFiles({home.root() / "交来" / "一.txt", home.root() / "交来" / "二.txt"});
  settle();
  EXPECT_EQ(text("sendFilesText"), "选一台设备发送这 2 个文件");
  EXPECT_EQ(findItem(main->window()->contentItem(), "sendFilesButton"), nullptr);
  screenshot("handed-over.png");
  click("sendFilesCancel");
  EXPECT_TRUE(s->pendingFiles().empty());
  EXPECT_EQ(findItem(main->window()->contentItem(), "sendFilesBanner"), nullptr);

  s->offerFiles({home.root() / "交来" / "一.txt", home.root() / "交来" / "二.txt"});
  s->openChat(target);
  settle();
  EXPECT_EQ(text("sendFilesText"), "把这 2 个文件发给「横幅收」？");
  screenshot("handed-over-picked.png");
  EXPECT_TRUE(s->transfers().items().empty());
  click("sendFilesButton");
  ASSERT_TRUE(until([&] {
    auto in = receiver->settings().receiveFolder();
    return fs::exists(in / "一.txt") && fs::exists(in / "二.txt");
  }));
  EXPECT_TRUE(s->pendingFiles().empty());
}

// ---- the menu's commands ----

TEST_F(PanesTest, MenuCommandsOpenSettingsAndHelp) {
  auto s = make("菜单");
  s->followEngine();
  show(*s);
  QTest::keyClick(main->window(), Qt::Key_Comma, Qt::ControlModifier);
  settle();
  EXPECT_EQ(s->page(), MainPage::settings);
  EXPECT_EQ(s->dialog(), AppDialog::settings);
  EXPECT_NE(item("settingsPane"), nullptr);

  click("menuButton");
  ASSERT_NE(item("menuHelp"), nullptr);
  click("menuHelp");
  EXPECT_EQ(s->page(), MainPage::help);
  EXPECT_EQ(s->dialog(), AppDialog::help);
  EXPECT_NE(item("helpPane"), nullptr);
}

// ---- settings ----

TEST_F(PanesTest, SettingsControlsWriteTheSettings) {
  auto s = make("设置机", 41789);
  paneDesk.chooseFolder = [&](auto done) { done(home.root() / "新的接收箱"); };
  show(*s);
  click("nav-settings");
  ASSERT_NE(item("settingsPane"), nullptr);
  EXPECT_EQ(item("portField")->property("text").toString(), "41789");
  screenshot("settings.png");

  // Switches and choices, each written the moment it changes.
  struct Toggle {
    QString control;
    std::function<bool()> holds;
  };
  auto& set = s->settings();
  std::vector<Toggle> toggles{
      {"autoCopySwitch", [&] { return !set.autoCopyText(); }},
      {"launchSwitch", [&] { return set.launchAtLogin() && LaunchAtLogin().isEnabled(); }},
      {QString("receiveMode-") + rawValue(ReceiveMode::autoAccept), [&] { return set.receiveMode() == ReceiveMode::autoAccept; }},
      {QString("receiveMode-") + rawValue(ReceiveMode::fav), [&] { return set.receiveMode() == ReceiveMode::fav; }},
      {QString("discoverMode-") + rawValue(DiscoverMode::off), [&] { return set.discoverMode() == DiscoverMode::off; }},
      {"connectionsUp", [&] { return set.maxConnections() == 9; }},
  };
  for (auto& t : toggles) {
    EXPECT_FALSE(t.holds()) << t.control.toStdString();
    invoke(t.control);
    EXPECT_TRUE(t.holds()) << t.control.toStdString();
  }
  // The settings as stored, read by a second store of the same domain.
  SettingsStore reread(SettingsDomain::open("com.tessora.uitest-设置机"));
  EXPECT_FALSE(reread.autoCopyText());
  EXPECT_EQ(reread.receiveMode(), ReceiveMode::fav);
  EXPECT_EQ(reread.discoverMode(), DiscoverMode::off);
  EXPECT_EQ(reread.maxConnections(), 9);
  invoke("launchSwitch");
  EXPECT_FALSE(LaunchAtLogin().isEnabled());

  // The stepper stops at 16.
  set.setMaxConnections(15);
  settle();
  invoke("connectionsUp");
  EXPECT_EQ(set.maxConnections(), 16);
  EXPECT_FALSE(item("connectionsUp")->isEnabled());
  EXPECT_EQ(text("connectionsLabel"), "大文件走 16 路一起传");

  // Names and the secret PIN: typed, stored, the PIN shown as dots.
  retype("deviceNameField", "客厅电脑");
  EXPECT_EQ(set.deviceName(), "客厅电脑");
  // Secrets go to the keyring once an edit is finished, not key by key.
  retype("pinField", "4321");
  EXPECT_EQ(set.pin(), "");
  QTest::keyClick(main->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(set.pin(), "4321");
  auto* pin = item("pinField");
  EXPECT_NE(pin->property("displayText").toString(), "4321");
  EXPECT_FALSE(pin->property("displayText").toString().contains("4321"));
  auto* reveal = findItem(pin, "revealButton");
  ASSERT_NE(reveal, nullptr);
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier,
                    reveal->mapToScene(QPointF(reveal->width() / 2, reveal->height() / 2)).toPoint());
  settle();
  EXPECT_EQ(pin->property("displayText").toString(), "4321");
  retype("wifiPasswordField", "pw-123");
  EXPECT_EQ(set.storeWifiPassword(), "");
  click("wifiNameField");  // the focus leaves: the edit is finished
  EXPECT_EQ(set.storeWifiPassword(), "pw-123");
  EXPECT_NE(item("wifiPasswordField")->property("displayText").toString(), "pw-123");

  // The port follows the field key by key: every usable number on the way
  // counts at once (so "65536" leaves 6553), everything else is ignored.
  struct PortCase {
    QString typed;
    uint16_t port;
  };
  std::vector<PortCase> ports{{"80", 41789},    {"50000", 50000}, {"+50001", 50001}, {"5e4", 50001},
                              {" 50002", 50001}, {"1023", 50001},  {"-0", 50001},    {"65536", 6553},
                              {"1024", 1024}};
  for (auto& c : ports) {
    retype("portField", c.typed);
    EXPECT_EQ(set.port(), c.port) << c.typed.toStdString();
    // Whatever was not taken as typed is marked, so 6553 never passes silently for 65536.
    bool taken = QString::number(c.port) == c.typed || QString("+") + QString::number(c.port) == c.typed;
    EXPECT_EQ(item("portField")->property("invalid").toBool(), !taken) << c.typed.toStdString();
  }

  // The receive folder from the chooser.
  invoke("pickFolderButton");
  EXPECT_EQ(set.receiveFolder(), home.root() / "新的接收箱");
  EXPECT_EQ(text("receiveFolderText"), QString::fromStdString((home.root() / "新的接收箱").string()));
  screenshotWhole("settings-whole.png");

  // Leaving the pane with a secret still being typed keeps it.
  retype("pinField", "8765");
  EXPECT_EQ(set.pin(), "4321");
  click("nav-history");
  EXPECT_EQ(set.pin(), "8765");
}

// Every text the window shows now (texts and placeholders of visible items).
void shownTexts(QQuickItem* item, QStringList& out) {
  if (!item || !item->isVisible()) return;
  for (const char* property : {"text", "placeholderText", "title"}) {
    QVariant v = item->property(property);
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) out << v.toString();
  }
  for (auto* child : item->childItems()) shownTexts(child, out);
}

QStringList chineseIn(const QStringList& texts) {
  static const QRegularExpression cjk("[\\x{3000}-\\x{303f}\\x{3400}-\\x{4dbf}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]");
  QStringList found;
  for (auto& t : texts)
    if (cjk.match(t).hasMatch()) found << t;
  return found;
}

// The language choice is written to the settings and in force at once,
// whatever the locale says: "跟随系统" follows it (English here), "中文" and
// "English" outweigh it. In English no Chinese character shows on the pane.
TEST_F(PanesTest, LanguageChoiceOutweighsTheLocaleAndAppliesAtOnce) {
  struct Restore {
    ~Restore() {
      unsetenv("LANGUAGE");
      setLanguage(Language::zh);
    }
  } restore;
  setenv("LANGUAGE", "en_US", 1);
  auto s = make("Study", 41789);
  show(*s);
  click("nav-settings");
  ASSERT_NE(item("settingsPane"), nullptr);
  struct Step {
    QString radio;
    LanguageChoice stored;
    bool english;
  };
  for (auto& step : std::vector<Step>{{"language-zh", LanguageChoice::zh, false},
                                      {"language-system", LanguageChoice::system, true},
                                      {"language-zh", LanguageChoice::zh, false},
                                      {"language-en", LanguageChoice::en, true}}) {
    SCOPED_TRACE(step.radio.toStdString());
    scrollTo(step.radio);
    click(step.radio);
    settle();
    EXPECT_EQ(s->settings().language(), step.stored);
    EXPECT_EQ(language(), step.english ? Language::en : Language::zh);
    QStringList texts;
    shownTexts(main->window()->contentItem(), texts);
    auto chinese = chineseIn(texts);
    if (step.english) {
      EXPECT_TRUE(chinese.isEmpty()) << chinese.join(" | ").toStdString();
      for (auto want : {"Settings", "Ask me every time", "Follow the system", "Nearby"})
        EXPECT_TRUE(texts.contains(want)) << want;
      EXPECT_EQ(trayMenu(nullptr).front().text, "Open Tessora");
    } else {
      for (auto want : {"设置", "每次都问我", "跟随系统", "附近的人"}) EXPECT_TRUE(texts.contains(want)) << want;
      EXPECT_EQ(trayMenu(nullptr).front().text, "打开Tessora");
    }
  }
  SettingsStore reread(SettingsDomain::open("com.tessora.uitest-Study"));
  EXPECT_EQ(reread.language(), LanguageChoice::en);
  screenshot("settings-english.png");
}

TEST_F(PanesTest, SettingsFillWifiReadsOnceAndKeepsATypedName) {
  auto s = make("读网机");
  std::function<std::optional<std::string>()> read;
  paneDesk.readWifiName = [&read] { return read(); };
  show(*s);
  click("nav-settings");
  std::atomic<int> reads{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  read = [&reads, released]() -> std::optional<std::string> {
    ++reads;
    released.wait();
    return "读到的网";
  };
  invoke("fillWifiButton");
  invoke("fillWifiButton");
  ASSERT_TRUE(until([&] { return reads.load() == 1; }));
  // Typed while the reading runs: the typed name stays.
  s->settings().setStoreWifiName("自己打的");
  release.set_value();
  ASSERT_TRUE(until([&] { return text("wifiHint") != ""; }));
  settle();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(s->settings().storeWifiName(), "自己打的");
  // Once the answer is in, another press reads again.
  read = [&reads]() -> std::optional<std::string> {
    ++reads;
    return "读到的网";
  };
  invoke("fillWifiButton");
  ASSERT_TRUE(until([&] { return s->settings().storeWifiName() == "读到的网"; }));
  EXPECT_EQ(reads.load(), 2);
}

TEST_F(PanesTest, SettingsFillWifiTellsWhatItRead) {
  auto s = make("填网机");
  std::optional<std::string> reading;
  paneDesk.readWifiName = [&reading] { return reading; };
  show(*s);
  click("nav-settings");
  // Green when a name was read, red when not.
  const QColor read = QColor::fromRgbF(0.22, 0.47, 0.40), unread = QColor::fromRgbF(0.75, 0.32, 0.18);
  struct Case {
    std::optional<std::string> read;
    QString hint;
    std::string stored;
    QColor color;
  };
  std::vector<Case> cases{
      {std::nullopt, "没读到当前网络名称：Wi-Fi 名称从 NetworkManager 读取，请确认这台电脑已用 Wi-Fi 连上网络，或者自己填。", "",
       unread},
      {"打印店5G", "已填入「打印店5G」。密码还要自己填。", "打印店5G", read},
  };
  for (auto& c : cases) {
    reading = c.read;
    invoke("fillWifiButton");
    ASSERT_TRUE(until([&] { return text("wifiHint") == c.hint; })) << text("wifiHint").toStdString();
    EXPECT_EQ(s->settings().storeWifiName(), c.stored);
    EXPECT_EQ(item("wifiHint")->property("color").value<QColor>().rgb(), c.color.rgb()) << c.hint.toStdString();
  }
  EXPECT_EQ(item("wifiNameField")->property("text").toString(), "打印店5G");
}

TEST_F(PanesTest, SaveStartsTheServicesOnTheTypedPort) {
  auto s = make("保存机", freePortTriple());
  show(*s);
  click("nav-settings");
  uint16_t next = freePortTriple();
  retype("portField", QString::number(next));
  EXPECT_EQ(s->settings().port(), next);
  invoke("saveButton");
  EXPECT_EQ(s->page(), MainPage::welcome);
  EXPECT_FALSE(s->dialog().has_value());
  ASSERT_TRUE(until([&] { return s->discovery().isListening() && s->http().isListening(); }));
  EXPECT_FALSE(bindable(SOCK_STREAM, next));
}

TEST_F(PanesTest, SavingTheSamePortKeepsTheServicesListening) {
  auto s = started("同端口");
  auto port = s->settings().port();
  show(*s);
  for (int i = 0; i < 2; ++i) {
    click("nav-settings");
    invoke("saveButton");
    settle();
    EXPECT_TRUE(s->discovery().isListening()) << i;
    EXPECT_TRUE(s->http().isListening()) << i;
    EXPECT_EQ(s->discovery().statusText().find("无法监听"), std::string::npos) << i;
  }
  EXPECT_FALSE(bindable(SOCK_STREAM, port));
  EXPECT_FALSE(bindable(SOCK_STREAM, uint16_t(port - 1)));
}

// ---- phone ----

TEST_F(PanesTest, PhonePaneShowsTheCodeOfThePhoneAddress) {
  auto s = make("手机码", 41789);
  show(*s);
  click("nav-phone");
  ASSERT_NE(item("phonePane"), nullptr);
  auto url = QString::fromStdString(s->phoneURL());
  EXPECT_EQ(text("phoneURL"), url);
  auto* image = item("qrImage");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->property("source").toUrl(), QUrl("image://qr/" + QString::fromLatin1(QUrl::toPercentEncoding(url))));
  // The code drawn is the one of the address: its modules at ten pixels each.
  ASSERT_TRUE(until([&] { return image->property("status").toInt() == 1; }));  // Image.Ready
  auto qr = makeTextQr(url.toStdString());
  EXPECT_EQ(image->property("implicitWidth").toInt(), qr.size * 10);
  EXPECT_EQ(text("phoneStatus"), "等手机扫码…");
  screenshot("phone.png");

  invoke("copyURLButton");
  EXPECT_EQ(desk.text(), url.toStdString());
  // The button says it was copied, then goes back.
  EXPECT_EQ(text("copyURLButton"), "已复制");
  ASSERT_TRUE(until([&] { return text("copyURLButton") == "复制网址"; }, 5s));
  // A new address: the pane and its code follow, the old key is gone.
  auto key = s->http().phoneLinkKey();
  EXPECT_NE(url.indexOf(QString::fromStdString("/?k=" + key)), -1) << url.toStdString();
  invoke("renewLinkButton");
  settle();
  auto renewed = QString::fromStdString(s->phoneURL());
  EXPECT_NE(renewed, url);
  EXPECT_EQ(renewed.indexOf(QString::fromStdString(key)), -1);
  EXPECT_EQ(text("phoneURL"), renewed);
  EXPECT_EQ(image->property("source").toUrl(), QUrl("image://qr/" + QString::fromLatin1(QUrl::toPercentEncoding(renewed))));
  s->notePhoneOnline("192.168.1.88");
  settle();
  EXPECT_FALSE(s->waitingForPhone());
  EXPECT_TRUE(main->panes().phoneLive());
}

// ---- store code ----

// Viewing the pane lights nothing and asks the router nothing; its button
// does, and leaving the pane keeps the lit code.
TEST_F(PanesTest, StorePaneLightsACodeOnlyOnItsButton) {
  std::atomic<int> routerAsked{0};
  auto s = started("看码机", [&](AppStateConfig& c) {
    c.booth.mayProbeRouter = true;
    c.booth.openHTTP = [&](uint16_t, const std::vector<std::string>&) -> std::optional<std::string> {
      ++routerAsked;
      return std::nullopt;
    };
    c.booth.closeLast = [] {};
  });
  show(*s);
  click("nav-store");
  ASSERT_NE(item("storePane"), nullptr);
  settle();
  EXPECT_FALSE(s->store().session());
  EXPECT_FALSE(s->store().opening());
  EXPECT_FALSE(s->store().probing());
  EXPECT_EQ(routerAsked.load(), 0);
  ASSERT_NE(item("openStoreButton"), nullptr);
  EXPECT_EQ(text("openStoreButton"), "亮码开始收文件");
  // Away and back: still nothing.
  click("nav-settings");
  click("nav-store");
  settle();
  EXPECT_FALSE(s->store().session());
  EXPECT_EQ(routerAsked.load(), 0);

  click("openStoreButton");
  ASSERT_TRUE(until([&] { return s->store().session().has_value() && !s->store().probing(); }));
  EXPECT_EQ(routerAsked.load(), 1);
  auto lit = s->store().session()->id;
  click("nav-settings");
  settle();
  ASSERT_TRUE(s->store().session());
  EXPECT_EQ(s->store().session()->id, lit);
  click("nav-store");
  ASSERT_TRUE(s->store().session());
  EXPECT_EQ(s->store().session()->id, lit);
  EXPECT_EQ(text("sessionPin"), QString::fromStdString("口令 " + s->store().session()->pin + "  ·  两小时后作废"));
  invoke("endButton");
}

TEST_F(PanesTest, StorePaneShowsTheLitCodeAndItsPin) {
  auto s = started("门店机");
  show(*s);
  click("nav-store");
  click("openStoreButton");
  ASSERT_TRUE(until([&] { return s->store().session().has_value(); }));
  auto session = *s->store().session();
  settle();
  EXPECT_EQ(text("sessionPin"), QString::fromStdString("口令 " + session.pin + "  ·  两小时后作废"));
  EXPECT_EQ(text("sessionURL"), QString::fromStdString(session.url));
  EXPECT_EQ(findItem(main->window()->contentItem(), "joinCard"), nullptr);
  auto* card = item("sessionCard");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(findItem(card, "qrCardTitle")->property("text").toString(), "门店码");
  EXPECT_EQ(findItem(card, "qrCardCaption")->property("text").toString(), "扫了把文件发到这台电脑");
  EXPECT_NE(item("fillWifiButton"), nullptr);
  screenshot("store.png");

  // A Wi-Fi name adds the join code before the store code.
  s->settings().setStoreWifiName("打印店");
  s->settings().setStoreWifiPassword("pw 1");
  settle();
  ASSERT_NE(item("joinCard"), nullptr);
  EXPECT_EQ(findItem(item("joinCard"), "qrCardTitle")->property("text").toString(), "1. 连网码");
  EXPECT_EQ(findItem(item("joinCard"), "qrCardCaption")->property("text").toString(), "店里网：打印店");
  EXPECT_EQ(findItem(card, "qrCardTitle")->property("text").toString(), "2. 传文件码");
  EXPECT_EQ(findItem(main->window()->contentItem(), "noJoinCode"), nullptr);
  // The join code holds the password: its image goes by an opaque id.
  auto* joinImage = findItem(item("joinCard"), "qrImage");
  ASSERT_NE(joinImage, nullptr);
  auto joinSource = joinImage->property("source").toUrl().toString();
  EXPECT_TRUE(joinSource.startsWith("image://qr/id/")) << joinSource.toStdString();
  EXPECT_FALSE(joinSource.contains("pw")) << joinSource.toStdString();
  ASSERT_TRUE(until([&] { return joinImage->property("status").toInt() == 1; }));  // Image.Ready
  EXPECT_EQ(joinImage->property("implicitWidth").toInt(), makeTextQr(main->panes().joinCode().toStdString()).size * 10);

  // Twelve files: the count and the last eight, newest first.
  for (int i = 1; i <= 12; ++i) {
    auto f = home.root() / "booth" / ("文件" + std::to_string(i) + ".pdf");
    writeFile(f, "x");
    s->store().noteIncoming(f);
  }
  settle();
  EXPECT_EQ(text("sessionFileCount"), "这次收到 12 个文件");
  QStringList expected;
  for (int i = 12; i >= 5; --i) expected << QString("文件%1.pdf").arg(i);
  EXPECT_EQ(main->panes().sessionFileNames(), expected);
  EXPECT_EQ(item("sessionFileNames")->property("count").toInt(), 8);
  screenshotWhole("store-join.png");

  // A new code, then the end; the pane does not light another by itself.
  invoke("renewButton");
  ASSERT_TRUE(s->store().session());
  EXPECT_NE(s->store().session()->id, session.id);
  invoke("endButton");
  EXPECT_FALSE(s->store().session());
  ASSERT_NE(item("openStoreButton"), nullptr);
  settle();
  EXPECT_FALSE(s->store().session());
  screenshot("store-closed.png");
  invoke("openStoreButton");
  EXPECT_TRUE(s->store().session());
  // Lit again from the pane: its code card shows again.
  settle();
  ASSERT_NE(item("sessionCard"), nullptr);
  EXPECT_EQ(text("sessionURL"), QString::fromStdString(s->store().session()->url));
}

// Guessing replaced the code: the pane shows the new one with a line saying why.
TEST_F(PanesTest, StorePaneSaysGuessingRenewedTheCode) {
  auto s = started("乱试机");
  show(*s);
  click("nav-store");
  click("openStoreButton");
  ASSERT_TRUE(until([&] { return s->store().session().has_value() && !s->store().probing(); }));
  auto old = *s->store().session();
  std::string wrong = old.pin == "1111" ? "2222" : "1111";
  for (int i = 0; i < 50; ++i) s->hub().info(old.id, wrong, "203.0.113." + std::to_string(i));
  ASSERT_TRUE(until([&] { return s->store().session() && s->store().session()->id != old.id; }));
  settle();
  EXPECT_EQ(text("storeNotice"), "有人在乱试码，已换新码");
  EXPECT_EQ(text("sessionURL"), QString::fromStdString(s->store().session()->url));
  EXPECT_EQ(text("sessionPin"), QString::fromStdString("口令 " + s->store().session()->pin + "  ·  两小时后作废"));
  screenshot("store-renewed.png");
  // A new code from the pane is no guessing: the line goes.
  invoke("renewButton");
  settle();
  EXPECT_EQ(findItem(main->window()->contentItem(), "storeNotice"), nullptr);
}

TEST_F(PanesTest, StorePaneAtARelayOpensOneCode) {
  auto relay = loopbackRelay(*net);
  auto s = started("中转门店");
  s->settings().setStoreRelayURL(relayURL(*relay));
  show(*s);
  // The button opens the code; the pane stays while the relay is still asked.
  click("nav-store");
  click("openStoreButton");
  if (s->store().opening()) {
    auto* open = findItem(main->window()->contentItem(), "openStoreButton");
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(open->isEnabled());
  }
  ASSERT_TRUE(until([&] { return s->store().session().has_value(); }));
  EXPECT_FALSE(s->store().opening());
  // Ended: the relay keeps no code of this computer.
  invoke("endButton");
  s->store().waitForFarewells(std::chrono::seconds(5));
  EXPECT_TRUE(until([&] { return relay->sessionCount() == 0; }));
  relay->stop();
}

// ---- add address ----

TEST_F(PanesTest, AddAddressSubmitsTheTypedComputer) {
  auto s = make("加地址");
  show(*s);
  click("nav-addIP");
  ASSERT_NE(item("addIPPane"), nullptr);
  for (std::string blank : {"", "   ", " \t "}) {
    s->setManualHost(blank);
    settle();
    EXPECT_FALSE(item("addButton")->isEnabled()) << "[" << blank << "]";
  }
  retype("hostField", "127.0.0.1");
  retype("portField", "41800");
  EXPECT_TRUE(item("addButton")->isEnabled());
  screenshot("addip.png");
  click("addButton");
  auto& peers = s->discovery().peers();
  auto it = std::find_if(peers.begin(), peers.end(), [](auto& p) { return p.host == "127.0.0.1"; });
  ASSERT_NE(it, peers.end());
  EXPECT_EQ(it->port, 41800);
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, it->id);
  EXPECT_TRUE(s->manualHost().empty());
}

// ---- history ----

TEST_F(PanesTest, ClearingAHistoryThatCannotBeWrittenSaysSo) {
  // A folder with something in it where the file goes: no write can replace it.
  fs::create_directories(home.root() / "写不进" / "history.json" / "blocker");
  auto s = make("写不进");
  s->history().add({"h1", "报价单.xlsx", "办公室电脑", "", "", 1'700'000'000, "recv"});
  show(*s);
  click("nav-history");
  ASSERT_NE(item("clearHistoryButton"), nullptr);
  EXPECT_EQ(item("clearHistoryFailed"), nullptr);
  click("clearHistoryButton");
  click("confirmClearButton");
  EXPECT_NE(item("clearHistoryFailed"), nullptr);
}

TEST_F(PanesTest, HistoryListsItsRowsAndClearEmptiesIt) {
  auto s = make("记录机");
  auto in = s->settings().receiveFolder();
  writeFile(in / "报价单.xlsx", "x");
  auto& h = s->history();
  h.add({"h1", "报价单.xlsx", "办公室电脑", (in / "报价单.xlsx").string(), "", 1'700'000'000, "recv"});
  h.add({"h2", "一段文字", "客厅的电脑", "", "你好", 1'700'000'100, "recv"});
  h.add({"h3", "旅行照片（共 12 个文件）", "手机网页", (in / "报价单.xlsx").string(), "", 1'700'000'200, "send"});
  h.add({"h4", "<b>x</b><br>y", "<b>x</b><br>y", "", "", 1'700'000'300, "recv"});
  show(*s);
  click("nav-history");
  ASSERT_NE(item("historyPane"), nullptr);
  ASSERT_NE(item("clearHistoryButton"), nullptr);
  EXPECT_EQ(main->panes().historyModel().count(), 4);
  // Markup in a title or a name is shown as typed, on one line.
  auto* marked = item("historyRow-h4");
  ASSERT_NE(marked, nullptr);
  for (QString name : {"historyTitle", "historyPeer"}) {
    auto* t = findItem(marked, name);
    ASSERT_NE(t, nullptr) << name.toStdString();
    EXPECT_TRUE(t->property("text").toString().startsWith("<b>x</b><br>y")) << name.toStdString();
    EXPECT_EQ(t->property("lineCount").toInt(), 1) << name.toStdString();
  }
  struct Row {
    QString id, badge;
    bool buttons;
  };
  // Dates in Chinese, whatever the system's locale; the year when it is not this one.
  auto peerLine = findItem(item("historyRow-h1"), "historyPeer")->property("text").toString();
  EXPECT_TRUE(peerLine.startsWith("办公室电脑  ·  2023年11月1")) << peerLine.toStdString();
  EXPECT_FALSE(peerLine.contains(QRegularExpression("[A-Za-z]"))) << peerLine.toStdString();
  for (auto& r : std::vector<Row>{{"h1", "收到", true}, {"h2", "收到", false}, {"h3", "发出", true}}) {
    auto* row = item("historyRow-" + r.id);
    ASSERT_NE(row, nullptr) << r.id.toStdString();
    EXPECT_EQ(findItem(row, "historyBadge")->property("text").toString(), r.badge);
    EXPECT_EQ(findItem(row, "historyOpen") != nullptr, r.buttons) << r.id.toStdString();
    EXPECT_EQ(findItem(row, "historyReveal") != nullptr, r.buttons) << r.id.toStdString();
  }
  screenshot("history.png");
  auto* open = findItem(item("historyRow-h1"), "historyOpen");
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier,
                    open->mapToScene(QPointF(open->width() / 2, open->height() / 2)).toPoint());
  settle();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], fileUrl(in / "报价单.xlsx"));

  // Asked first: cancelling (the button, Escape, a click beside the card) keeps everything.
  auto file = home.root() / "记录机" / "history.json";
  click("clearHistoryButton");
  ASSERT_NE(item("confirmClear"), nullptr);
  EXPECT_TRUE(item("confirmClearText")->property("text").toString().contains("这 4 条记录"));
  EXPECT_TRUE(item("cancelClearButton")->hasActiveFocus());
  screenshot("history-confirm.png");
  click("cancelClearButton");
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "confirmClear") == nullptr; }));
  click("clearHistoryButton");
  ASSERT_NE(item("confirmClear"), nullptr);
  QTest::keyClick(main->window(), Qt::Key_Escape);
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "confirmClear") == nullptr; }));
  click("clearHistoryButton");
  ASSERT_NE(item("confirmClear"), nullptr);
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "confirmClear") == nullptr; }));
  EXPECT_EQ(h.items().size(), 4u);
  EXPECT_EQ(HistoryStore(file).items().size(), 4u);
  EXPECT_NE(item("historyRow-h1"), nullptr);

  click("clearHistoryButton");
  click("confirmClearButton");
  EXPECT_TRUE(h.items().empty());
  EXPECT_TRUE(HistoryStore(file).items().empty());
  EXPECT_NE(item("emptyHistory"), nullptr);
  EXPECT_EQ(findItem(main->window()->contentItem(), "clearHistoryButton"), nullptr);
  screenshot("history-empty.png");
}

TEST_F(PanesTest, SentTextsAreInTheHistory) {
  auto receiver = started("记字收");
  auto s = started("记字发");
  s->discovery().list().upsert(listed("r-h", "记字收", "127.0.0.1", receiver->settings().port()));
  s->ensurePhonePeer("192.168.1.88");
  show(*s);
  auto file = home.root() / "记字发" / "history.json";

  // To a computer: recorded once it got there.
  click("device-r-h");
  click("composer");
  type("发票抬头在这里");
  QTest::keyClick(main->window(), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return !s->history().items().empty(); }));
  // The receiver keeps it on its own time: a text has no answer to wait for.
  ASSERT_TRUE(until([&] { return !receiver->messages().empty(); }));
  ASSERT_EQ(receiver->messages().size(), 1u);
  // A long one is kept shortened, as received texts are.
  std::string longText(TransferCenter::historyTextLimit + 500, 'x');
  s->setTextDraft(longText);
  s->sendComposer();
  ASSERT_TRUE(until([&] { return s->history().items().size() == 2; }));
  // To the phones' page: recorded at once, under the phone's name.
  click("device-phone-web");
  click("composer");
  type("取件码 4321");
  QTest::keyClick(main->window(), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return s->history().items().size() == 3; }));

  auto kept = HistoryStore(file).items();
  ASSERT_EQ(kept.size(), 3u);
  struct Want {
    std::string title, peerName;
  };
  std::vector<Want> want{{"取件码 4321", AppState::phoneName}, {"", "记字收"}, {"发票抬头在这里", "记字收"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kept[i].kind, "send") << i;
    EXPECT_EQ(kept[i].peerName, want[i].peerName) << i;
    EXPECT_TRUE(kept[i].path.empty()) << i;
    if (!want[i].title.empty()) {
      EXPECT_EQ(kept[i].title, want[i].title) << i;
      EXPECT_EQ(kept[i].text, want[i].title) << i;
    }
  }
  EXPECT_LE(kept[1].text.size(), TransferCenter::historyTextLimit + 3);
  EXPECT_EQ(kept[1].text.substr(0, 100), longText.substr(0, 100));
  // The receiver's history has the text once, as received.
  ASSERT_TRUE(until([&] { return receiver->history().items().size() == 2; }));
  for (auto& h : receiver->history().items()) EXPECT_EQ(h.kind, "recv");

  // The pane shows them as sent, without buttons for files.
  click("nav-history");
  auto* row = item("historyRow-" + QString::fromStdString(kept[2].id));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(findItem(row, "historyBadge")->property("text").toString(), "发出");
  EXPECT_EQ(findItem(row, "historyTitle")->property("text").toString(), "发票抬头在这里");
  EXPECT_EQ(findItem(row, "historyOpen"), nullptr);
}

// ---- help ----

TEST_F(PanesTest, HelpShowsSixCardsWithNothingCutOff) {
  auto s = make("帮助机");
  s->discovery().list().setLocalIPs({"10.20.30.40", "192.168.7.7"});
  show(*s);
  click("nav-help");
  ASSERT_NE(item("helpPane"), nullptr);
  QStringList titles;
  for (int i = 0; i < 6; ++i) {
    auto* card = item(QString("helpCard-%1").arg(i));
    ASSERT_NE(card, nullptr);
    titles << card->property("title").toString();
  }
  EXPECT_EQ(titles, (QStringList{"电脑和电脑", "手机和电脑", "门店码", "手机和手机", "常用技巧", "在 Linux 上"}));
  // What the help says depends on this computer: its address and its receive folder.
  QStringList shown;
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* it) {
    if (it->isVisible() && it->property("text").isValid()) shown << it->property("text").toString();
    for (auto* c : it->childItems()) collect(c);
  };
  collect(item("helpPane"));
  auto all = shown.join("\n");
  EXPECT_TRUE(all.contains("填这台电脑的地址 10.20.30.40")) << all.toStdString();
  EXPECT_FALSE(all.contains("192.168 开头"));
  EXPECT_TRUE(all.contains(QString::fromStdString(s->settings().receiveFolder().string())));
  for (auto words : {"tessora send", "tessora peers", "tessora receive", "系统托盘", "没有托盘", "退出Tessora"})
    EXPECT_TRUE(all.contains(QString::fromUtf8(words))) << words;
  std::function<void(QQuickItem*)> uncut = [&](QQuickItem* it) {
    if (it->property("truncated").isValid()) {
      EXPECT_FALSE(it->property("truncated").toBool()) << it->property("text").toString().toStdString();
    }
    for (auto* c : it->childItems()) uncut(c);
  };
  uncut(item("helpPane"));
  screenshot("help.png");
  screenshotWhole("help-whole.png");
}

// Every page at the window's first size and at its smallest: screenshots to
// look at, and no text pushed out of the window sideways.
TEST_F(PanesTest, EveryPageFitsTheFirstAndTheSmallestWindow) {
  auto s = started("看图机");
  for (int i = 1; i <= 3; ++i)
    s->discovery().list().upsert(listed("pc-" + std::to_string(i), "电脑" + std::to_string(i), "192.168.1." + std::to_string(i + 10), 41789));
  s->notePhoneOnline("192.168.1.88");
  s->history().add({"h1", "报价单.xlsx", "电脑1", "", "", 1'700'000'000, "recv"});
  s->history().add({"h2", "明天十点开会", "电脑2", "", "明天十点开会", 1'700'000'100, "send"});
  show(*s);
  s->openChat(s->discovery().peers()[0]);
  s->rememberIncomingText({"t-1", "电脑1", "你好，文件收到了吗？"});
  settle();
  std::vector<std::pair<std::string, QString>> pages{{"welcome", ""},        {"chat", "device-pc-1"},
                                                     {"settings", "nav-settings"}, {"phone", "nav-phone"},
                                                     {"store", "nav-store"},    {"addip", "nav-addIP"},
                                                     {"history", "nav-history"}, {"help", "nav-help"}};
  for (auto [w, h] : {std::pair{860, 560}, std::pair{720, 500}}) {
    main->window()->resize(w, h);
    settle();
    for (auto& [page, nav] : pages) {
      if (page == "welcome") {
        s->setPage(MainPage::welcome);
        settle();
      } else {
        click(nav);
      }
      // Nothing drawn beyond the window or beyond the box (card, row, column) that holds it.
      auto fits = [&](const std::string& shot) {
        int height = main->window()->height();
        QRectF window(0, 0, w, height);
        std::function<void(QQuickItem*)> inside = [&](QQuickItem* it) {
          if (!it->isVisible()) return;
          auto t = it->property("text");
          auto* box = it->parentItem();
          if (t.isValid() && !t.toString().isEmpty() && it->width() > 0 && box && box->width() > 0) {
            // A text may draw beyond its item: its content counts.
            double drawn = std::max(it->width(), it->property("contentWidth").toDouble());
            int align = it->property("horizontalAlignment").toInt();
            double left = align == Qt::AlignHCenter ? (it->width() - drawn) / 2
                          : align == Qt::AlignRight ? it->width() - drawn : 0;
            QRectF r = it->mapRectToScene(QRectF(left, 0, drawn, it->height()));
            QRectF room = box->mapRectToScene(QRectF(0, 0, box->width(), box->height())) & window;
            if (r.intersects(window))
              EXPECT_TRUE(r.left() >= room.left() - 1 && r.right() <= room.right() + 1)
                  << shot << ": " << t.toString().toStdString() << " at " << r.left() << "…" << r.right() << " in "
                  << room.left() << "…" << room.right();
          }
          for (auto* c : it->childItems()) inside(c);
        };
        inside(main->window()->contentItem());
        screenshot(shot);
      };
      std::string tag = "page-" + page + "-" + std::to_string(w) + "x" + std::to_string(h);
      fits(tag + ".png");
      // A pane's whole length, at this width.
      if (auto* scroll = findItem(main->window()->contentItem(), "paneScroll")) {
        main->window()->resize(w, std::max(h, int(scroll->property("contentHeight").toDouble()) + 4));
        settle();
        fits(tag + "-whole.png");
        main->window()->resize(w, h);
        settle();
      }
    }
  }
}

// Every view as compiled into the program: no other system's parts, no
// sentence with the program's name for a verb.
TEST_F(PanesTest, ViewsSpeakOfThisDesktopOnly) {
  auto s = make("用词机");
  show(*s);
  int files = 0;
  QDirIterator views(":/tessora/qml", {"*.qml"}, QDir::Files);
  while (views.hasNext()) {
    QFile f(views.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    auto source = QString::fromUtf8(f.readAll());
    ++files;
    for (auto word : {"Mac", "Windows", "macOS", "菜单栏", "程序坞", "定位服务", "隐私与安全性", "访达", "192.168 开头",
                      "手机Tessora", "IP Tessora", "电脑Tessora", "不能Tessora", "发现包"})
      EXPECT_FALSE(source.contains(QString::fromUtf8(word))) << f.fileName().toStdString() << ": " << word;
  }
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace tessora::testing
