// The window's computed parts without a window: preview text, conversation
// order, addresses in texts, avatar colours and letters, the address line,
// the sidebar's tips, history dates, the order of offered files and the
// first window frame.
#include "app/view_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "peer_fixture.h"

namespace tessora::testing {
namespace {

PeerDevice peer(const std::string& id, const std::string& name, const std::string& host) {
  return peerNamed(id, name, host);
}

// Positional initialisation, so it depends on the order of ChatLine's fields. Times are whole
// seconds after the clock's epoch, which makes the order depend on the given number alone and not
// on when the test runs.
ChatLine line(const std::string& id, const std::string& peerId, const std::string& peerName, const std::string& text,
              int second = 0) {
  return ChatLine{id, peerId, peerName, false, text, Clock::time_point{} + std::chrono::seconds(second)};
}

// Uses the same epoch as line(), so a text and a file given the same second compare as exactly
// simultaneous.
TransferItem row(const std::string& id, const std::string& peerId, const std::string& peerName,
                 const std::string& title, int second = 0) {
  TransferItem r;
  r.id = id;
  r.peerId = peerId;
  r.peerName = peerName;
  r.title = title;
  r.created = Clock::time_point{} + std::chrono::seconds(second);
  return r;
}

TEST(PreviewText, LastLineThenNewestRowThenAddress) {
  auto a = peer("pc-a", "书房", "192.168.1.20");
  // Rows are kept newest first.
  std::vector<TransferItem> rows{row("r3", "pc-a", "书房", "新.zip"), row("r2", "pc-b", "客厅", "别人的.pdf"),
                                 row("r1", "pc-a", "书房", "旧.txt")};
  struct Case {
    const char* what;
    std::vector<ChatLine> messages;
    std::vector<TransferItem> rows;
    std::string expected;
  };
  // The choice falls through three levels: the last line with the device's id, else the first row
  // with its id, else host and port. Matching goes by id alone: lines stored under the old name
  // "旧名" still count for pc-a, while a device that merely shares the name "书房" does not.
  std::vector<Case> cases{
      {"nothing yet: the address with its port", {}, {}, "192.168.1.20:41789"},
      {"only other devices' rows", {}, {row("r2", "pc-b", "客厅", "别人的.pdf")}, "192.168.1.20:41789"},
      {"a row of another device with the same name", {}, {row("r4", "pc-c", "书房", "同名的.pdf")}, "192.168.1.20:41789"},
      {"newest row", {}, rows, "新.zip"},
      {"last line by id", {line("1", "pc-a", "旧名", "第一句"), line("2", "pc-a", "旧名", "第二句")}, rows, "第二句"},
      {"a line of another device with the same name",
       {line("1", "pc-a", "书房", "第一句"), line("2", "other", "书房", "名字对上")}, rows, "第一句"},
      {"other devices' lines do not count", {line("1", "pc-a", "书房", "我的"), line("2", "pc-b", "客厅", "别人的")}, rows,
       "我的"},
  };
  for (auto& c : cases) EXPECT_EQ(previewText(a, c.messages, c.rows), c.expected) << c.what;
}

TEST(PreviewText, ThePhoneSaysWhetherItIsThere) {
  auto phone = peer(PeerDevice::phoneWebId, "手机网页", "192.168.1.88");
  auto arrived = line("A", PeerDevice::phoneWebId, "手机网页", AppState::phoneArrivedLine);
  arrived.kind = ChatLine::Kind::phoneArrived;
  struct Case {
    const char* what;
    bool online;
    std::vector<ChatLine> messages;
    std::vector<TransferItem> rows;
    std::string expected;
  };
  std::vector<Case> cases{
      {"online, only the arrival line", true, {arrived}, {}, "手机已连通"},
      {"offline, only the arrival line", false, {arrived}, {}, "手机扫码后连上"},
      {"offline, nothing at all", false, {}, {}, "手机扫码后连上"},
      {"a message before the arrival line", false, {line("1", PeerDevice::phoneWebId, "手机网页", "收到了"), arrived}, {},
       "收到了"},
      {"a file sent to it", true, {arrived}, {row("r1", PeerDevice::phoneWebId, "手机网页", "照片.zip")}, "照片.zip"},
  };
  for (auto& c : cases) {
    phone.online = c.online;
    EXPECT_EQ(previewText(phone, c.messages, c.rows), c.expected) << c.what;
  }
}

// Both devices share name and host, so only the id can tell their lines and rows apart.
TEST(ChatItems, OneConversationPerDeviceInTimeOrder) {
  // Four addresses on one host, all named the same: each its own conversation.
  auto a = peer("manual-127.0.0.1-46100", "127.0.0.1", "127.0.0.1");
  auto b = peer("manual-127.0.0.1-46101", "127.0.0.1", "127.0.0.1");
  b.port = 46101;
  // A3 (second 6) is stored before A4 (second 5), so taking the lines in stored order would give
  // the wrong result. By time the whole is A1 at 1, R1 at 3, A2 at 4, A4 and R2 at 5, A3 at 6, R3
  // at 7.
  std::vector<ChatLine> messages{line("A1", a.id, "127.0.0.1", "一", 1), line("B1", b.id, "127.0.0.1", "别人", 2),
                                 line("A2", a.id, "127.0.0.1", "二", 4), line("A3", a.id, "127.0.0.1", "三", 6),
                                 line("A4", a.id, "127.0.0.1", "同一秒", 5)};
  // Newest first, as the engine keeps them.
  std::vector<TransferItem> rows{row("R3", a.id, "127.0.0.1", "3", 7), row("X2", b.id, "127.0.0.1", "x", 3),
                                 row("R2", a.id, "127.0.0.1", "2", 5), row("R1", a.id, "127.0.0.1", "1", 3)};
  // Reduces the items to their ids, so one comparison covers both order and completeness and a
  // mismatch prints readably.
  auto ids = [](const std::vector<DisplayItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.id);
    return out;
  };
  auto items = chatItems(a, messages, rows);
  // Texts and files by time; at the same time texts first, rows oldest first.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"A1", "R1", "A2", "A4", "R2", "A3", "R3"}));
  // An ASSERT and not an EXPECT: it leaves the test before the indexing below could run past a
  // shorter vector.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(items[0].isText());
  EXPECT_EQ(std::get<ChatLine>(items[0].kind).text, "一");
  EXPECT_FALSE(items[1].isText());
  EXPECT_EQ(std::get<TransferItem>(items[1].kind).title, "1");
  EXPECT_EQ(ids(chatItems(b, messages, rows)), (std::vector<std::string>{"B1", "X2"}));
  // Name and host match the others, but the id is unknown: the conversation must be empty, not
  // borrowed.
  EXPECT_TRUE(chatItems(peer("pc-z", "127.0.0.1", "127.0.0.1"), messages, rows).empty());
  // The newest item, text or file, is the last one: the view scrolls to it.
  messages.push_back(line("A5", a.id, "127.0.0.1", "新的一句", 8));
  // Second 8 lies after R3 at 7, so the new text must land behind a file that was last until now.
  EXPECT_EQ(ids(chatItems(a, messages, rows)).back(), "A5");
}

TEST(FindLinks, AddressesInText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> links;  // shown text, address
  };
  std::vector<Case> cases{
      {"看这个 https://example.com/a?b=1&c=2 好", {{"https://example.com/a?b=1&c=2", "https://example.com/a?b=1&c=2"}}},
      {"网址：http://192.168.1.8:41788/。", {{"http://192.168.1.8:41788/", "http://192.168.1.8:41788/"}}},
      {"请打开https://例子", {}},
      {"去 www.example.org 看看", {{"www.example.org", "http://www.example.org"}}},
      {"下载 baidu.com/s?wd=1, 然后", {{"baidu.com/s?wd=1", "http://baidu.com/s?wd=1"}}},
      {"(见 https://en.wikipedia.org/wiki/Foo_(bar))", {{"https://en.wikipedia.org/wiki/Foo_(bar)", "https://en.wikipedia.org/wiki/Foo_(bar)"}}},
      {"写信给 me@example.com。", {{"me@example.com", "mailto:me@example.com"}}},
      {"两个 http://a.cn 和 HTTPS://B.CN/x.", {{"http://a.cn", "http://a.cn"}, {"HTTPS://B.CN/x", "HTTPS://B.CN/x"}}},
      {"文件名 报告.pdf 和 v1.2.3 和 readme.md 不是网址", {}},
      {"javascript:alert(1) file:///etc/passwd", {}},
      {"no link here.", {}},
      {"", {}},
  };
  for (auto& c : cases) {
    auto found = findLinks(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    // begin and end are byte offsets into the UTF-8 text, end exclusive; counting characters
    // instead would shift every link that follows Chinese text.
    for (auto& l : found) got.emplace_back(c.text.substr(l.begin, l.end - l.begin), l.url);
    EXPECT_EQ(got, c.links) << c.text;
  }
}

// No time limit is asserted: a search that grows with the square of the length shows up as a test
// that hardly ends.
TEST(FindLinks, LongTextWithoutSpacesStaysLinear) {
  // A peer's text of one huge word: every position is examined once or twice.
  for (char separator : {',', '('}) {
    std::string text(2'000'000, 'a');
    // Every third byte becomes a separator, leaving about 667,000 short pieces "aa" without a
    // single space. None contains a dot or a scheme, so the result must be empty.
    for (size_t i = 0; i < text.size(); i += 3) text[i] = separator;
    text.back() = ')';
    EXPECT_TRUE(findLinks(text).empty()) << separator;
  }
}

TEST(FindLinks, LongTrailsOfPunctuationAndClosers) {
  // Every '!' and ')' below starts a candidate whose trailing run reaches
  // the end of its word: each must cost little, or these take hours.
  const size_t n = 400'000;
  EXPECT_TRUE(findLinks(std::string(2'000'000, '!')).empty());
  std::string closers;
  for (size_t k = 0; k < n; ++k) closers += "a)";
  EXPECT_TRUE(findLinks(closers + std::string(n, ')')).empty());

  // Three addresses, each followed by long runs to trim. The first keeps "(b)" and loses 400,000
  // closers and as many exclamation marks. The second has its openers in front of the address, so
  // they must not justify the closers behind it. The third does the same with square brackets and
  // full stops.
  std::string text = "看 http://x.cn/a_(b)" + std::string(n, ')') + std::string(n, '!') + " 和 " + closers +
                     " " + std::string(n, '(') + "https://y.io/p" + std::string(n, ')') + "!" +
                     " 再 " + std::string(n, '[') + "www.example.org/[q]" + std::string(n, ']') + std::string(n, '.');
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& l : findLinks(text)) got.emplace_back(text.substr(l.begin, l.end - l.begin), l.url);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"http://x.cn/a_(b)", "http://x.cn/a_(b)"},
                     {"https://y.io/p", "https://y.io/p"},
                     {"www.example.org/[q]", "http://www.example.org/[q]"}}));
}

