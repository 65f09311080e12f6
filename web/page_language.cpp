#include "web/page_language.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tessora {

namespace {

std::string_view trimmedOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int thousandths = 0, scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (whole == 1 && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return whole * 1000 + thousandths;
}

// language-range = 1*8ALPHA *( "-" 1*8alphanum ) / "*"; its first subtag, lower-cased.
std::optional<std::string> primaryTag(std::string_view range) {
  if (range == "*") return std::string("*");
  std::string primary;
  size_t part = 0, length = 0;
  for (char c : range) {
    if (c == '-') {
      if (length == 0) return std::nullopt;
      ++part;
      length = 0;
      continue;
    }
    bool ok = part == 0 ? std::isalpha(static_cast<unsigned char>(c)) : std::isalnum(static_cast<unsigned char>(c));
    if (!ok || ++length > 8) return std::nullopt;
    if (part == 0) primary += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (length == 0) return std::nullopt;
  return primary;
}

}  // namespace

Language acceptedLanguage(std::string_view header) {
  // Per language: the best weight a range of it was given, and where that range stood.
  struct Ask {
    int weight = -1;
    size_t order = 0;
  };
  Ask zh, en, any;
  size_t order = 0;
  while (!header.empty()) {
    auto comma = header.find(',');
    auto piece = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semicolon = piece.find(';');
    auto range = primaryTag(trimmedOWS(piece.substr(0, semicolon)));
    if (!range) continue;
    std::optional<int> weight = 1000;
    // A weight that does not parse makes the whole range void rather than preferred.
    while (semicolon != std::string_view::npos) {
      piece = piece.substr(semicolon + 1);
      semicolon = piece.find(';');
      auto param = trimmedOWS(piece.substr(0, semicolon));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        weight = qvalue(param.substr(2));
    }
    if (!weight) continue;
    Ask* ask = *range == "zh" ? &zh : *range == "en" ? &en : *range == "*" ? &any : nullptr;
    ++order;
    if (ask && *weight > ask->weight) *ask = {*weight, order};
  }
  // A language not named takes the wildcard's weight; the wildcard prefers Tessora's.
  if (zh.weight < 0) zh = any;
  if (en.weight < 0) en = {any.weight, any.order + 1};
  if (en.weight <= 0) return Language::zh;
  if (zh.weight > en.weight || (zh.weight == en.weight && zh.order < en.order)) return Language::zh;
  return Language::en;
}

std::string textIn(Language l, std::string_view text) {
  if (l == Language::zh) return std::string(text);
  auto* forms = lang::english(text);
  if (!forms || forms->empty() || (*forms)[0].empty()) return std::string(text);
  return (*forms)[0];
}

bool hasChinese(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i]);
    if ((a & 0xF0) != 0xE0) continue;
    auto b = static_cast<unsigned char>(s[i + 1]), c = static_cast<unsigned char>(s[i + 2]);
    if ((b & 0xC0) != 0x80 || (c & 0xC0) != 0x80) continue;
    uint32_t u = (uint32_t(a & 0x0F) << 12) | (uint32_t(b & 0x3F) << 6) | uint32_t(c & 0x3F);
    if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
        (u >= 0xFF00 && u <= 0xFFEF))
      return true;
  }
  return false;
}

namespace {

[[noreturn]] void untranslatable(std::string_view page, size_t at, const char* what) {
  auto line = 1 + std::count(page.begin(), page.begin() + long(std::min(at, page.size())), '\n');
  throw std::runtime_error("page line " + std::to_string(line) + ": " + what);
}

void appendUTF8(std::string& out, uint32_t u) {
  if (u < 0x80) {
    out += char(u);
  } else if (u < 0x800) {
    out += char(0xC0 | (u >> 6));
    out += char(0x80 | (u & 0x3F));
  } else {
    out += char(0xE0 | (u >> 12));
    out += char(0x80 | ((u >> 6) & 0x3F));
    out += char(0x80 | (u & 0x3F));
  }
}

std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return v;
}

