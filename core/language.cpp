#include "core/language.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tessora {

// The compiled English catalogue (msgfmt's .mo of po/en.po), built in.
std::string_view englishCatalogue();

const char* rawValue(LanguageChoice c) {
  switch (c) {
    case LanguageChoice::system: return "system";
    case LanguageChoice::zh: return "zh";
    case LanguageChoice::en: return "en";
  }
  return "system";
}

LanguageChoice parseLanguageChoice(std::string_view raw) {
  if (raw == "zh") return LanguageChoice::zh;
  if (raw == "en") return LanguageChoice::en;
  return LanguageChoice::system;
}

Language languageOfLocale(std::string_view locale) {
  auto end = locale.find_first_of(".@");
  auto name = locale.substr(0, end);
  if (name.empty() || name == "C" || name == "POSIX") return Language::zh;
  if (name.size() >= 2 && (name[0] == 'z' || name[0] == 'Z') && (name[1] == 'h' || name[1] == 'H'))
    return Language::zh;
  return Language::en;
}

Language systemLanguage(const std::function<const char*(const char*)>& getenv) {
  for (const char* key : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(key);
    if (!v || !*v) continue;
    std::string_view value(v);
    if (std::strcmp(key, "LANGUAGE") == 0) {
      // A list in order of preference: its first entry speaks.
      size_t start = value.find_first_not_of(':');
      if (start == std::string_view::npos) continue;
      value = value.substr(start, value.find(':', start) - start);
    }
    return languageOfLocale(value);
  }
  return Language::zh;
}

Language systemLanguage() {
  return systemLanguage([](const char* key) { return std::getenv(key); });
}

Language chooseLanguage(LanguageChoice choice, Language system) {
  switch (choice) {
    case LanguageChoice::zh: return Language::zh;
    case LanguageChoice::en: return Language::en;
    case LanguageChoice::system: break;
  }
  return system;
}

namespace {

std::atomic<Language> current{Language::zh};

// One entry of a pattern: literal pieces around numbered placeholders.
struct Pattern {
  std::vector<std::string> literals;  // one more than placeholders
  std::vector<size_t> slots;          // the placeholder number of each gap
  size_t literalLength = 0;
  bool plural = false;
  const std::vector<std::string>* forms = nullptr;
};

struct Catalogue {
  std::unordered_map<std::string, std::vector<std::string>> entries;
  std::unordered_map<std::string, bool> plural;
  std::vector<Pattern> patterns;
};

uint32_t readWord(const unsigned char* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

std::vector<std::string> splitNul(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto nul = s.find('\0', start);
    parts.emplace_back(s.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return parts;
}

// Splits "a{0}b{1}c" into its literals and slots; nothing for a text
// without placeholders or with two placeholders side by side (which no
// reading of a finished text could tell apart).
std::optional<Pattern> patternOf(const std::string& text) {
  Pattern p;
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        if (!p.slots.empty() && literal.empty()) return std::nullopt;
        p.literalLength += literal.size();
        p.literals.push_back(std::move(literal));
        literal.clear();
        p.slots.push_back(std::stoul(text.substr(i + 1, j - i - 1)));
        i = j;
        continue;
      }
    }
    literal += text[i];
  }
  if (p.slots.empty()) return std::nullopt;
  p.literalLength += literal.size();
  p.literals.push_back(std::move(literal));
  return p;
}

const Catalogue& catalogue() {
  static Catalogue c;
  static std::once_flag once;
  std::call_once(once, [] {
    auto bytes = englishCatalogue();
    auto* mo = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    if (size < 28) return;
    uint32_t magic;
    std::memcpy(&magic, mo, 4);
    bool swap = magic == 0xde120495u;
    if (!swap && magic != 0x950412deu) return;
    uint32_t n = readWord(mo + 8, swap), orig = readWord(mo + 12, swap), trans = readWord(mo + 16, swap);
    auto stringAt = [&](uint32_t table, uint32_t i) -> std::optional<std::string_view> {
      if (uint64_t(table) + 8ull * (i + 1) > size) return std::nullopt;
      uint32_t len = readWord(mo + table + 8 * i, swap), off = readWord(mo + table + 8 * i + 4, swap);
      if (uint64_t(off) + len > size) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(mo + off), len);
    };
    for (uint32_t i = 0; i < n; ++i) {
      auto id = stringAt(orig, i);
      auto text = stringAt(trans, i);
      if (!id || !text || id->empty()) continue;  // the header
      auto ids = splitNul(*id);
      c.entries[ids[0]] = splitNul(*text);
      c.plural[ids[0]] = ids.size() > 1;
    }
    for (auto& [id, forms] : c.entries) {
      if (auto p = patternOf(id)) {
        p->plural = c.plural[id];
        p->forms = &forms;
        c.patterns.push_back(std::move(*p));
      }
    }
  });
  return c;
}