TEST(FindLinks, ClosersBelongToTheAddressOnlyWhenItOpenedThem) {
  struct Case {
    std::string text, shown;
  };
  std::vector<Case> cases{
      {"http://a.cn/x)", "http://a.cn/x"},
      {"http://a.cn/(x))!", "http://a.cn/(x)"},
      {"http://a.cn/([x)]", "http://a.cn/([x)]"},
      {"http://a.cn/(x)])", "http://a.cn/(x)"},
      {"http://a.cn/((x)).,)", "http://a.cn/((x))"},
      {"http://a.cn/x)!)(", "http://a.cn/x)!)("},
      {"(http://a.cn/[x])]).", "http://a.cn/[x]"},
  };
  for (auto& c : cases) {
    auto found = findLinks(c.text);
    // Guards found[0] below; a case with no link ends the test here instead of reading an empty
    // vector.
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(c.text.substr(found[0].begin, found[0].end - found[0].begin), c.shown) << c.text;
  }
}

// The limit counts characters, not bytes: "ab中文" is 8 bytes but 4 characters, so it passes a limit
// of 4 uncut and is cut only at 3. The number in the note is the full length, not the part left
// out.
TEST(ShownText, LongTextsAreCutWithTheirLength) {
  EXPECT_EQ(shownText(""), "");
  EXPECT_EQ(shownText("ab中文", 4), "ab中文");
  EXPECT_EQ(shownText("ab中文", 3), "ab中…（共 4 字）");
  EXPECT_EQ(shownText("中文字", 1), "中…（共 3 字）");  // never half a character
  std::string exact;
  // 20,000 characters (60,000 bytes) is the longest text the default limit leaves whole; changing
  // that default means changing this test.
  for (int k = 0; k < 20000; ++k) exact += "字";
  EXPECT_EQ(shownText(exact), exact);
  // 20,000 + 2 + 100,000 gives the 120,002 in the note, while the shown part is exactly the first
  // 20,000 characters.
  std::string longer = exact + "尾巴" + std::string(100000, 'x');
  EXPECT_EQ(shownText(longer), exact + "…（共 120002 字）");
}