// A script literal's text, its escapes undone (the common ones: a page of
// ours uses no others).
std::string unescapeScript(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    char e = raw[++i];
    size_t digits = e == 'u' ? 4 : e == 'x' ? 2 : 0;
    if (digits && i + digits < raw.size()) {
      if (auto code = hexValue(raw.substr(i + 1, digits))) {
        appendUTF8(out, *code);
        i += digits;
        continue;
      }
    }
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += e;
    }
  }
  return out;
}

std::string escapeScript(std::string_view text, char quote) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' || c == quote) out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    // "</script" inside a literal would end the script.
    else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') out += "<\\";
    else out += c;
  }
  return out;
}

std::string unescapeHTML(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    bool matched = false;
    if (raw[i] == '&')
      for (auto& [name, c] : entities)
        if (raw.substr(i, name.size()) == name) {
          out += c;
          i += name.size() - 1;
          matched = true;
          break;
        }
    if (!matched) out += raw[i];
  }
  return out;
}

std::string escapeHTML(std::string_view text, char quote) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (quote && c == '"') out += "&quot;";
    else if (quote && c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The string literals of one script, [begin, end) of the page.
void scriptTexts(std::string_view page, size_t begin, size_t end, std::vector<PageText>& out) {
  // What came last outside strings and comments decides whether "/" divides or starts a regular expression.
  char last = 0;
  std::string lastWord;
  size_t i = begin;
  while (i < end) {
    char c = page[i];
    if (c == '/' && i + 1 < end && page[i + 1] == '/') {
      auto nl = page.find('\n', i);
      i = nl == std::string_view::npos || nl > end ? end : nl;
      continue;
    }
    if (c == '/' && i + 1 < end && page[i + 1] == '*') {
      auto close = page.find("*/", i + 2);
      if (close == std::string_view::npos || close + 2 > end) untranslatable(page, i, "a comment left open");
      i = close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < end && page[j] != c && page[j] != '\n') j += page[j] == '\\' ? 2 : 1;
      if (j >= end || page[j] != c) untranslatable(page, i, "a string literal left open");
      // Judged by what it says: a text may be written in escapes.
      auto text = unescapeScript(page.substr(i + 1, j - i - 1));
      if (hasChinese(text)) out.push_back({PageText::Place::script, i + 1, j, std::move(text), c});
      i = j + 1;
      last = c;
      lastWord.clear();
      continue;
    }
    if (c == '`') {
      size_t j = i + 1;
      while (j < end && page[j] != '`') j += page[j] == '\\' ? 2 : 1;
      if (j >= end) untranslatable(page, i, "a template literal left open");
      if (hasChinese(page.substr(i, j - i))) untranslatable(page, i, "Chinese in a template literal");
      i = j + 1;
      last = c;
      lastWord.clear();
      continue;
    }
    if (c == '/') {
      bool divides = isWordChar(last) || last == ')' || last == ']' || last == '"' || last == '\'' || last == '`';
      if (lastWord == "return" || lastWord == "typeof" || lastWord == "case" || lastWord == "in" || lastWord == "of")
        divides = false;
      if (!divides) {
        size_t j = i + 1;
        bool inClass = false;
        while (j < end && page[j] != '\n' && (inClass || page[j] != '/')) {
          if (page[j] == '\\') ++j;
          else if (page[j] == '[') inClass = true;
          else if (page[j] == ']') inClass = false;
          ++j;
        }
        if (j >= end || page[j] != '/') untranslatable(page, i, "a regular expression left open");
        if (hasChinese(page.substr(i, j - i))) untranslatable(page, i, "Chinese in a regular expression");
        i = j + 1;
        while (i < end && isWordChar(page[i])) ++i;
        last = ')';
        lastWord.clear();
        continue;
      }
    }
    if (isWordChar(c)) {
      size_t j = i;
      while (j < end && isWordChar(page[j])) ++j;
      lastWord = std::string(page.substr(i, j - i));
      last = page[j - 1];
      i = j;
      continue;
    }
    if (!isSpace(c)) {
      if (hasChinese(page.substr(i, 3))) untranslatable(page, i, "Chinese outside a string literal");
      last = c;
      lastWord.clear();
    }
    ++i;
  }
}

