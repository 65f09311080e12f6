// The language of what browsers read: the one a request asks for, the
// Tessora's texts in it, and the pages in it. Chinese is Tessora's, to the
// byte; English comes from the catalogue built into the program, whatever
// language this process itself speaks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/language.h"

namespace tessora {

// The language an Accept-Language header asks for (RFC 9110 12.5.4): of
// ours (zh*, en*), the one of the highest weight, the earlier listed on a
// tie; "*" stands for any not listed, Chinese first. None of ours, or no
// header: Chinese, Tessora's.
Language acceptedLanguage(std::string_view header);

// A text of Tessora's own in `l`: its English from the catalogue, else as it stands.
std::string textIn(Language l, std::string_view text);
template <class A, class... R>
std::string textIn(Language l, const char* pattern, const A& a, const R&... rest) {
  return formatText(textIn(l, pattern), {lang::argText(a), lang::argText(rest)...});
}

// A counted text of Tessora's own in `l`: {0} is n, further arguments {1}, {2}, …
template <class... R>
std::string textInN(Language l, const char* zh, const char* zhPlural, uint64_t n, const R&... rest) {
  std::vector<std::string> args{std::to_string(n), lang::argText(rest)...};
  auto* forms = l == Language::zh ? nullptr : lang::english(zh);
  if (!forms || forms->empty()) return formatText(n == 1 ? zh : zhPlural, args);
  return formatText((*forms)[std::min(lang::pluralForm(n), forms->size() - 1)], args);
}

// One text of a page: a Chinese text between tags, in an attribute's value
// or in a script's string literal. `begin`, `end`: the bytes it occupies in
// the page (inside the quotes); `text`: what it says, escapes undone.
struct PageText {
  enum class Place { html, attribute, script };
  Place place;
  size_t begin;
  size_t end;
  std::string text;
  char quote = 0;  // the literal's or attribute's quote
};

// The Chinese texts of an HTML page and its scripts, in page order.
// Comments, style sheets (font names) and regular expressions hold none. Throws on a
// Chinese text the page cannot be translated at (a template literal, an
// unquoted attribute, a string literal left open).
std::vector<PageText> pageTexts(std::string_view page);

// The page in English: each text replaced by its English, escaped for where
// it stands, and <html lang="en">. A text without English stays as it is.
std::string englishPage(std::string_view page);

// Whether `s` holds a Chinese character (CJK ideographs, their punctuation, full-width forms).
bool hasChinese(std::string_view s);

}  // namespace tessora