TEST(DisplayName, DirectionControlsAreDropped) {
  // U+202E makes the text after it display right to left, so "photo", U+202E, "gpj.jar" would look
  // like "photoraj.jpg" although it ends in .jar. Combining marks and joiners do not reverse
  // anything and are needed to form characters, so they must survive.
  std::vector<std::pair<std::string, std::string>> cases{
      {"photo\u202Egpj.jar", "photogpj.jar"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee", "abcde"},
      {"\u2066f\u2067g\u2068h\u2069i", "fghi"},
      {"\u200Ej\u200Fk\u061Cl", "jkl"},
      {"书房的 Mac mini", "书房的 Mac mini"},
      {"e\xCC\x81tude \u200D\u2060", "e\xCC\x81tude \u200D\u2060"},  // marks and joiners stay
      {"", ""},
  };
  for (auto& [name, shown] : cases) EXPECT_EQ(displayName(name), shown) << name;
}

TEST(LinkedHtml, EscapesTextAndLinksAddresses) {
  // The address ends at the quote, which therefore appears as &quot; after the link. The ampersand
  // is escaped in both the href and the visible text, and the line break becomes <br>. The two
  // adjacent literals in the expected colour join to #387866, so a change of palette::celadon
  // breaks this text.
  auto html = linkedHtml("<b>看</b> https://x.cn/?a=1&b=\"2\"\n第二行", palette::celadon);
  EXPECT_EQ(html,
            "<div style=\"white-space: pre-wrap\">&lt;b&gt;看&lt;/b&gt; "
            "<a href=\"https://x.cn/?a=1&amp;b=\" style=\"color:#38786" "6; text-decoration: underline\">"
            "https://x.cn/?a=1&amp;b=</a>&quot;2&quot;<br>第二行</div>");
}

TEST(PeerColor, DjbHashPicksOneOfSix) {
  // The order matters as much as the values: the position in this list is the index that
  // peerColorIndex returns.
  const std::vector<Rgb> entries{palette::celadon, palette::cinnabar, {0.40, 0.34, 0.58},
                                 {0.18, 0.40, 0.55}, {0.58, 0.40, 0.20}, {0.26, 0.44, 0.32}};
  // Indices worked out independently of this code (Python, arbitrary precision mod 2^64).
  std::vector<std::pair<std::string, size_t>> vectors{
      {"", 5}, {"a", 4}, {"c", 0}, {"d", 1}, {"e", 2}, {"f", 3}, {"phone-web", 2}, {"客厅电脑", 3},
      {"manual-192.168.1.8-41789", 4}, {"5F0C2B1E-8D3A-4C4B-9E21-7A0D5C3B9F10", 2}, {std::string(40, 'x'), 5}};
  for (auto& [id, index] : vectors) {
    EXPECT_EQ(peerColorIndex(id), index) << id;
    EXPECT_EQ(peerColor(id), entries[index]) << id;
  }
}

TEST(AvatarInitial, FirstCharacterAfterSpacesAndTabs) {
  // A first character here is what the reader sees as one, not one code point: a letter with its
  // accent, a thumb with its skin tone and both halves of a flag stay together. A name of blanks
  // alone gives an empty string.
  std::vector<std::pair<std::string, std::string>> cases{
      {"书房电脑", "书"}, {" \t Mac mini", "M"}, {"", ""}, {" \t ", ""}, {"é-pc", "é"},
      {"e\xCC\x81tude", "e\xCC\x81"},                                  // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},  // thumbs up, skin tone
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 PC", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"},  // flag: two regional letters
  };
  for (auto& [name, initial] : cases) EXPECT_EQ(avatarInitial(name), initial) << name;
}

