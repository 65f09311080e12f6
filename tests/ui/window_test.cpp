// The main window over a real application state: the views load and draw,
// clicks, keys and drops change the state as they should, and sends reach a
// second state on loopback. Screenshots go to tests/ui-output/.
#include "tests/ui/window_fixture.h"

namespace tessora::testing {
namespace {

// With no peers, the hint and the welcome pane stand in for the list. The second half then sets
// the addresses and the port by hand, so the wording of the tip does not depend on the network of
// the machine that runs the test.
TEST_F(WindowTest, EmptyListShowsTheHintAndNoRows) {
  auto s = make("空列表");
  show(*s);
  EXPECT_NE(item("emptyDevices"), nullptr);
  EXPECT_EQ(findItem(main->window()->contentItem(), "deviceList"), nullptr);  // hidden
  EXPECT_NE(item("welcomePane"), nullptr);
  EXPECT_EQ(text("deviceName"), "空列表");
  // The real addresses differ from machine to machine, so the expected line comes from the same
  // helper and the live state. This checks that the window shows the line, not how the line is
  // worded.
  EXPECT_EQ(text("addressLine"), QString::fromStdString(addressLine(s->discovery().localIPs(), s->settings().port())));
  // The tip names the address this computer has, whatever the network.
  s->discovery().list().setLocalIPs({"10.0.3.15", "192.168.1.8"});
  // Two addresses are listed, and the tip must name the first one, 10.0.3.15. The port has to be
  // the one set here, 41800, which shows that the tip follows the setting.
  s->settings().setPort(41800);
  settle();
  EXPECT_EQ(text("networkTip"), "两台电脑连同一 Wi-Fi 就能互相找到。找不到对方时，在对方电脑上点「添加 IP」，"
                                "填这台电脑的地址 10.0.3.15，端口填 41800。不要填 VPN 的地址。");
  // An empty address list is the other branch of the tip: with no address to name, it has to say
  // that there is no LAN address yet.
  s->discovery().list().setLocalIPs({});
  s->settings().setPort(41801);
  settle();
  EXPECT_TRUE(text("networkTip").contains("还没有局域网地址")) << text("networkTip").toStdString();
}

// Every visible text under `root`.
QStringList visibleTexts(QQuickItem* root) {
  // Walks depth first, with an item's own text ahead of its children's. A null or invisible item
  // returns an empty list at once, so nothing below it is collected, while a visible item without
  // a "text" property is passed through to its children.
  QStringList out;
  if (!root || !root->isVisible()) return out;
  if (root->property("text").isValid()) out << root->property("text").toString();
  for (auto* c : root->childItems()) out << visibleTexts(c);
  return out;
}

// Eight devices are more than the rows demanded at either window size, so the test can measure how
// many the list shows whole while the entries around it stay reachable.
TEST_F(WindowTest, SidebarGivesTheDevicesTheRoom) {
  auto s = started("八台机");
  for (int i = 1; i <= 8; ++i)
    s->discovery().list().upsert(listed("pc-" + std::to_string(i), "电脑" + std::to_string(i), "192.168.1." + std::to_string(i + 10), 41789));
  show(*s);
  // No counters that move: the sidebar says nothing of packets heard.
  ASSERT_TRUE(until([&] { return s->discovery().statusText().find("台设备") != std::string::npos; }));
  // The wait above makes sure that the state already has a status text with a device count.
  // Without it the checks for absent words could pass just because there was nothing to show yet.
  auto texts = visibleTexts(item("sidebar")).join("\n");
  EXPECT_FALSE(texts.contains("发现包")) << texts.toStdString();
  EXPECT_FALSE(texts.contains("台设备")) << texts.toStdString();
  EXPECT_EQ(findItem(main->window()->contentItem(), "sidebarNotice"), nullptr);

  // The row count is a lower bound on the devices shown whole at that window size: five at 860×560
  // and four at 720×500. More is fine.
  struct Size {
    int width, height, rows;
    std::string shot;
  };
  for (auto& size : std::vector<Size>{{860, 560, 5, "sidebar-default.png"}, {720, 500, 4, "sidebar-minimum.png"}}) {
    main->window()->resize(size.width, size.height);
    settle();
    auto* list = item("deviceList");
    ASSERT_NE(list, nullptr);
    // The list and its rows are both mapped to scene coordinates, because a row's own position is
    // relative to its parent and can't be compared directly with the list's frame.
    QRectF room = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    int whole = 0;
    for (int i = 1; i <= 8; ++i) {
      auto* row = findItem(list, QString("device-pc-%1").arg(i));
      // A row that can't be found counts as not shown and is no failure by itself; the total below
      // decides.
      if (!row) continue;
      QRectF r = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
      // The whole row must lie inside the list's frame, so one cut off at the edge adds 0.
      whole += room.contains(r) ? 1 : 0;
    }
    EXPECT_GE(whole, size.rows) << size.width << "×" << size.height;
    // Every page and the receive folder stay in reach.
    QRectF window(0, 0, size.width, size.height);
    for (auto nav : {"nav-settings", "nav-phone", "nav-store", "nav-addIP", "nav-history", "nav-help", "nav-receiveFolder"}) {
      auto* it = item(nav);
      ASSERT_NE(it, nullptr) << nav;
      QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
      EXPECT_TRUE(window.contains(r)) << nav << " at " << size.width << "×" << size.height;
      // Being inside the window is not enough: an entry that overlapped the list would compete
      // with the device rows for the same place.
      EXPECT_FALSE(r.intersects(room)) << nav;
    }
    screenshot(size.shot);
  }

  // What keeps others away is said, on one line.
  s->settings().setDiscoverMode(DiscoverMode::off);
  settle();
  ASSERT_NE(item("sidebarNotice"), nullptr);
  EXPECT_EQ(text("sidebarNotice"), "已关闭发现，别人找不到这台电脑");
  // The window still has the last size of the loop, 720×500, so the single line is checked at the
  // narrower of the two widths.
  EXPECT_EQ(item("sidebarNotice")->property("lineCount").toInt(), 1);
}

// Tab walks every control of the sidebar and of a pane, and each shows it has the keyboard.
TEST_F(WindowTest, KeyboardFocusIsAlwaysVisible) {
  auto s = make("键盘机");
  s->discovery().list().upsert(listed("pc-k1", "电脑一", "192.168.1.31", 41789));
  s->discovery().list().upsert(listed("pc-k2", "电脑二", "192.168.1.32", 41789));
  show(*s);
  // Presses Tab the given number of times from wherever the focus is, and returns the object names
  // in the order they were reached. A name can come up twice if the focus wraps round. The settle
  // after each press lets the focus and its bindings catch up before they are read.
  auto walk = [&](int presses) {
    QStringList seen;
    for (int i = 0; i < presses; ++i) {
      QTest::keyClick(main->window(), Qt::Key_Tab);
      settle();
      auto* focused = main->window()->activeFocusItem();
      // A press that leaves no item focused still uses up one of the presses but records no name.
      if (!focused) continue;
      auto name = focused->objectName();
      seen << name;
      // Text fields show it by their frame and cursor; every other control by its ring.
      if (focused->property("cursorPosition").isValid()) continue;
      // In Qt Quick Controls visualFocus is set when the focus arrives by a key such as Tab, not
      // by the mouse. That is why the walk sends real key presses instead of setting the focus
      // directly.
      EXPECT_TRUE(focused->property("visualFocus").toBool()) << name.toStdString();
      EXPECT_NE(findItem(focused, "focusRing"), nullptr)
          << "no ring on " << name.toStdString() << " (" << focused->metaObject()->className() << ")";
    }
    return seen;
  };
  // Sixteen presses have to cover the sidebar from the refresh button to the receive folder. More
  // controls or device rows in between need a larger number here, or the last names will be
  // reported as not reached.
  auto sidebar = walk(16);
  for (auto want : {"refreshButton", "menuButton", "multiToggle", "device-pc-k1", "device-pc-k2", "nav-settings",
                    "nav-help", "nav-receiveFolder"})
    EXPECT_TRUE(sidebar.contains(want)) << want << " not reached: " << sidebar.join(" ").toStdString();
  // The sidebar's order is the reading order.
  EXPECT_LT(sidebar.indexOf("refreshButton"), sidebar.indexOf("device-pc-k1"));
  // indexOf gives the first occurrence, so a walk that wrapped round does not upset the
  // comparison. A missing name gives -1 and could pass as "before"; the contains checks above
  // report that case.
  EXPECT_LT(sidebar.indexOf("device-pc-k2"), sidebar.indexOf("nav-settings"));
  click("nav-settings");
  auto pane = walk(40);
  for (auto want : {"deviceNameField", "pickFolderButton", "receiveMode-ask", "autoCopySwitch", "launchSwitch",
                    "connectionsUp", "saveButton"})
    EXPECT_TRUE(pane.contains(want)) << want << " not reached: " << pane.join(" ").toStdString();
  screenshot("focus.png");
}

TEST_F(WindowTest, WelcomePageWithDevices) {
  auto s = make("书房电脑", 41789);
  s->discovery().list().upsert(listed("pc-living", "客厅的 Mac mini", "192.168.1.23", 41789));
  s->discovery().list().upsert(listed("pc-office", "办公室电脑", "192.168.1.40", 41789));
  // The two leading spaces are deliberate test data: the initial expected below is 出, so the row
  // has to skip white space when it picks the letter.
  auto away = listed("pc-away", "  出差的笔记本", "192.168.1.77", 41789);
  // Ten minutes without a sign of life must make the device offline yet leave it in the list: the
  // count below is still 3.
  away.lastSeen = Clock::now() - std::chrono::minutes(10);
  s->discovery().list().upsert(away);
  // The favourite has the same id as a device already listed. Merging it must join the two
  // entries, so the model holds 3 rows and not 4.
  s->settings().toggleFavorite({"pc-living", "客厅的 Mac mini", "192.168.1.23", 41789});
  s->discovery().list().mergeFavorites();
  show(*s);
  ASSERT_NE(item("device-pc-living"), nullptr);
  EXPECT_EQ(main->bridge().peerModel().count(), 3);
  EXPECT_EQ(findItem(main->window()->contentItem(), "emptyDevices"), nullptr);
  // The row is looked up by id, so the test does not depend on where the list sorts an offline
  // device.
  int away_ = main->bridge().peerModel().indexOf("pc-away");
  EXPECT_EQ(main->bridge().peerModel().value(away_, "online").toBool(), false);
  EXPECT_EQ(main->bridge().peerModel().value(away_, "initial").toString(), "出");
  // No conversation yet: the address, with its port.
  EXPECT_EQ(main->bridge().peerModel().value(away_, "preview").toString(), "192.168.1.77:41789");
  screenshot("welcome.png");
}

TEST_F(WindowTest, NavigationRowsOpenTheirPages) {
  auto s = make("导航");
  show(*s);
  // The three names of a page need not agree. The address entry has page "addIP" but dialog
  // "manual", and the history page has no dialog at all, so the bridge reports an empty string for
  // it.
  struct Case {
    QString nav, page, dialog, pane;
  };
  std::vector<Case> cases{
      {"nav-settings", "settings", "settings", "settingsPane"}, {"nav-phone", "phone", "phone", "phonePane"},
      {"nav-store", "store", "store", "storePane"},             {"nav-addIP", "addIP", "manual", "addIPPane"},
      {"nav-history", "history", "", "historyPane"},            {"nav-help", "help", "help", "helpPane"},
  };
  // The cases run one after the other in the same window, so each step after the first also checks
  // that the page before it gives way.
  for (auto& c : cases) {
    click(c.nav);
    EXPECT_EQ(main->bridge().page(), c.page) << c.nav.toStdString();
    EXPECT_EQ(main->bridge().dialog(), c.dialog) << c.nav.toStdString();
    EXPECT_NE(item(c.pane), nullptr) << c.nav.toStdString();
    EXPECT_TRUE(item(c.nav)->property("selected").toBool()) << c.nav.toStdString();
  }
  // The phone row asks for the phone when none is live.
  click("nav-phone");
  EXPECT_TRUE(s->waitingForPhone());
  click("nav-receiveFolder");
  // The count of one covers all the clicks so far: none of the page entries may have launched
  // anything, and the folder entry launches exactly one address.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], fileUrl(s->settings().receiveFolder()));
  // The receive folder is not a page, so the phone page opened just before must still be the
  // current one.
  EXPECT_EQ(main->bridge().page(), "phone");
}

TEST_F(WindowTest, MultiSelectTicksRowsInsteadOfOpeningThem) {
  auto s = make("多选");
  for (int i = 1; i <= 3; ++i)
    s->discovery().list().upsert(listed("pc-" + std::to_string(i), "电脑" + std::to_string(i), "192.168.1." + std::to_string(i + 10), 41789));
  show(*s);
  // Tall enough for every row beside the send bar.
  main->window()->resize(860, 800);
  settle();
  EXPECT_EQ(text("multiToggle"), "发给多台");
  EXPECT_EQ(findItem(main->window()->contentItem(), "sendManyButton"), nullptr);
  click("multiToggle");
  EXPECT_TRUE(s->pickingMany());
  EXPECT_EQ(text("multiToggle"), "取消多选");
  // With nothing ticked the send button is already there but disabled, and its text tells the user
  // to tick a device first.
  EXPECT_EQ(text("sendManyButton"), "先勾选要发的电脑");
  EXPECT_FALSE(item("sendManyButton")->isEnabled());

  click("device-pc-2");
  click("device-pc-3");
  EXPECT_EQ(s->multiIDs(), (std::set<std::string>{"pc-2", "pc-3"}));
  // In this mode a click on a row changes the ticks and nothing else, so the page must still be
  // the welcome page.
  EXPECT_EQ(s->page(), MainPage::welcome);  // no conversation opened
  EXPECT_EQ(text("sendManyButton"), "发文件给已勾选的 2 台");
  EXPECT_TRUE(item("sendManyButton")->isEnabled());
  // A second click on a ticked row takes its tick away: the set goes from pc-2 and pc-3 to pc-2
  // alone.
  click("device-pc-3");
  EXPECT_EQ(s->multiIDs(), (std::set<std::string>{"pc-2"}));

  // The send bar asks for files for the ticked devices.
  click("sendManyButton");
  // The file request is recorded by the test desk. Its message may name just 电脑2, since the tick
  // on pc-3 was removed before the button was pressed.
  ASSERT_EQ(desk.requests.size(), 1u);
  EXPECT_EQ(desk.requests[0].message, "发给：电脑2");

  // Off clears every tick; on again starts unticked.
  click("multiToggle");
  EXPECT_FALSE(s->pickingMany());
  EXPECT_TRUE(s->multiIDs().empty());
  click("multiToggle");
  EXPECT_TRUE(s->multiIDs().empty());
  EXPECT_FALSE(item("sendManyButton")->isEnabled());
  // Leaves the picking mode again. Otherwise the row click that follows would set a tick instead
  // of opening the conversation.
  click("multiToggle");

  // Not picking: a click opens the conversation.
  click("device-pc-1");
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "pc-1");
  EXPECT_NE(item("chatPane"), nullptr);
  EXPECT_TRUE(item("device-pc-1")->property("selected").toBool());
}

// Two application states run in this process, and the receiver is listed by hand with its actual
// port on 127.0.0.1. The message therefore crosses a real connection without relying on discovery
// to find the other side.
TEST_F(WindowTest, ComposerSendsToTheOtherComputer) {
  auto receiver = started("收字机");
  auto s = started("发字机");
  s->discovery().list().upsert(listed("r-1", "收字机", "127.0.0.1", receiver->settings().port()));
  show(*s);
  click("device-r-1");
  EXPECT_EQ(text("chatName"), "收字机");
  // The code is made from both device ids. The peer is listed as r-1, so the expected value has to
  // be computed with that id and this state's own.
  EXPECT_EQ(text("meetCode"), QString::fromStdString("见面码 " + MeetCode::of(s->discovery().deviceId(), "r-1") + "（两边应一样）"));

  // White space only: the send button stays off.
  click("composer");
  type("   ");
  settle();
  // The draft keeps the blanks as they were typed; they matter for the button, which needs some
  // visible text before it turns on.
  EXPECT_EQ(s->textDraft(), "   ");
  EXPECT_FALSE(item("sendButton")->isEnabled());

  type("看 https://example.com");
  settle();
  ASSERT_TRUE(item("sendButton")->isEnabled());
  click("sendButton");
  ASSERT_EQ(s->messages().size(), 1u);
  // The message is expected without the three blanks typed before it, so they must not be sent
  // along.
  EXPECT_EQ(s->messages()[0].text, "看 https://example.com");
  EXPECT_TRUE(s->textDraft().empty());
  // The draft in the state and the text in the field are checked separately, because clearing one
  // does not prove that the window passed the change on to the other.
  EXPECT_TRUE(item("composer")->property("text").toString().isEmpty());
  // The sender lists its own line at once, but arrival at the receiver goes through the network
  // and has to be waited for.
  ASSERT_TRUE(until([&] { return receiver->messages().size() == 1; }));
  EXPECT_EQ(receiver->messages()[0].text, "看 https://example.com");

  // Return sends as well; the conversation lists both lines with the link marked.
  click("composer");
  type("第二句");
  QTest::keyClick(main->window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(s->messages().size(), 2u);
  ASSERT_TRUE(until([&] { return receiver->messages().size() == 2; }));
  EXPECT_EQ(receiver->messages()[1].text, "第二句");
  auto& chat = main->bridge().chatModel();
  ASSERT_EQ(chat.count(), 2);
  // Index 0 is the first line sent, which is the one with the address; the second line has no link
  // in it.
  EXPECT_TRUE(chat.value(0, "html").toString().contains("<a href=\"https://example.com\""));
}

TEST_F(WindowTest, DroppingFilesOnADeviceRowSendsThem) {
  auto receiver = started("收件机");
  // With automatic acceptance no card has to be answered, so the drop alone must bring the files
  // across.
  receiver->settings().setReceiveMode(ReceiveMode::autoAccept);
  auto s = started("拖放机");
  s->discovery().list().upsert(listed("r-2", "收件机", "127.0.0.1", receiver->settings().port()));
  std::string bytes;
  // Gives the letters a to z in turn, moved on by one at every seventh byte: i = 1 gives b, i = 7
  // gives i. The pattern repeats after 182 bytes, so a lost or misplaced piece is much more likely
  // to show in the comparison than it would be with one repeated byte.
  for (int i = 0; i < 300000; ++i) bytes += char('a' + i % 26 + (i % 7 == 0 ? 1 : 0));
  writeFile(home.root() / "out" / "报告.bin", bytes);
  writeFile(home.root() / "out" / "文件夹" / "内.txt", "里面的文件");
  show(*s);

  // Text without file addresses is refused and opens nothing.
  EXPECT_FALSE(drop("device-r-2", {QUrl("https://example.com/x")}));
  EXPECT_EQ(s->page(), MainPage::welcome);
  // With no conversation open, the window itself takes no files.
  EXPECT_FALSE(drop("welcomePane", {fileUrl(home.root() / "out" / "报告.bin")}));
  EXPECT_TRUE(s->transfers().items().empty());

  // A file and a folder go in one drop. The folder has to arrive under its own name with the file
  // still inside it, which the reads below check.
  EXPECT_TRUE(drop("device-r-2", {fileUrl(home.root() / "out" / "报告.bin"), fileUrl(home.root() / "out" / "文件夹")}));
  EXPECT_EQ(s->page(), MainPage::chat);
  ASSERT_TRUE(s->selectedPeer());
  EXPECT_EQ(s->selectedPeer()->id, "r-2");
  ASSERT_TRUE(until([&] {
    auto& rows = s->transfers().items();
    return !rows.empty() && rows[0].state == TransferState::completed;
  }));
  auto in = receiver->settings().receiveFolder();
  EXPECT_EQ(readFile(in / "报告.bin"), bytes);
  EXPECT_EQ(readFile(in / "文件夹" / "内.txt"), "里面的文件");
  // The row shows in the conversation, finished.
  auto& chat = main->bridge().chatModel();
  // The one drop makes a single row in the conversation, although it held two things. The model
  // can lag behind the engine's list, hence a second wait after the transfer has completed.
  ASSERT_TRUE(until([&] { return chat.count() == 1 && chat.value(0, "state").toString() == "completed"; }));
}

TEST_F(WindowTest, IncomingCardAcceptsAndRefuses) {
  auto s = started("收卡机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("发卡机");
  // The different ending makes a file that was cut short fail the comparison, on top of the
  // difference in length.
  writeFile(home.root() / "out" / "照片.jpg", std::string(200000, 'x') + "end");
  writeFile(home.root() / "out" / "说明.txt", "说明文字");
  // The sender is handed this target directly in sendFiles, so it needs no entry in the sender's
  // own device list. The port has to be the one the window's state listens on.
  auto to = listed("r-3", "收卡机", "127.0.0.1", s->settings().port());
  show(*s);

  sender->sendFiles(to, {home.root() / "out" / "照片.jpg", home.root() / "out" / "说明.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  EXPECT_EQ(s->dialog(), AppDialog::incoming);
  EXPECT_EQ(text("incomingTitle"), "发卡机 要发给你");
  auto* overlay = item("incomingOverlay");
  ASSERT_NE(overlay, nullptr);
  auto offerId = s->transfers().incoming()->id;
  // On a slow machine the card may already be armed when it is found. The early answers would then
  // count, so this part is skipped in that case instead of failing.
  if (!overlay->property("armed").toBool()) {
    // Just up: neither Return nor a click answers it yet. (Delivered at once,
    // before any timer of the card can run.)
    QTest::keyClick(main->window(), Qt::Key_Return);
    auto* accept = item("acceptButton");
    auto p = accept->mapToScene(QPointF(accept->width() / 2, accept->height() / 2)).toPoint();
    QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, p);
    ASSERT_TRUE(s->transfers().incoming());
    EXPECT_EQ(s->transfers().incoming()->id, offerId);
  }
  // From here on answers count. Clicking the accept button earlier would leave the offer waiting,
  // as the block above shows.
  ASSERT_TRUE(until([&] { return overlay->property("armed").toBool(); }));
  screenshot("incoming.png");
  click("acceptButton");
  ASSERT_TRUE(until([&] { return fs::exists(s->settings().receiveFolder() / "说明.txt"); }));
  ASSERT_TRUE(until([&] { return !s->dialog().has_value(); }));
  EXPECT_EQ(findItem(main->window()->contentItem(), "incomingCard"), nullptr);
  // The presence of the small text file does not prove that the photo is whole. The photo is read
  // once the sender's row says that the entire transfer is completed.
  ASSERT_TRUE(until([&] {
    auto& rows = sender->transfers().items();
    return !rows.empty() && rows[0].state == TransferState::completed;
  }));
  EXPECT_EQ(readFile(s->settings().receiveFolder() / "照片.jpg"), std::string(200000, 'x') + "end");

  // Refused: nothing arrives and the sender's row fails.
  writeFile(home.root() / "out" / "不要.txt", "no");
  sender->sendFiles(to, {home.root() / "out" / "不要.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  // The first card has gone, so the overlay is looked up afresh; the pointer taken for the first
  // offer must not be used for this one.
  ASSERT_TRUE(until([&] { return item("incomingOverlay")->property("armed").toBool(); }));
  click("rejectButton");
  // The sender's list still has the completed row of the first offer. Checking the title along
  // with the state makes sure that the failed row is the new one, which stands first.
  ASSERT_TRUE(until([&] {
    auto& rows = sender->transfers().items();
    return !rows.empty() && rows[0].title == "不要.txt" && rows[0].state == TransferState::failed;
  }));
  EXPECT_FALSE(fs::exists(s->settings().receiveFolder() / "不要.txt"));
  EXPECT_FALSE(s->dialog().has_value());

  // Return accepts.
  writeFile(home.root() / "out" / "回车.txt", "enter");
  sender->sendFiles(to, {home.root() / "out" / "回车.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  ASSERT_TRUE(until([&] { return item("incomingOverlay")->property("armed").toBool(); }));
  QTest::keyClick(main->window(), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return fs::exists(s->settings().receiveFolder() / "回车.txt"); }));
  EXPECT_EQ(readFile(s->settings().receiveFolder() / "回车.txt"), "enter");

  // Escape refuses: the card took the keyboard when it came up.
  writeFile(home.root() / "out" / "退出.txt", "esc");
  sender->sendFiles(to, {home.root() / "out" / "退出.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  // No text field holds the keyboard here, so the card may take it. The next test covers the
  // opposite case, in which the user is typing.
  EXPECT_EQ(main->window()->activeFocusItem(), item("incomingKeys"));
  ASSERT_TRUE(until([&] { return item("incomingOverlay")->property("armed").toBool(); }));
  QTest::keyClick(main->window(), Qt::Key_Escape);
  ASSERT_TRUE(until([&] {
    auto& rows = sender->transfers().items();
    return !rows.empty() && rows[0].title == "退出.txt" && rows[0].state == TransferState::failed;
  }));
  EXPECT_FALSE(s->transfers().incoming());
  EXPECT_FALSE(fs::exists(s->settings().receiveFolder() / "退出.txt"));
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") == nullptr; }));
}

// A card that comes up while the user is typing must not take the next Return for itself, or a
// half-written line would accept the offer.
TEST_F(WindowTest, IncomingCardLeavesTypedTextItsReturn) {
  auto s = started("打字机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("插话机");
  writeFile(home.root() / "out" / "插话.txt", "x");
  s->discovery().list().upsert(listed("r-t", "插话机", "127.0.0.1", sender->settings().port()));
  show(*s);
  click("device-r-t");
  click("composer");
  type("写到一半");
  auto* composer = item("composer");
  // The rest of the test rests on this: if the field did not have the keyboard now, a Return that
  // missed the card would prove nothing.
  ASSERT_EQ(QGuiApplication::focusObject(), composer);

  // The two entries point in opposite directions: r-t is the sender as this window lists it, and
  // r-s is this window's state as the sender addresses it.
  sender->sendFiles(listed("r-s", "打字机", "127.0.0.1", s->settings().port()), {home.root() / "out" / "插话.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  auto* overlay = item("incomingOverlay");
  // The card has to be armed before Return is pressed. Otherwise the offer could survive merely
  // because the card was not taking answers yet, and not because the field kept the key.
  ASSERT_TRUE(until([&] { return overlay->property("armed").toBool(); }));
  // The field kept the keyboard: Return sends the line, the offer still waits.
  EXPECT_EQ(QGuiApplication::focusObject(), composer);
  QTest::keyClick(main->window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(s->messages()[0].text, "写到一半");
  EXPECT_TRUE(s->transfers().incoming());
  EXPECT_NE(findItem(main->window()->contentItem(), "incomingCard"), nullptr);
  // The line was sent, but no file may have arrived, since nobody has accepted the offer.
  EXPECT_FALSE(fs::exists(s->settings().receiveFolder() / "插话.txt"));
  // Escape is no key of the field's: it refuses the offer from there too.
  QTest::keyClick(main->window(), Qt::Key_Escape);
  ASSERT_TRUE(until([&] {
    auto& rows = sender->transfers().items();
    return !rows.empty() && rows[0].state == TransferState::failed;
  }));
  EXPECT_FALSE(s->transfers().incoming());
  EXPECT_FALSE(fs::exists(s->settings().receiveFolder() / "插话.txt"));
}

TEST_F(WindowTest, AnswersNameTheOfferTheyAnswer) {
  auto s = started("认单机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("换单机");
  writeFile(home.root() / "out" / "一.txt", "1");
  auto to = listed("r-o", "认单机", "127.0.0.1", s->settings().port());
  show(*s);
  sender->sendFiles(to, {home.root() / "out" / "一.txt"});
  // Waits for the offer itself and not for the card, because the answers below are given to the
  // bridge directly and use no button.
  ASSERT_TRUE(until([&] { return s->transfers().incoming().has_value(); }));
  settle();
  auto& bridge = main->bridge();
  auto id = s->transfers().incoming()->id;
  EXPECT_EQ(bridge.incomingId(), QString::fromStdString(id));
  // An answer meant for another offer is no answer to this one.
  bridge.acceptIncoming("another-offer");
  bridge.rejectIncoming("another-offer");
  bridge.acceptIncoming("");
  // A foreign id, both accepted and refused, and an empty id have been tried by now. The same
  // offer must still be waiting, so that a late answer to one offer can't settle the next.
  ASSERT_TRUE(s->transfers().incoming());
  EXPECT_EQ(s->transfers().incoming()->id, id);
  // The matching id settles the offer within the call, so incoming is checked without a wait. The
  // file follows over the network and is waited for.
  bridge.acceptIncoming(QString::fromStdString(id));
  EXPECT_FALSE(s->transfers().incoming());
  ASSERT_TRUE(until([&] { return fs::exists(s->settings().receiveFolder() / "一.txt"); }));
}

TEST_F(WindowTest, WaitingOfferStaysUpWhateverOpensOverIt) {
  auto s = started("不藏机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("递件机");
  writeFile(home.root() / "out" / "别藏.txt", "x");
  s->discovery().list().upsert(listed("r-h", "递件机", "127.0.0.1", sender->settings().port()));
  show(*s);
  sender->sendFiles(listed("r-x", "不藏机", "127.0.0.1", s->settings().port()), {home.root() / "out" / "别藏.txt"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  // Something else closes the dialog (a text arriving, a phone opening a conversation).
  s->setDialog(std::nullopt);
  settle();
  // The dialog is now empty while the offer is still open. The card therefore has to depend on the
  // waiting offer and not on the dialog, or the user would lose the means to answer.
  EXPECT_EQ(main->bridge().dialog(), "");
  EXPECT_NE(findItem(main->window()->contentItem(), "incomingCard"), nullptr);
  // Opening a conversation and receiving a text both change what the window shows. They come right
  // after each other here, and the card has to outlast both.
  s->openChat(listed("r-h", "递件机", "127.0.0.1", sender->settings().port()));
  s->rememberIncomingText({"t-h", "递件机", "你收到了吗"});
  settle();
  EXPECT_NE(findItem(main->window()->contentItem(), "incomingCard"), nullptr);
  ASSERT_TRUE(s->transfers().incoming());
  // Gone once answered.
  ASSERT_TRUE(until([&] { return item("incomingOverlay")->property("armed").toBool(); }));
  click("rejectButton");
  EXPECT_FALSE(s->transfers().incoming());
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") == nullptr; }));
}

TEST_F(WindowTest, LongNamesAndManyFilesKeepTheCardInTheWindow) {
  auto s = started("小窗机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  auto sender = started("长名机");
  // Forty copies of a nine-character phrase make a name of 360 characters, far more than two lines
  // of the title can hold.
  std::string name;
  for (int k = 0; k < 40; ++k) name += "很长很长的电脑名字";
  sender->settings().setDeviceName(name);
  // Picked in no particular order.
  std::vector<fs::path> files;
  for (int k : {7, 30, 2, 39, 11, 0, 25, 1, 10, 20}) {
    files.push_back(home.root() / "out" / "many" / ("文件" + std::to_string(k) + ".txt"));
    writeFile(files.back(), "x");
  }
  // Adds the thirty numbers that were not picked above, so the list has each of 0 to 39 once, in
  // an order that is not sorted.
  for (int k = 0; k < 40; ++k) {
    auto f = home.root() / "out" / "many" / ("文件" + std::to_string(k) + ".txt");
    if (std::find(files.begin(), files.end(), f) == files.end()) {
      files.push_back(f);
      writeFile(f, "x");
    }
  }
  show(*s);
  main->window()->resize(640, 480);
  settle();
  sender->sendFiles(listed("r-l", "小窗机", "127.0.0.1", s->settings().port()), files);
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  ASSERT_TRUE(until([&] { return item("incomingOverlay")->property("armed").toBool(); }));
  settle();
  // Takes the size the window actually has, since a window system need not grant the 640×480 asked
  // for.
  QRectF window(0, 0, main->window()->width(), main->window()->height());
  for (auto part : {"incomingCard", "acceptButton", "rejectButton"}) {
    auto* it = item(part);
    ASSERT_NE(it, nullptr) << part;
    QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    EXPECT_TRUE(window.contains(r)) << part << " " << r.x() << "," << r.y() << " " << r.width() << "×" << r.height();
  }
  auto* title = item("incomingTitle");
  EXPECT_LE(title->property("lineCount").toInt(), 2);
  // The line limit alone would also hold for a short title, so the text must really have been cut
  // as well.
  EXPECT_TRUE(title->property("truncated").toBool());
  // The list scrolls instead of growing, and shows that it does.
  auto* list = item("incomingFiles");
  EXPECT_GT(list->property("contentHeight").toDouble(), list->height());
  // A list squeezed to nothing would pass the check above too, since its content would still be
  // taller than its frame.
  EXPECT_GT(list->height(), 0);
  auto* bar = item("incomingScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_GT(bar->width(), 0);
  // The size of a Qt scroll bar is the share of the content in view, so anything below 1.0 means
  // that there is more to scroll to.
  EXPECT_LT(bar->property("size").toDouble(), 1.0);
  // In the order a file manager lists them.
  auto shown = main->bridge().incomingFiles();
  ASSERT_EQ(shown.size(), 40);
  // The numbers count as numbers: 文件2 comes before 文件10, where a plain comparison of characters
  // would put 文件10 first.
  for (int k = 0; k < 40; ++k)
    EXPECT_EQ(shown[k].toMap()["name"].toString(), QString("文件%1.txt").arg(k)) << k;
  screenshot("incoming-long.png");
  // The keyboard reaches the last one.
  QRectF room = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
  // True when the row exists and lies entirely within the list's frame. The row is looked up and
  // mapped again on each call because scrolling moves it, while the frame stays where it was
  // measured.
  auto wholeIn = [&](const QString& name) {
    auto* row = findItem(list, name);
    return row && room.contains(row->mapRectToScene(QRectF(0, 0, row->width(), row->height())));
  };
  EXPECT_TRUE(wholeIn("incomingFile-0"));
  // The last row must be out of view to begin with, or finding it after the End key would not show
  // that the list had scrolled.
  EXPECT_FALSE(wholeIn("incomingFile-39"));
  QTest::keyClick(main->window(), Qt::Key_End);
  ASSERT_TRUE(until([&] { return wholeIn("incomingFile-39"); }, 3s));
  screenshot("incoming-long-end.png");
  click("acceptButton");
  // This file was out of view when the card came up, so accepting covers the whole offer and not
  // just the rows that were visible.
  ASSERT_TRUE(until([&] { return fs::exists(s->settings().receiveFolder() / "文件39.txt"); }));
}

TEST_F(WindowTest, OtherComputersFileAddressesAreNotDropped) {
  auto s = make("远程");
  s->discovery().list().upsert(listed("pc-r", "对面", "192.168.1.50", 41789));
  writeFile(home.root() / "out" / "本机.txt", "x");
  show(*s);
  // The host in a file address says whose file it is. Dropping the host and keeping the path could
  // pick a local file of the same name, such as /etc/hostname on many Linux systems, and send that
  // instead.
  EXPECT_FALSE(drop("device-pc-r", {QUrl("file://fileserver.example/etc/hostname")}));
  EXPECT_FALSE(drop("device-pc-r", {QUrl("file://192.168.1.9/share/a.txt")}));
  EXPECT_EQ(s->page(), MainPage::welcome);
  // This computer, named or not.
  auto local = QString::fromStdString((home.root() / "out" / "本机.txt").string());
  EXPECT_TRUE(drop("device-pc-r", {QUrl("file://localhost" + local)}));
  EXPECT_EQ(s->page(), MainPage::chat);
  // The row appearing with the right title is enough here; whether the transfer reaches the
  // made-up device is not part of the test.
  ASSERT_TRUE(until([&] { return !s->transfers().items().empty(); }));
  EXPECT_EQ(s->transfers().items()[0].title, "本机.txt");
}

TEST_F(WindowTest, TextLinesAreRenderedOnceAndLongOnesCut) {
  auto s = make("缓存");
  auto peer = listed("pc-c", "对面", "127.0.0.1", 41789);
  s->discovery().list().upsert(peer);
  s->openChat(peer);
  s->rememberIncomingText({"c1", "对面", "第一句 www.example.org", "pc-c"});
  s->rememberIncomingText({"c2", "对面", "第二句", "pc-c"});
  std::string huge;
  // Alternates a character of three UTF-8 bytes with one of a single byte: 80000 characters in
  // 160000 bytes. The length shown in the bubble must be the count of characters, so 80000.
  for (int k = 0; k < 80000; ++k) huge += k % 2 ? "!" : "字";
  s->rememberIncomingText({"c3", "对面", huge, "pc-c"});
  show(*s);
  auto& bridge = main->bridge();
  // The counter adds up over the life of the bridge: three lines have been shown, so three were
  // rendered.
  EXPECT_EQ(bridge.linesRendered(), 3u);
  // Keystrokes and other refreshes leave the lines alone.
  for (auto draft : {"一", "一二", "一二三"}) {
    // A new draft changes the state and refreshes the window. If that rendered the conversation
    // again, the counter would go up by three with each draft.
    s->setTextDraft(draft);
    settle();
  }
  bridge.refresh();
  EXPECT_EQ(bridge.linesRendered(), 3u);
  s->rememberIncomingText({"c4", "对面", "第四句", "pc-c"});
  settle();
  // One new line adds one, giving 4. Rendering the whole conversation again would give 7.
  EXPECT_EQ(bridge.linesRendered(), 4u);
  auto& chat = bridge.chatModel();
  ASSERT_EQ(chat.count(), 4);
  EXPECT_TRUE(chat.value(0, "html").toString().contains("<a href=\"http://www.example.org\""));
  // The whole text stays in the data; the bubble shows its head and length.
  EXPECT_EQ(chat.value(2, "plain").toString(), QString::fromStdString(huge));
  auto html = chat.value(2, "html").toString();
  EXPECT_TRUE(html.contains("…（共 80000 字）"));
  // The bound is far below the 80000 characters of the text, so the markup can't contain all of
  // it.
  EXPECT_LT(html.size(), 21000);
}

// Typed addresses that never answered: told apart by their ports, "未连上",
// and the row's menu copies an address and removes an entry for good.
TEST_F(WindowTest, DeviceRowMenuCopiesAndRemovesTypedAddresses) {
  auto s = make("菜单");
  auto& list = s->discovery().list();
  list.addManual("127.0.0.1", 46100);
  list.addManual("127.0.0.1", 46101);
  s->discovery().list().upsert(listed("pc-x", "客厅", "192.168.1.23", 41789));
  show(*s);
  // Both entries have the same address, so the port has to be part of the id. The row's object
  // name is "device-" followed by that id.
  const QString first = "device-manual-127.0.0.1-46100", second = "device-manual-127.0.0.1-46101";
  ASSERT_NE(item(first), nullptr);
  EXPECT_EQ(item(first)->property("name").toString(), "127.0.0.1:46100");
  EXPECT_EQ(item(second)->property("name").toString(), "127.0.0.1:46101");
  EXPECT_EQ(item(first)->property("stateText").toString(), "未连上");
  EXPECT_EQ(item("device-pc-x")->property("stateText").toString(), "在线");

  // Opens the menu at the centre of the row. A failed ASSERT inside a lambda leaves the lambda and
  // not the test, so the steps after the call still run.
  auto rightClick = [&](const QString& name) {
    auto* it = item(name);
    ASSERT_NE(it, nullptr);
    auto p = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QTest::mouseClick(main->window(), Qt::RightButton, Qt::NoModifier, p);
    settle();
  };
  rightClick(first);
  ASSERT_NE(item("menuRemove"), nullptr);
  EXPECT_EQ(text("menuFavorite"), "收藏");
  screenshot("device-menu.png");
  click("menuCopyAddress");
  EXPECT_EQ(desk.text(), "127.0.0.1:46100");

  rightClick(second);
  click("menuRemove");
  // indexOf is negative for an id that is not in the model, so this waits until the row has gone.
  ASSERT_TRUE(until([&] { return main->bridge().peerModel().indexOf("manual-127.0.0.1-46101") < 0; }));
  // The entry must be gone from the settings as well, or it could come back from there. The other
  // port stays, since removal goes by address and port together.
  EXPECT_EQ(s->settings().manualPeers(), (std::vector<ManualPeer>{{"127.0.0.1", 46100, "", ""}}));
  // Left are the entry with port 46100 and the discovered device pc-x.
  EXPECT_EQ(s->discovery().peers().size(), 2u);

  // Its conversation says the same: the address, and that it has not answered.
  s->openChat(*s->engine().peerById("manual-127.0.0.1-46100"));
  settle();
  EXPECT_EQ(text("chatState"), "未连上");
  EXPECT_TRUE(text("chatAddress").startsWith("127.0.0.1:46100"));
  EXPECT_EQ(text("meetCode"), "第一次连上后显示见面码");
}

TEST_F(WindowTest, NamesShowWithoutDirectionControls) {
  auto s = make("方向");
  // U+202E makes the text after it display from right to left, so this name would appear as
  // live.jpg. The window is expected to drop the control character and show the letters in their
  // stored order.
  auto peer = listed("pc-d", "\u202Egpj.evil", "192.168.1.51", 41789);
  s->discovery().list().upsert(peer);
  TransferItem r;
  r.id = "D1";
  r.sessionId = "D1-s";
  r.direction = TransferItem::Direction::receive;
  r.peerName = "\u202Egpj.evil";
  r.peerId = "pc-d";
  // Shown as it stands, this name would read photoraj.jpg and pass for a picture, while the file
  // is really a .jar.
  r.title = "photo\u202Egpj.jar";
  r.state = TransferState::completed;
  r.fileCount = 1;
  s->transfers().insertRow(r);
  s->openChat(peer);
  show(*s);
  auto& peers = main->bridge().peerModel();
  EXPECT_EQ(peers.value(peers.indexOf("pc-d"), "name").toString(), "gpj.evil");
  // The initial must be the first letter that can be seen; taking the first stored character would
  // give the control character.
  EXPECT_EQ(peers.value(peers.indexOf("pc-d"), "initial").toString(), "g");
  EXPECT_EQ(peers.value(peers.indexOf("pc-d"), "preview").toString(), "photogpj.jar");
  EXPECT_EQ(main->bridge().chatPeer().value("name").toString(), "gpj.evil");
  EXPECT_EQ(text("chatName"), "gpj.evil");
  auto& chat = main->bridge().chatModel();
  ASSERT_EQ(chat.count(), 1);
  EXPECT_EQ(chat.value(0, "title").toString(), "photogpj.jar");
  auto& rows = main->bridge().transferModel();
  EXPECT_EQ(rows.value(0, "title").toString(), "photogpj.jar");
  EXPECT_EQ(rows.value(0, "peerName").toString(), "gpj.evil");
  // The engine keeps the real name.
  EXPECT_EQ(s->transfers().items()[0].title, "photo\u202Egpj.jar");
}

TEST_F(WindowTest, OfferedFileNamesShowWithoutDirectionControls) {
  auto s = started("看名机");
  s->settings().setReceiveMode(ReceiveMode::ask);
  // These two are isolate controls, a different kind from the override in the file name below, so
  // removal has to cover both kinds.
  auto sender = started("\u2067骗名机\u2069");
  writeFile(home.root() / "out" / "photo\u202Egpj.jar", "x");
  show(*s);
  // The file on disk really has the control character in its name, so the name reaches the card
  // through an actual offer and not through a row made up by the test.
  sender->sendFiles(listed("r-n", "看名机", "127.0.0.1", s->settings().port()), {home.root() / "out" / "photo\u202Egpj.jar"});
  ASSERT_TRUE(until([&] { return findItem(main->window()->contentItem(), "incomingCard") != nullptr; }));
  EXPECT_EQ(text("incomingTitle"), "骗名机 要发给你");
  auto files = main->bridge().incomingFiles();
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].toMap().value("name").toString(), "photogpj.jar");
}

TEST_F(WindowTest, ProgramsAreRevealedNotOpened) {
  auto s = make("打开");
  auto in = s->settings().receiveFolder();
  // The endings are in mixed case, such as .JNLP, .Msi and .AppImage, so the comparison must
  // ignore case.
  for (auto name : {"a.jar", "b.JNLP", "c.exe", "d.Msi", "e.bat", "f.cmd", "g.com", "h.scr", "i.ps1", "j.vbs",
                    "k.py", "l.pl", "m.rb", "n.desktop", "o.AppImage", "p.sh", "q.run", "r.deb", "s.rpm"}) {
    writeFile(in / name, "x");
    // Clearing the record before each name makes the count of one apply to that name alone.
    launched.clear();
    shell.openLocal(s->transfers(), in / name);
    ASSERT_EQ(launched.size(), 1u) << name;
    EXPECT_EQ(launched[0], fileUrl(in)) << name;  // the folder, not the file
  }
  // The last name, "jar", has no dot, so it has no extension and must open like any other file.
  for (auto name : {"photo.jpg", "报告.PDF", "notes.txt", "archive.zip", "jar"}) {
    writeFile(in / name, "x");
    launched.clear();
    shell.openLocal(s->transfers(), in / name);
    ASSERT_EQ(launched.size(), 1u) << name;
    EXPECT_EQ(launched[0], fileUrl(in / name)) << name;
  }
}

TEST_F(WindowTest, FileBubblesOfferWhatEachStateAllows) {
  auto s = make("气泡");
  // Nobody listens there: the text sent below waits in the queue.
  auto peer = listed("pc-b", "对面", "127.0.0.1", freePortTriple());
  s->discovery().list().upsert(peer);
  auto in = s->settings().receiveFolder();
  writeFile(in / "收到的.pdf", "pdf");
  // Builds a transfer row with the fixed values all cases share, so the calls below spell out just
  // what differs: direction, title, state, progress, detail and path.
  auto row = [](std::string id, TransferItem::Direction d, std::string title, TransferState st, uint64_t done,
                uint64_t total, std::string detail, std::optional<std::string> path) {
    TransferItem r;
    r.id = id;
    r.sessionId = id + "-s";
    r.direction = d;
    r.peerName = "对面";
    r.peerId = "pc-b";
    // The row is stamped when it is built. The texts are added afterwards, so the conversation,
    // ordered by time, has the files ahead of them.
    r.created = Clock::now();
    r.title = title;
    r.state = st;
    r.done = done;
    r.total = total;
    r.detail = detail;
    r.localPath = path;
    r.fileCount = 1;
    return r;
  };
  using D = TransferItem::Direction;
  // Inserted oldest first: the newest ends up first in the engine's list.
  auto& t = s->transfers();
  t.insertRow(row("F1", D::receive, "收到的.pdf", TransferState::completed, 3, 3, "", (in / "收到的.pdf").string()));
  // Completed but without a path: there is no single file to open or reveal, so the bubble may
  // offer just the receive folder.
  t.insertRow(row("F2", D::receive, "没有路径.zip", TransferState::completed, 10, 10, "", std::nullopt));
  t.insertRow(row("F3", D::send, "断了.mov", TransferState::failed, 0, 0, "连不上对方", std::nullopt));
  // 7,340,032 of 5,242,880 bytes is 140 per cent. The bar must stop at its full width instead of
  // running past its track.
  t.insertRow(row("F4", D::send, "传着.iso", TransferState::transferring, 7'340'032, 5'242'880, "1.2 MB/s · 还剩 3 秒", std::nullopt));
  t.insertRow(row("F5", D::send, "等上线.txt", TransferState::waitingPeer, 0, 2048, TransferCenter::parkedDetail, std::nullopt));
  desk.setText("");
  s->openChat(peer);
  s->rememberIncomingText({"t1", "对面", "你好，这是 www.example.org 上的资料", "pc-b"});
  s->setTextDraft("收到，谢谢！资料在 https://example.com/docs 也有一份");
  s->sendComposer();
  show(*s);
  main->window()->resize(860, 1180);
  settle();

  struct Case {
    QString id;
    std::vector<QString> buttons;  // visible, in the bubble
  };
  // A completed file with a path can be opened and revealed, one without a path leads to the
  // folder, a failed one offers nothing, and running or waiting ones can be cancelled.
  std::vector<Case> cases{{"F1", {"openButton", "revealButton"}},
                          {"F2", {"inboxButton"}},
                          {"F3", {}},
                          {"F4", {"cancelButton"}},
                          {"F5", {"cancelButton"}}};
  const std::vector<QString> all{"openButton", "revealButton", "inboxButton", "cancelButton"};
  for (auto& c : cases) {
    auto* bubble = item("fileBubble-" + c.id);
    ASSERT_NE(bubble, nullptr) << c.id.toStdString();
    for (auto& b : all) {
      // The four buttons are checked in both directions: for F1 two must be found and the other
      // two must not.
      bool expected = std::find(c.buttons.begin(), c.buttons.end(), b) != c.buttons.end();
      EXPECT_EQ(findItem(bubble, b) != nullptr, expected) << c.id.toStdString() << " " << b.toStdString();
    }
  }
  // Texts and files in the order they came: the five rows, then the two texts.
  auto& chat = main->bridge().chatModel();
  std::vector<QString> kinds, files;
  for (int i = 0; i < chat.count(); ++i) {
    kinds.push_back(chat.value(i, "kind").toString());
    auto id = chat.value(i, "itemId").toString();
    // Keeps the ids of the rows inserted above and leaves out the texts. The length check guards
    // against a longer id that happens to start with F.
    if (id.size() == 2 && id.startsWith("F")) files.push_back(id);
  }
  // Stops the test if rows are missing, because the lines below read kinds[5] and kinds[6] without
  // a check of their own.
  ASSERT_GE(kinds.size(), 7u);
  EXPECT_TRUE(std::all_of(kinds.begin(), kinds.begin() + 5, [](const QString& k) { return k == "file"; }));
  EXPECT_EQ(files, (std::vector<QString>{"F1", "F2", "F3", "F4", "F5"}));
  EXPECT_EQ(kinds[5], "text");
  EXPECT_EQ(kinds[6], "text");
  EXPECT_FALSE(chat.value(5, "outgoing").toBool());
  EXPECT_TRUE(chat.value(6, "outgoing").toBool());
  // More done than offered: a full bar.
  auto* bar = findItem(item("fileBubble-F4"), "progressBar");
  auto* track = findItem(item("fileBubble-F4"), "progressTrack");
  ASSERT_TRUE(bar && track);
  EXPECT_DOUBLE_EQ(bar->width(), track->width());
  screenshot("conversation.png");

  stillChat();
  // Scrolled to the top, so that the first bubbles are in view.
  QMetaObject::invokeMethod(item("chatList"), "positionViewAtBeginning");
  settle();
  click("fileBubble-F1");  // the card itself does nothing
  // Several bubbles can have a button of the same name, so it is looked up inside its own bubble
  // and clicked by its position.
  auto* open = findItem(item("fileBubble-F1"), "openButton");
  auto p = open->mapToScene(QPointF(open->width() / 2, open->height() / 2)).toPoint();
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, p);
  settle();
  // There were two clicks, one on the card and one on its button, but a single launch: the card
  // itself must not open the file.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], fileUrl(in / "收到的.pdf"));
  auto* inbox = findItem(item("fileBubble-F2"), "inboxButton");
  p = inbox->mapToScene(QPointF(inbox->width() / 2, inbox->height() / 2)).toPoint();
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, p);
  settle();
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1], fileUrl(in));

  auto* cancel = findItem(item("fileBubble-F5"), "cancelButton");
  p = cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint();
  QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, p);
  // Cancelling a transfer that waits for its peer must work without the peer. The engine's state
  // is waited for first and then the bubble, which loses its button once it has followed the
  // change.
  ASSERT_TRUE(until([&] { return t.item("F5") && t.item("F5")->state == TransferState::cancelled; }));
  ASSERT_TRUE(until([&] { return findItem(item("fileBubble-F5"), "cancelButton") == nullptr; }));
}

TEST_F(WindowTest, PhoneConversationHasNoCodeFavouriteOrClipboard) {
  auto s = make("手机页");
  s->ensurePhonePeer("192.168.1.88");
  show(*s);
  click("device-phone-web");
  EXPECT_NE(item("chatPane"), nullptr);
  EXPECT_EQ(text("chatName"), AppState::phoneName);
  // These three must be absent from the conversation with the phone page, although the same pane
  // shows them for a computer.
  for (auto name : {"meetCode", "favoriteButton", "clipboardButton"})
    EXPECT_EQ(findItem(main->window()->contentItem(), name), nullptr) << name;
  EXPECT_EQ(text("composerHint"), "发到手机网页，手机上点「保存到手机」");
}

TEST_F(WindowTest, PhoneEntrySaysWhetherAPhoneIsThere) {
  auto s = make("手机行");
  s->notePhoneOnline("192.168.1.88");
  show(*s);
  auto& peers = main->bridge().peerModel();
  int phone = peers.indexOf(PeerDevice::phoneWebId);
  ASSERT_GE(phone, 0);
  EXPECT_TRUE(peers.value(phone, "online").toBool());
  EXPECT_EQ(peers.value(phone, "preview").toString(), "手机已连通");
  // The page closed a while ago: offline, and not "connected".
  auto gone = *std::find_if(s->discovery().peers().begin(), s->discovery().peers().end(),
                            [](auto& p) { return p.id == PeerDevice::phoneWebId; });
  // Thirty seconds without contact is enough for the phone to count as offline. The changes are
  // made to a copy, so the list learns of them through the upsert, which matches the entry by its
  // id.
  gone.lastSeen = Clock::now() - std::chrono::seconds(30);
  s->discovery().list().upsert(gone);
  settle();
  // The row may have moved now that the phone is offline, so its index is looked up again.
  phone = peers.indexOf(PeerDevice::phoneWebId);
  ASSERT_GE(phone, 0);
  EXPECT_FALSE(peers.value(phone, "online").toBool());
  EXPECT_EQ(peers.value(phone, "preview").toString(), "手机扫码后连上");
}

TEST_F(WindowTest, FavouriteButtonTogglesTheStar) {
  auto s = make("收藏");
  s->discovery().list().upsert(listed("pc-f", "常用", "192.168.1.60", 41789));
  show(*s);
  click("device-pc-f");
  EXPECT_EQ(item("favoriteButton")->property("iconName").toString(), "star");
  click("favoriteButton");
  EXPECT_TRUE(s->settings().isFavorite("pc-f"));
  EXPECT_EQ(item("favoriteButton")->property("iconName").toString(), "star-fill");
  // The star is checked in the settings, on the button and in the list. Index 0 will do for the
  // list, as this is the one device in it.
  EXPECT_TRUE(main->bridge().peerModel().value(0, "favorite").toBool());
  click("favoriteButton");
  EXPECT_FALSE(s->settings().isFavorite("pc-f"));
}

}  // namespace
}  // namespace tessora::testing
