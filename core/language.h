// The user's language: Tessora's Chinese, or English from the catalogue
// built into the program (po/en.po). One process-wide choice, made at start
// by the process entry; until then (and in every library test) Chinese.
//
// Texts are marked where they are written, so that the build's extraction
// (xgettext) finds them:
//   tr("…")                 a text this process shows, in the user's language;
//   tr("…{0}…", a, b)       the same with placeholders {0}, {1}, … filled in;
//   trn("…{0}…", "…{0}…", n, …)  a text with a count: {0} is n, the English
//                           catalogue has "1 file" and "3 files";
//   N_("…"), wireText("…{0}", a), wireTextN(…)  a text of Tessora's own that is sent
//                           to a peer, the instance's client or a file as it
//                           stands (always Chinese); whoever shows it passes
//                           it through display();
//   verbatim("…")           data that is no text of ours (names, test
//                           vectors, what a user may type): never translated.
// Chinese mode never looks at the catalogue: every text is Tessora's, to the byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessora {

enum class Language { zh, en };

// The settings' override: follow the system, or one language.
enum class LanguageChoice { system, zh, en };
const char* rawValue(LanguageChoice c);
// Unknown values read as following the system.
LanguageChoice parseLanguageChoice(std::string_view raw);

// The language of one locale name ("zh_CN.UTF-8", "C", "en_US@euro", "").
Language languageOfLocale(std::string_view locale);
// From LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG: the first that is set and not empty.
Language systemLanguage(const std::function<const char*(const char*)>& getenv);
Language systemLanguage();
Language chooseLanguage(LanguageChoice choice, Language system);

void setLanguage(Language l);
Language language();

// Fills {0}, {1}, … with the arguments; a placeholder without one stays as written.
std::string formatText(std::string_view pattern, const std::vector<std::string>& args);

namespace lang {
inline std::string argText(const std::string& s) { return s; }
inline std::string argText(std::string_view s) { return std::string(s); }
inline std::string argText(const char* s) { return s ? s : ""; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string argText(T v) {
  return std::to_string(v);
}
// The English of a text (one form per plural case), if the catalogue has it.
const std::vector<std::string>* english(std::string_view zh);
// Which English plural form n takes.
size_t pluralForm(uint64_t n);
}  // namespace lang

// A text this process shows.
const char* tr(const char* zh);
template <class A, class... R>
std::string tr(const char* zh, const A& a, const R&... rest) {
  return formatText(tr(zh), {lang::argText(a), lang::argText(rest)...});
}

// A counted text: {0} is n, further arguments are {1}, {2}, …
template <class... R>
std::string trn(const char* zh, const char* zhPlural, uint64_t n, const R&... rest) {
  std::vector<std::string> args{std::to_string(n), lang::argText(rest)...};
  if (language() == Language::zh) return formatText(n == 1 ? zh : zhPlural, args);
  auto* forms = lang::english(zh);
  if (!forms || forms->empty()) return formatText(n == 1 ? zh : zhPlural, args);
  auto form = std::min(lang::pluralForm(n), forms->size() - 1);
  return formatText((*forms)[form], args);
}

// A text of Tessora's own sent or stored as it stands.
#define N_(text) text
template <class... A>
std::string wireText(const char* zh, const A&... args) {
  return formatText(zh, {lang::argText(args)...});
}
template <class... R>
std::string wireTextN(const char* zh, const char* zhPlural, uint64_t n, const R&... rest) {
  return formatText(n == 1 ? zh : zhPlural, {std::to_string(n), lang::argText(rest)...});
}
constexpr const char* verbatim(const char* data) { return data; }

// A text of Tessora's own from elsewhere (a lower layer, the running instance, a peer)
// in the user's language: a known text or one made from a known pattern
// (whose parts are shown the same way); anything else as it came.
std::string display(std::string_view text);
// Only a text that is itself one of ours (no pattern, no parts): for a
// field that may hold someone's words as well as ours.
std::string displayExact(std::string_view text);
// A row's or history entry's title: a file's name stays as it is; only
// Tessora's own titles ("文件", "N 个文件") are shown in the user's language.
std::string displayTitle(std::string_view title);
// A peer's name: a computer's is its user's; only the names Tessora
// gives (the phone entry, the store code) are shown in the user's language.
std::string displayPeer(std::string_view name);

}  // namespace tessora
