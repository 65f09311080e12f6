// Every text the sources mark (the C++ and the window's QML) has an English
// text in the program: not missing, not empty, not fuzzy (msgfmt leaves those
// out), with the same placeholders, and plural texts with both English forms.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "booth/store_page.h"
#include "core/language.h"
#include "web/page_language.h"
#include "web/phone_page.h"

namespace tessora {
namespace {

struct PotEntry {
  std::string msgid;
  bool plural = false;
  std::string where;
};

std::string unquote(const std::string& line) {
  auto a = line.find('"'), b = line.rfind('"');
  std::string out;
  for (size_t i = a + 1; i < b; ++i) {
    if (line[i] == '\\' && i + 1 < b) {
      char c = line[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

// The msgids of the extracted template, as xgettext writes them.
std::vector<PotEntry> readPot(const std::string& path) {
  std::ifstream in(path);
  std::vector<PotEntry> entries;
  std::string line, where;
  std::string* field = nullptr;
  PotEntry cur;
  std::string ignored;
  auto finish = [&] {
    if (!cur.msgid.empty()) entries.push_back(cur);
    cur = PotEntry{};
  };
  while (std::getline(in, line)) {
    if (line.rfind("#:", 0) == 0) {
      if (field) finish();
      field = nullptr;
      cur.where = line.substr(3);
    } else if (line.rfind("msgid_plural ", 0) == 0) {
      cur.plural = true;
      field = &ignored;
    } else if (line.rfind("msgid ", 0) == 0) {
      if (field) finish();
      cur.msgid = unquote(line);
      field = &cur.msgid;
    } else if (line.rfind("msgstr", 0) == 0) {
      field = &ignored;
    } else if (!line.empty() && line[0] == '"' && field) {
      *field += unquote(line);
    }
  }
  finish();
  return entries;
}

// The terminal's {0}, {1} and the window's %1, %2, %n alike.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex slot("\\{[0-9]+\\}|%[1-9n]");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), slot); it != std::sregex_iterator(); ++it) found.insert(it->str());
  return found;
}

TEST(Catalogue, EveryMarkedTextHasEnglish) {
  auto entries = readPot(TESSORA_POT_FILE);
  ASSERT_GT(entries.size(), 300u) << "is " << TESSORA_POT_FILE << " the extracted template?";
  size_t checked = 0;
  for (auto& e : entries) {
    auto* forms = lang::english(e.msgid);
    if (!forms) {
      ADD_FAILURE() << e.where << ": no English (missing, empty or fuzzy) for: " << e.msgid;
      continue;
    }
    ASSERT_EQ(forms->size(), e.plural ? 2u : 1u) << e.msgid;
    for (auto& english : *forms) {
      EXPECT_FALSE(english.empty()) << e.msgid;
      EXPECT_EQ(placeholders(english), placeholders(e.msgid)) << e.where << ": " << e.msgid << " -> " << english;
    }
    ++checked;
  }
  EXPECT_EQ(checked, entries.size());
}

// The texts are Chinese; the English side must not have kept a Chinese one.
TEST(Catalogue, EnglishHoldsNoChinese) {
  static const std::regex cjk("[\\xE3-\\xE9][\\x80-\\xBF][\\x80-\\xBF]|\\xEF\\xBC[\\x80-\\xBF]");
  for (auto& e : readPot(TESSORA_POT_FILE))
    if (auto* forms = lang::english(e.msgid))
      for (auto& english : *forms) {
        // Arrows and dots of Tessora's lines are not Chinese.
        std::string rest = std::regex_replace(english, std::regex("→|…|·"), "");
        EXPECT_FALSE(std::regex_search(rest, cjk)) << e.msgid << " -> " << english;
      }
}

// The pages as served: each text of theirs is in the template, has English,
// and the English page holds no Chinese (the style sheet's font names aside).
TEST(Catalogue, EveryPageTextHasEnglish) {
  std::set<std::string> extracted;
  for (auto& e : readPot(TESSORA_POT_FILE)) extracted.insert(e.msgid);
  for (auto page : {phonePage(), storePage()}) {
    auto texts = pageTexts(page);
    ASSERT_GT(texts.size(), 20u);
    for (auto& t : texts) {
      EXPECT_TRUE(extracted.count(t.text)) << "not in the template: " << t.text;
      EXPECT_NE(lang::english(t.text), nullptr) << "no English for: " << t.text;
    }
    auto english = englishPage(page);
    auto style = english.find("<style>"), styleEnd = english.find("</style>");
    ASSERT_LT(style, styleEnd);
    EXPECT_FALSE(hasChinese(english.substr(0, style) + english.substr(styleEnd))) << english;
    EXPECT_NE(english.find("<html lang=\"en\">"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessora
