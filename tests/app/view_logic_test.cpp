// The window's computed parts without a window: preview text, conversation
// order, addresses in texts, avatar colours and letters, the address line
// and the first window frame.
#include "app/view_logic.h"

#include <gtest/gtest.h>

namespace tessora::testing {
namespace {

PeerDevice peer(const std::string& id, const std::string& name, const std::string& host) {
  PeerDevice p;
  p.id = id;
  p.name = name;
  p.host = host;
  p.port = 41789;
  return p;
}

ChatLine line(const std::string& id, const std::string& peerId, const std::string& peerName, const std::string& text,
              int second = 0) {
  return ChatLine{id, peerId, peerName, false, text, Clock::time_point{} + std::chrono::seconds(second)};
}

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

TEST(ChatItems, OneConversationPerDeviceInTimeOrder) {
  // Four addresses on one host, all named the same: each its own conversation.
  auto a = peer("manual-127.0.0.1-46100", "127.0.0.1", "127.0.0.1");
  auto b = peer("manual-127.0.0.1-46101", "127.0.0.1", "127.0.0.1");
  b.port = 46101;
  std::vector<ChatLine> messages{line("A1", a.id, "127.0.0.1", "一", 1), line("B1", b.id, "127.0.0.1", "别人", 2),
                                 line("A2", a.id, "127.0.0.1", "二", 4), line("A3", a.id, "127.0.0.1", "三", 6),
                                 line("A4", a.id, "127.0.0.1", "同一秒", 5)};
  // Newest first, as the engine keeps them.
  std::vector<TransferItem> rows{row("R3", a.id, "127.0.0.1", "3", 7), row("X2", b.id, "127.0.0.1", "x", 3),
                                 row("R2", a.id, "127.0.0.1", "2", 5), row("R1", a.id, "127.0.0.1", "1", 3)};
  auto ids = [](const std::vector<DisplayItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.id);
    return out;
  };
  auto items = chatItems(a, messages, rows);
  // Texts and files by time; at the same time texts first, rows oldest first.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"A1", "R1", "A2", "A4", "R2", "A3", "R3"}));
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(items[0].isText());
  EXPECT_EQ(std::get<ChatLine>(items[0].kind).text, "一");
  EXPECT_FALSE(items[1].isText());
  EXPECT_EQ(std::get<TransferItem>(items[1].kind).title, "1");
  EXPECT_EQ(ids(chatItems(b, messages, rows)), (std::vector<std::string>{"B1", "X2"}));
  EXPECT_TRUE(chatItems(peer("pc-z", "127.0.0.1", "127.0.0.1"), messages, rows).empty());
  // The newest item, text or file, is the last one: the view scrolls to it.
  messages.push_back(line("A5", a.id, "127.0.0.1", "新的一句", 8));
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
    for (auto& l : found) got.emplace_back(c.text.substr(l.begin, l.end - l.begin), l.url);
    EXPECT_EQ(got, c.links) << c.text;
  }
}

TEST(FindLinks, LongTextWithoutSpacesStaysLinear) {
  // A peer's text of one huge word: every position is examined once or twice.
  for (char separator : {',', '('}) {
    std::string text(2'000'000, 'a');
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
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(c.text.substr(found[0].begin, found[0].end - found[0].begin), c.shown) << c.text;
  }
}

TEST(ShownText, LongTextsAreCutWithTheirLength) {
  EXPECT_EQ(shownText(""), "");
  EXPECT_EQ(shownText("ab中文", 4), "ab中文");
  EXPECT_EQ(shownText("ab中文", 3), "ab中…（共 4 字）");
  EXPECT_EQ(shownText("中文字", 1), "中…（共 3 字）");  // never half a character
  std::string exact;
  for (int k = 0; k < 20000; ++k) exact += "字";
  EXPECT_EQ(shownText(exact), exact);
  std::string longer = exact + "尾巴" + std::string(100000, 'x');
  EXPECT_EQ(shownText(longer), exact + "…（共 120002 字）");
}

TEST(DisplayName, DirectionControlsAreDropped) {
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
  auto html = linkedHtml("<b>看</b> https://x.cn/?a=1&b=\"2\"\n第二行", palette::celadon);
  EXPECT_EQ(html,
            "<div style=\"white-space: pre-wrap\">&lt;b&gt;看&lt;/b&gt; "
            "<a href=\"https://x.cn/?a=1&amp;b=\" style=\"color:#38786" "6; text-decoration: underline\">"
            "https://x.cn/?a=1&amp;b=</a>&quot;2&quot;<br>第二行</div>");
}

TEST(PeerColor, DjbHashPicksOneOfSix) {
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
  std::vector<std::pair<std::string, std::string>> cases{
      {"书房电脑", "书"}, {" \t Mac mini", "M"}, {"", ""}, {" \t ", ""}, {"é-pc", "é"},
      {"e\xCC\x81tude", "e\xCC\x81"},                                  // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},  // thumbs up, skin tone
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 PC", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"},  // flag: two regional letters
  };
  for (auto& [name, initial] : cases) EXPECT_EQ(avatarInitial(name), initial) << name;
}

TEST(AddressLine, AddressesThenPort) {
  EXPECT_EQ(addressLine({}, 41789), "还没有局域网地址");
  EXPECT_EQ(addressLine({"192.168.1.8"}, 41789), "192.168.1.8 · 端口 41789");
  EXPECT_EQ(addressLine({"192.168.1.8", "10.0.0.3"}, 5000), "192.168.1.8  10.0.0.3 · 端口 5000");
}

TEST(FitMainWindow, SizesFromTheVisibleFrame) {
  struct Case {
    std::optional<Frame> visible;
    Frame current;
    Frame expected;
  };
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