// Without any address the port is left out as well. Several addresses are separated by two spaces
// and keep the order given.
TEST(AddressLine, AddressesThenPort) {
  EXPECT_EQ(addressLine({}, 41789), "还没有局域网地址");
  EXPECT_EQ(addressLine({"192.168.1.8"}, 41789), "192.168.1.8 · 端口 41789");
  EXPECT_EQ(addressLine({"192.168.1.8", "10.0.0.3"}, 5000), "192.168.1.8  10.0.0.3 · 端口 5000");
}

TEST(NetworkTip, NamesThisComputersFirstAddress) {
  struct Case {
    std::vector<std::string> ips;
    uint16_t port;
    std::string expected;
  };
  std::vector<Case> cases{
      {{"10.0.3.15"}, 41789, "找不到对方时，在对方电脑上点「添加 IP」，填这台电脑的地址 10.0.3.15。不要填 VPN 的地址。"},
      {{"172.16.5.2", "192.168.1.8"}, 41789,
       "找不到对方时，在对方电脑上点「添加 IP」，填这台电脑的地址 172.16.5.2。不要填 VPN 的地址。"},
      {{"192.168.1.8"}, 41800,
       "找不到对方时，在对方电脑上点「添加 IP」，填这台电脑的地址 192.168.1.8，端口填 41800。不要填 VPN 的地址。"},
      {{}, 41789, "这台电脑还没有局域网地址：先连上 Wi-Fi 或网线。"},
  };
  for (auto& c : cases) EXPECT_EQ(networkTip(c.ips, c.port), c.expected) << c.ips.size() << " " << c.port;
}

