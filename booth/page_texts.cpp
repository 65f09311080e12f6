// Writes the Chinese texts of the pages (as served) as a gettext template,
// for the catalogue beside the program's own texts:
//   tessora_page_texts OUT.pot SOURCE_DIR PART...
// Each text names the lines of the page parts (relative to SOURCE_DIR) it
// is written on. Fails on a page text that could not be translated.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "booth/store_page.h"
#include "web/page_language.h"
#include "web/phone_page.h"

using namespace tessora;

namespace {

std::string poString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a part holds the text as the page does: a literal or a value in its
// quotes, a text between tags as the whole of what stands there.
std::vector<size_t> placesOf(const std::string& part, const PageText& t, std::string_view raw) {
  std::vector<size_t> found;
  for (auto at = part.find(raw); at != std::string::npos; at = part.find(raw, at + 1)) {
    size_t before = at, after = at + raw.size();
    if (t.place != PageText::Place::html) {
      if (before > 0 && after < part.size() && part[before - 1] == t.quote && part[after] == t.quote) found.push_back(at);
      continue;
    }
    while (before > 0 && isSpace(part[before - 1])) --before;
    while (after < part.size() && isSpace(part[after])) ++after;
    if ((before == 0 || part[before - 1] == '>') && (after == part.size() || part[after] == '<')) found.push_back(at);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tessora_page_texts OUT.pot SOURCE_DIR PART...\n";
    return 2;
  }
  std::string sourceDir = argv[2];
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(sourceDir + "/" + argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "tessora_page_texts: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    parts.emplace_back(argv[i], text.str());
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> refs;
  const std::pair<const char*, std::string_view> pages[] = {{"web/phone_page.html", phonePage()},
                                                            {"booth/store_page.html", storePage()}};
  for (auto& [pageName, page] : pages) {
    std::vector<PageText> texts;
    try {
      texts = pageTexts(page);
    } catch (const std::exception& e) {
      std::cerr << "tessora_page_texts: " << pageName << ": " << e.what() << "\n";
      return 1;
    }
    for (auto& t : texts) {
      auto& where = refs[t.text];
      if (where.empty()) order.push_back(t.text);
      bool found = false;
      for (auto& [name, text] : parts)
        for (auto at : placesOf(text, t, page.substr(t.begin, t.end - t.begin))) {
          found = true;
          auto ref = name + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + long(at), '\n'));
          if (std::find(where.begin(), where.end(), ref) == where.end()) where.push_back(ref);
        }
      if (!found && std::find(where.begin(), where.end(), pageName) == where.end()) where.push_back(pageName);
    }
  }
  std::ostringstream pot;
  pot << "# The texts of the pages phones and customers open.\n"
      << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      << "\"Content-Transfer-Encoding: 8bit\\n\"\n";
  for (auto& text : order) {
    pot << "\n#:";
    for (auto& r : refs[text]) pot << " " << r;
    pot << "\nmsgid " << poString(text) << "\nmsgstr \"\"\n";
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << pot.str();
  return out ? 0 : 1;
}