size_t findNoCase(std::string_view s, std::string_view what, size_t from) {
  for (size_t i = from; i + what.size() <= s.size(); ++i)
    if (equalNoCase(s.substr(i, what.size()), what)) return i;
  return std::string_view::npos;
}

// One tag from its "<": the attributes' Chinese values into `out`; returns
// the tag's lower-cased name ("/name" for a closing one) and where it ends
// (after its ">").
std::pair<std::string, size_t> tag(std::string_view page, size_t at, std::vector<PageText>& out) {
  size_t i = at + 1;
  // A closing tag's name is returned with its "/".
  size_t nameStart = i;
  if (i < page.size() && page[i] == '/') ++i;
  while (i < page.size() && (std::isalnum(static_cast<unsigned char>(page[i])) || page[i] == '-')) ++i;
  std::string name(page.substr(nameStart, i - nameStart));
  for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  while (i < page.size() && page[i] != '>') {
    char c = page[i];
    if (c == '"' || c == '\'') {
      auto close = page.find(c, i + 1);
      if (close == std::string_view::npos) untranslatable(page, i, "an attribute left open");
      auto raw = page.substr(i + 1, close - i - 1);
      if (hasChinese(raw)) out.push_back({PageText::Place::attribute, i + 1, close, unescapeHTML(raw), c});
      i = close + 1;
      continue;
    }
    if (hasChinese(page.substr(i, 3))) untranslatable(page, i, "Chinese in a tag outside quotes");
    ++i;
  }
  if (i >= page.size()) untranslatable(page, at, "a tag left open");
  return {name, i + 1};
}

}  // namespace

std::vector<PageText> pageTexts(std::string_view page) {
  std::vector<PageText> out;
  size_t i = 0;
  while (i < page.size()) {
    if (page.substr(i, 4) == "<!--") {
      auto close = page.find("-->", i + 4);
      if (close == std::string_view::npos) untranslatable(page, i, "a comment left open");
      i = close + 3;
      continue;
    }
    bool opensTag = page[i] == '<' && i + 1 < page.size() &&
                    (std::isalpha(static_cast<unsigned char>(page[i + 1])) || page[i + 1] == '/' || page[i + 1] == '!');
    if (opensTag) {
      auto [name, after] = tag(page, i, out);
      i = after;
      if ((name == "script" || name == "style") && page[i - 2] != '/') {
        auto close = findNoCase(page, "</" + name, i);
        if (close == std::string_view::npos) close = page.size();
        // A style sheet's Chinese (font names) is never shown.
        if (name == "script") scriptTexts(page, i, close, out);
        i = close;
      }
      continue;
    }
    // Text up to the next tag, without the white space around it.
    size_t next = i + 1;
    while (next < page.size() && page[next] != '<') ++next;
    size_t a = i, b = next;
    while (a < b && isSpace(page[a])) ++a;
    while (b > a && isSpace(page[b - 1])) --b;
    if (hasChinese(page.substr(a, b - a))) out.push_back({PageText::Place::html, a, b, unescapeHTML(page.substr(a, b - a))});
    i = next;
  }
  return out;
}

std::string englishPage(std::string_view page) {
  auto texts = pageTexts(page);
  std::string out;
  out.reserve(page.size());
  size_t at = 0;
  for (auto& t : texts) {
    out.append(page.substr(at, t.begin - at));
    auto english = textIn(Language::en, t.text);
    if (english == t.text) {
      out.append(page.substr(t.begin, t.end - t.begin));
    } else if (t.place == PageText::Place::script) {
      out += escapeScript(english, t.quote);
    } else {
      out += escapeHTML(english, t.quote);
    }
    at = t.end;
  }
  out.append(page.substr(at));
  static constexpr std::string_view chinese = "<html lang=\"zh-CN\"", english = "<html lang=\"en\"";
  if (auto lang = out.find(chinese); lang != std::string::npos) out.replace(lang, chinese.size(), english);
  return out;
}

}  // namespace tessora
