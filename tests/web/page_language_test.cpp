// The browser's language and the pages in it: the Accept-Language rule,
// the texts found in a page, and the English page made from them (the
// real pages in English: tests/language/catalogue_test.cpp).
#include <gtest/gtest.h>

#include "web/page_language.h"

namespace tessora {
namespace {

TEST(AcceptLanguage, TheFirstOfOursByWeight) {
  const auto zh = Language::zh, en = Language::en;
  struct Case {
    const char* header;
    Language want;
  } cases[] = {
      // no header, or none of ours: Tessora's Chinese
      {"", zh},
      {"fr-FR, de;q=0.8", zh},
      {"ja", zh},
      // each of ours, any region or script, any case
      {"zh-CN", zh},
      {"zh-Hant-TW", zh},
      {"ZH", zh},
      {"en-US", en},
      {"en", en},
      {"EN-gb", en},
      // what Chromium sends
      {"en-US,en;q=0.9", en},
      {"zh-CN,zh;q=0.9", zh},
      {"zh-CN,zh;q=0.9,en;q=0.8", zh},
      // the first of ours that the browser has: a language we lack is passed over
      {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5", en},
      {"de, zh;q=0.2, en;q=0.1", zh},
      // weights decide, not order; on a tie the earlier one
      {"zh;q=0.5, en;q=0.6", en},
      {"en;q=0.5, zh;q=0.6", zh},
      {"en, zh", en},
      {"zh, en", zh},
      {"en;q=0.8, en-US;q=0.3, zh;q=0.5", en},
      // q=0 is "not this one"
      {"en;q=0", zh},
      {"en-US;q=0, fr", zh},
      {"zh;q=0, en;q=0.1", en},
      // the wildcard stands for the languages not named, Chinese first
      {"*", zh},
      {"*;q=0.5, zh;q=0", en},
      {"*, en;q=0.5", zh},
      {"fr, *;q=0.1", zh},
      // white space as RFC 9110 allows it, and an upper-case Q
      {"  en-US \t; Q=0.7 ,zh ;q=0.6", en},
      {"zh;q=1.000, en;q=1", zh},
      // malformed ranges and weights are left out, not taken as preferred
      {"en;q=2, zh;q=0.1", zh},
      {"en;q=0.5000, zh;q=0.1", zh},
      {"en;q=.5, zh;q=0.1", zh},
      {"en;q=, zh;q=0.1", zh},
      {"e n, zh;q=0.1", zh},
      {"enormouslylong, zh;q=0.1", zh},
      {"en-, zh;q=0.1", zh},
      {"en-toolongsubtag, zh;q=0.1", zh},
      {",,,en,,", en},
      {";q=0.5", zh},
      {"en;q=0.8;other=x, zh;q=0.7", en},
  };
  for (auto& c : cases) EXPECT_EQ(acceptedLanguage(c.header), c.want) << '"' << c.header << '"';
}

TEST(PageLanguage, TextsInEachLanguage) {
  EXPECT_EQ(textIn(Language::zh, "找不到页面"), "找不到页面");
  EXPECT_EQ(textIn(Language::en, "找不到页面"), "Page not found");
  // Not in the catalogue (a name, a text from elsewhere): as it came.
  EXPECT_EQ(textIn(Language::en, "书房电脑"), "书房电脑");
  EXPECT_EQ(textInN(Language::en, "口令输错太多次，请 {0} 分钟后再试", "口令输错太多次，请 {0} 分钟后再试", 1),
            "Too many wrong PINs; try again in 1 minute");
  EXPECT_EQ(textInN(Language::en, "口令输错太多次，请 {0} 分钟后再试", "口令输错太多次，请 {0} 分钟后再试", 5),
            "Too many wrong PINs; try again in 5 minutes");
  EXPECT_EQ(textInN(Language::zh, "口令输错太多次，请 {0} 分钟后再试", "口令输错太多次，请 {0} 分钟后再试", 5),
            "口令输错太多次，请 5 分钟后再试");
}

struct Found {
  PageText::Place place;
  std::string text;
  std::string raw;
};

std::vector<Found> found(std::string_view page) {
  std::vector<Found> out;
  for (auto& t : pageTexts(page)) out.push_back({t.place, t.text, std::string(page.substr(t.begin, t.end - t.begin))});
  return out;
}

TEST(PageLanguage, TextsOfAPage) {
  using P = PageText::Place;
  struct Case {
    const char* page;
    std::vector<Found> want;
  } cases[] = {
      {"<p>你好</p>", {{P::html, "你好", "你好"}}},
      // the white space around a text is the page's, not the text's
      {"<p>\n   你好 世界  \n</p>", {{P::html, "你好 世界", "你好 世界"}}},
      {"<label class=\"pill\">选择文件<input type=\"file\" multiple></label>", {{P::html, "选择文件", "选择文件"}}},
      {"<p>a &amp; 你</p>", {{P::html, "a & 你", "a &amp; 你"}}},
      // only what holds a Chinese character
      {"<p>Tessora</p><p>…</p>", {}},
      {"<title>Tessora门店码</title>", {{P::html, "Tessora门店码", "Tessora门店码"}}},
      // attributes a user reads or not: each value in its quotes
      {"<input placeholder=\"口令\" aria-label='四位'>",
       {{P::attribute, "口令", "口令"}, {P::attribute, "四位", "四位"}}},
      // comments and style sheets are not shown
      {"<!-- 注释 --><style>body { font-family: \"苹方\"; }</style><p>字</p>", {{P::html, "字", "字"}}},
      // a closing tag ends its element, it does not open another
      {"<style>a{}</style><p>一</p><script></script><p>二</p>", {{P::html, "一", "一"}, {P::html, "二", "二"}}},
      // script literals in either quote, escapes undone; comments and code are not texts
      {"<script>var a = \"你好\"; // 注释\n var b = '第二\\'行\\n'; /* 块 */ f(\"x\");</script>",
       {{P::script, "你好", "你好"}, {P::script, "第二'行\n", "第二\\'行\\n"}}},
      {"<script>var s = \"\\u4f60\";</script>", {{P::script, "你", "\\u4f60"}}},
      // a regular expression with quotes in it is not a literal; a division is no regular expression
      {"<script>var r = /[\"']/.test(x); var n = a / b; var t = \"字\"; var m = (c) / 2 / \"文\";</script>",
       {{P::script, "字", "字"}, {P::script, "文", "文"}}},
      {"<script>function f(x) { return /\"/.test(x) ? \"是\" : \"否\"; }</script>",
       {{P::script, "是", "是"}, {P::script, "否", "否"}}},
      // "</script" ends the script wherever it stands; the text after is the page's
      {"<script>var a = 1;</SCRIPT><p>后</p>", {{P::html, "后", "后"}}},
  };
  for (auto& c : cases) {
    auto got = found(c.page);
    ASSERT_EQ(got.size(), c.want.size()) << c.page;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].place, c.want[i].place) << c.page << " #" << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.page << " #" << i;
      EXPECT_EQ(got[i].raw, c.want[i].raw) << c.page << " #" << i;
    }
  }
}