TEST(SidebarNotice, OnlyWhatKeepsOthersAway) {
  struct Case {
    bool listenFailed;
    DiscoverMode mode;
    std::string expected;
  };
  // A failed listen outranks the discovery mode, since the notice is the same for everyone and
  // off. The port is passed in every case but appears only in that message.
  std::vector<Case> cases{
      {false, DiscoverMode::everyone, ""},
      {false, DiscoverMode::favorites, "只让收藏的人发现我"},
      {false, DiscoverMode::off, "已关闭发现，别人找不到这台电脑"},
      {true, DiscoverMode::everyone, "无法监听端口 41800，请在设置里换一个"},
      {true, DiscoverMode::off, "无法监听端口 41800，请在设置里换一个"},
  };
  for (auto& c : cases) EXPECT_EQ(sidebarNotice(c.listenFailed, 41800, c.mode), c.expected) << int(c.mode);
}

// Runs with the local time zone set to `tz`, then puts the old one back.
class LocalZone {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer be valid
  // after setenv. The zone is process-wide, so two of these must not overlap on different threads.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // A TZ that was never set must be removed again: set to an empty string it would mean
    // something else to the C library.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from holding an empty string.
  std::optional<std::string> old_;
};

TEST(HistoryTimeText, ChineseDatesWithTheYearOnlyWhenNotThisOne) {
  // 2026-12-14 06:05:30 UTC
  const double t = 1797228330;
  struct Case {
    const char* zone;
    double when, now;
    std::string expected;
  };
  // POSIX zone strings count westwards, so "CST-8" is eight hours ahead of UTC and 06:05 becomes
  // 14:05. The year is compared in local time: for 1798761599 with now an hour later, UTC has
  // moved on to 2027 and shows 2026, while in Beijing both moments already lie in 2027. NaN and
  // 1e300 must yield an empty text, because converting them to an integer time is undefined.
  std::vector<Case> cases{
      {"CST-8", t, t + 3600, "12月14日 14:05"},
      {"UTC0", t, t, "12月14日 06:05"},
      {"CST-8", t - 14 * 86400 + 0.9, t, "11月30日 14:05"},
      {"CST-8", t - 360 * 86400, t, "2025年12月19日 14:05"},
      // New Year's Eve in UTC is already the new year in Beijing.
      {"UTC0", 1798761599, 1798761599 + 3600, "2026年12月31日 23:59"},
      {"CST-8", 1798761599, 1798761599 + 3600, "1月1日 07:59"},
      {"CST-8", std::nan(""), t, ""},
      {"CST-8", 1e300, t, ""},
  };
  for (auto& c : cases) {
    // Lives for one round of the loop, so the call below runs in the case's zone and the old one
    // is back before the next.
    LocalZone zone(c.zone);
    EXPECT_EQ(historyTimeText(c.when, c.now), c.expected) << c.zone << " " << c.when;
  }
}