// Places the gaps of `p` over `text` from `from` on, the earliest first;
// backs off to a later place for a literal when the rest does not fit.
// `steps` bounds the tries: a text made to have many places for every
// literal would otherwise cost their product.
bool fit(const Pattern& p, std::string_view text, size_t gap, size_t from, std::vector<std::string_view>& args,
         int& steps) {
  const auto& next = p.literals[gap + 1];
  bool last = gap + 1 == p.slots.size();
  if (last) {
    if (text.size() < from + next.size() || text.substr(text.size() - next.size()) != next) return false;
    args[gap] = text.substr(from, text.size() - next.size() - from);
    return true;
  }
  for (auto at = text.find(next, from); at != std::string_view::npos; at = text.find(next, at + 1)) {
    if (--steps < 0) return false;
    args[gap] = text.substr(from, at - from);
    if (fit(p, text, gap + 1, at + next.size(), args, steps)) return true;
  }
  return false;
}

// Our texts are short; a longer one came from someone else and is shown as it came.
constexpr size_t longestShown = 4096;

std::string shown(std::string_view text, int depth) {
  auto& c = catalogue();
  if (auto it = c.entries.find(std::string(text)); it != c.entries.end() && !it->second.empty() && !it->second[0].empty())
    return it->second[0];
  if (depth > 4) return std::string(text);
  const Pattern* best = nullptr;
  std::vector<std::string_view> bestArgs;
  for (auto& p : c.patterns) {
    if (best && p.literalLength <= best->literalLength) continue;
    if (!text.starts_with(p.literals[0]) || !text.ends_with(p.literals.back())) continue;
    std::vector<std::string_view> args(p.slots.size());
    int steps = 256;
    if (!fit(p, text, 0, p.literals[0].size(), args, steps)) continue;
    best = &p;
    bestArgs = std::move(args);
  }
  if (!best || best->forms->empty()) return std::string(text);
  size_t count = 0;
  for (auto s : best->slots) count = std::max(count, s + 1);
  std::vector<std::string> args(count);
  std::optional<uint64_t> n;
  for (size_t i = 0; i < best->slots.size(); ++i) {
    auto value = std::string(bestArgs[i]);
    if (best->slots[i] == 0 && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
        value.size() < 20)
      n = std::stoull(value);
    args[best->slots[i]] = shown(value, depth + 1);
  }
  size_t form = best->plural && n ? std::min(lang::pluralForm(*n), best->forms->size() - 1) : 0;
  return formatText((*best->forms)[form], args);
}

}  // namespace

void setLanguage(Language l) { current.store(l, std::memory_order_relaxed); }
Language language() { return current.load(std::memory_order_relaxed); }

std::string formatText(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      size_t j = i + 1;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
      if (j > i + 1 && j < pattern.size() && pattern[j] == '}') {
        size_t k = std::stoul(std::string(pattern.substr(i + 1, j - i - 1)));
        if (k < args.size()) {
          out += args[k];
          i = j;
          continue;
        }
      }
    }
    out += pattern[i];
  }
  return out;
}

namespace lang {
const std::vector<std::string>* english(std::string_view zh) {
  auto& c = catalogue();
  auto it = c.entries.find(std::string(zh));
  return it == c.entries.end() ? nullptr : &it->second;
}
size_t pluralForm(uint64_t n) { return n == 1 ? 0 : 1; }
}  // namespace lang

const char* tr(const char* zh) {
  if (language() == Language::zh) return zh;
  auto* forms = lang::english(zh);
  return forms && !forms->empty() && !(*forms)[0].empty() ? (*forms)[0].c_str() : zh;
}

std::string display(std::string_view text) {
  if (language() == Language::zh || text.empty() || text.size() > longestShown) return std::string(text);
  return shown(text, 0);
}

std::string displayExact(std::string_view text) {
  if (language() == Language::zh || text.empty()) return std::string(text);
  auto* forms = lang::english(text);
  return forms && !forms->empty() && !(*forms)[0].empty() ? (*forms)[0] : std::string(text);
}

std::string displayTitle(std::string_view title) {
  // The titles Tessora makes: "文件" and "N 个文件"; anything else is a name.
  constexpr std::string_view files = verbatim(" 个文件");  // the end of "{0} 个文件"
  auto digits = title.substr(0, title.size() >= files.size() ? title.size() - files.size() : 0);
  bool counted = !digits.empty() && title.ends_with(files) && digits.size() < 20 &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
  return counted || title == N_("文件") ? display(title) : std::string(title);
}

std::string displayPeer(std::string_view name) {
  // Names Tessora gives: the phone entry and the store code; a computer's is its user's.
  for (std::string_view ours : {N_("手机网页"), N_("门店码"), N_("手机")})
    if (name == ours) return displayExact(name);
  return std::string(name);
}

}  // namespace tessora