TEST(PageLanguage, ChineseThatCannotBeTranslatedIsRefused) {
  for (const char* page : {
           "<script>var a = `你好`;</script>",             // a template literal
           "<script>var a = \"你好;</script>",             // a literal left open
           "<script>if (/中/.test(x)) {}</script>",        // a regular expression
           "<script>var 名 = 1;</script>",                 // code
           "<input value=你好>",                           // an unquoted value
           "<p title=\"你好>",                             // a value left open
       })
    EXPECT_THROW(pageTexts(page), std::runtime_error) << page;
}

TEST(PageLanguage, EnglishPagesEscapeForWhereTheTextStands) {
  // "店里电脑" is "the shop's computer": its quote must not end a literal or a value.
  EXPECT_EQ(englishPage("<html lang=\"zh-CN\"><p>店里电脑</p><script>var a = '店里电脑', b = \"店里电脑\";</script>"
                        "<input title='店里电脑'></html>"),
            "<html lang=\"en\"><p>the shop's computer</p><script>var a = 'the shop\\'s computer', b = \"the shop's "
            "computer\";</script><input title='the shop&#39;s computer'></html>");
  // A text without English stays as written.
  EXPECT_EQ(englishPage("<p>没有这句</p>"), "<p>没有这句</p>");
}

}  // namespace
}  // namespace tessora