TEST(NaturalLess, OfferedFilesInFileManagerOrder) {
  // Case is ignored at first and digit runs compare by value, so 图2 comes before 图10. Equal values
  // put fewer zeros first: 图2, then 图02. The folder 照片/ and its contents precede 照片.zip, although
  // "." sorts before "/" as a byte.
  std::vector<std::string> expected{"a.txt",        "B.txt",         "c.txt",      "图1.jpg",  "图2.jpg",
                                    "图02.jpg",     "图10.jpg",      "图100.jpg",  "照片/",    "照片/1.png",
                                    "照片/9.png",   "照片/10.png",   "照片/子/1.png", "照片.zip"};
  auto shuffled = expected;
  // A fixed seed repeats the same shuffles on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // std::sort is not stable, so names that compared as equal could come out in a different order
    // from round to round. The comparison therefore has to decide every pair in the list.
    std::sort(shuffled.begin(), shuffled.end(), [](auto& a, auto& b) { return naturalLess(a, b); });
    ASSERT_EQ(shuffled, expected) << round;
  }
  // Never both ways: a strict order even for names equal but for case or zeros.
  for (auto& a : expected)
    for (auto& b : expected) EXPECT_FALSE(naturalLess(a, b) && naturalLess(b, a)) << a << " " << b;
  // Exactly one of the two must hold. Which one is left open on purpose of the comparison, but
  // they may not tie.
  EXPECT_TRUE(naturalLess("A.txt", "a.txt") != naturalLess("a.txt", "A.txt"));
}

TEST(FitMainWindow, SizesFromTheVisibleFrame) {
  struct Case {
    std::optional<Frame> visible;
    Frame current;
    Frame expected;
  };
  // The size is 860 × 560, reduced to the visible size less 40 and then raised to at least 640 ×
  // 480: 800 × 500 gives 760 × 480. The centre is kept: 620 + 100 = 720, and 720 - 430 = 290. An
  // origin left of or above the screen moves 20 inside its edge, so on 600 × 400 the computed -20,
  // -40 becomes 20, 20, while y = 10 on 800 × 500 is already inside and stays.
  std::vector<Case> cases{
      // Centred where the window was.
      {Frame{0, 0, 1440, 900}, Frame{290, 170, 860, 560}, Frame{290, 170, 860, 560}},
      {Frame{0, 0, 1440, 900}, Frame{620, 400, 200, 100}, Frame{290, 170, 860, 560}},
      {Frame{0, 0, 1024, 600}, Frame{82, 20, 860, 560}, Frame{82, 20, 860, 560}},
      {Frame{0, 0, 800, 500}, Frame{20, 10, 760, 480}, Frame{20, 10, 760, 480}},
      // Small screens: never below 640 × 480.
      {Frame{0, 0, 600, 400}, Frame{0, 0, 600, 400}, Frame{20, 20, 640, 480}},
      // Off the top-left corner of a second screen: moved back onto it.
      {Frame{1440, 30, 1280, 800}, Frame{1400, 0, 100, 100}, Frame{1460, 50, 860, 560}},
      // No screen.
      {std::nullopt, Frame{640, 400, 0, 0}, Frame{210, 120, 860, 560}},
  };
  for (auto& c : cases) {
    auto f = fitMainWindow(c.visible, c.current);
    EXPECT_EQ(f, c.expected) << f.x << "," << f.y << " " << f.width << "×" << f.height;
  }
}

}  // namespace
}  // namespace tessora::testing
