#include "core/names.h"
#include "core/language.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace tessora {

namespace {

struct CodePoint {
  char32_t cp;
  size_t offset;
  size_t length;
};

// Lenient UTF-8 walk: a malformed byte is taken as one code point of its own,
// so nothing is ever dropped or read past the end.
std::vector<CodePoint> decodeUTF8(std::string_view s) {
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = uint8_t(s[i]);
    // The lead byte gives the length: 0xE4 >> 4 is 14, so three bytes. A stray continuation byte
    // matches no pattern and gets 0, which is handled as malformed.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = 0;
    bool ok = len != 0 && i + len <= s.size();
    if (ok) {
      cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t k = 1; k < len; ++k) {
        auto c = uint8_t(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!ok) {
      // Just the lead byte is consumed, so the byte that broke the sequence is examined again as a
      // possible start.
      out.push_back({0xFFFD, i, 1});
      i += 1;
    } else {
      out.push_back({cp, i, len});
      i += len;
    }
  }
  return out;
}

bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points that continue the previous user-perceived character.
bool extendsCluster(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x0E31 && c <= 0x0E3A && c != 0x0E32 && c != 0x0E33) ||
         (c >= 0x0E47 && c <= 0x0E4E) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x302A && c <= 0x302F) || c == 0x3099 || c == 0x309A ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D || c == 0x200C ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF) ||
         (c >= 0x1160 && c <= 0x11FF);
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Byte length of the first `limit` user-perceived characters of `s`.
size_t prefixOfCharacters(std::string_view s, size_t limit) {
  auto cps = decodeUTF8(s);
  size_t clusters = 0;
  bool afterJoiner = false;
  int riRun = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i].cp;
    // riRun still counts the indicators before this one, so an odd count means this one completes
    // a flag. Four indicators in a row make two characters, not one or four.
    bool joins = i > 0 && (extendsCluster(c) || afterJoiner || (isRegionalIndicator(c) && riRun % 2 == 1));
    riRun = isRegionalIndicator(c) ? riRun + 1 : 0;
    afterJoiner = c == 0x200D;
    if (!joins) {
      // Cutting where the next character starts, not where the last one was counted, keeps the
      // accents and joined parts that follow the last character.
      if (clusters == limit) return cps[i].offset;
      ++clusters;
    }
  }
  return s.size();
}

std::string trimWhitespace(std::string_view s) {
  auto cps = decodeUTF8(s);
  size_t b = 0, e = cps.size();
  while (b < e && isWhitespace(cps[b].cp)) ++b;
  while (e > b && isWhitespace(cps[e - 1].cp)) --e;
  // Text that is all whitespace ends here, before e - 1 could index in front of the first code
  // point.
  if (b == e) return {};
  return std::string(s.substr(cps[b].offset, cps[e - 1].offset + cps[e - 1].length - cps[b].offset));
}

// Base name and extension by the rule used for "name (n).ext": the text after
// the last dot, unless that dot starts or ends the name.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  // "a.tar.gz" splits into "a.tar" and "gz"; ".profile" and "name." stay whole with an empty
  // extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Looks at the entry itself and does not follow links, so a link whose target is gone still holds
// its name.
bool occupied(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Characters that never belong in a saved name: controls (line breaks and
// tabs are turned into "_" below) and the marks that reorder text, which make
// "gpj.exe" look like "exe.jpg".
bool isInvisibleMark(char32_t c) {
  // These three are kept for sanitizeFileName(), which trims them at the ends and turns the inner
  // ones into "_".
  if (c == 0x09 || c == 0x0A || c == 0x0D) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string withoutInvisibleMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The source bytes are copied, not the decoded value, so a malformed byte passes through as it
  // was.
  for (auto& cp : decodeUTF8(s))
    if (!isInvisibleMark(cp.cp)) out.append(s.substr(cp.offset, cp.length));
  return out;
}

}  // namespace

// Printable ASCII without a character that is replaced, trimmed or cut: the
// common name, which the rules below would give back unchanged.
static bool alreadyPlain(std::string_view name) {
  // The byte count can stand for the character count because the loop below accepts nothing but
  // ASCII.
  if (name.empty() || name.size() > PathGuard::maxNameCharacters || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E) return false;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string PathGuard::sanitizeFileName(std::string_view name) {
  if (alreadyPlain(name)) return std::string(name);
  std::string out;
  for (char c : trimWhitespace(withoutInvisibleMarks(name))) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"':
      case '<': case '>': case '|': case '\n': case '\r': case '\t':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  if (out == "." || out == "..") out = "_";
  if (out.empty()) out = N_("未命名");
  out.resize(prefixOfCharacters(out, maxNameCharacters));
  return out;
}

// Refuses the whole path when one piece is ".." or a system litter file; empty and "." pieces are
// skipped. "/a\b/./c" becomes "a/b/c", so an absolute path turns into a relative one.
std::optional<std::string> PathGuard::sanitizeRelativePath(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string result;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view piece(p.data() + start, slash - start);
    // For the last piece slash is p.size(), so start passes the end and the loop stops.
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece == ".DS_Store" || piece == "Thumbs.db") return std::nullopt;
    if (!result.empty()) result += '/';
    result += sanitizeFileName(piece);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// atStart stays true after a replaced dot, so a run of dots is replaced completely: "..a/.b"
// becomes "__a/_b".
std::string PathGuard::unhidden(std::string_view relative) {
  std::string out(relative);
  bool atStart = true;
  for (auto& c : out) {
    if (c == '/') {
      atStart = true;
    } else if (atStart && c == '.') {
      c = '_';
    } else {
      atStart = false;
    }
  }
  return out;
}

std::filesystem::path PathGuard::uniquePath(const std::filesystem::path& folder, std::string_view relative) {
  return uniquePath(folder, relative, [](const std::filesystem::path&) { return false; });
}

// Expects a path that sanitizeRelativePath() has cleaned, as the pieces are joined as they stand.
// The returned name is tested but not created, so two calls in a row can give the same path unless
// alsoTaken tells them apart.
std::filesystem::path PathGuard::uniquePath(const std::filesystem::path& folder, std::string_view relative,
                                            const std::function<bool(const std::filesystem::path&)>& alsoTaken) {
  std::filesystem::path target = folder;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    // Pieces are appended one by one without slashes: appending an absolute path would replace the
    // folder instead of extending it.
    if (slash > start) target /= std::string(relative.substr(start, slash - start));
    start = slash + 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (!occupied(target) && !alsoTaken(target)) return target;
  auto [base, ext] = splitExtension(target.filename().string());
  auto dir = target.parent_path();
  for (int n = 1; n <= 9999; ++n) {
    // "photo.jpg" is tried as "photo (1).jpg", then "photo (2).jpg", in the same folder.
    std::string name = base + " (" + std::to_string(n) + ")" + (ext.empty() ? "" : "." + ext);
    auto candidate = dir / name;
    if (!occupied(candidate) && !alsoTaken(candidate)) return candidate;
  }
  return dir / (base + "-" + makeUUID() + (ext.empty() ? "" : "." + ext));
}

std::string MeetCode::of(std::string_view a, std::string_view b) {
  // Sorting the two texts first gives both sides the same code, whichever of them passes its own
  // first.
  std::string joined = a < b ? std::string(a) + "|" + std::string(b) : std::string(b) + "|" + std::string(a);
  uint32_t h = offsetBasis;
  for (unsigned char c : joined) {
    // FNV-1a: xor first, then multiply, wrapping at 32 bits. Both computers must keep this exact
    // order to arrive at the same digits.
    h ^= c;
    h *= 16777619u;
  }
  char buf[8];
  // Leading zeros are kept, so a remainder of 42 reads "0042".
  std::snprintf(buf, sizeof buf, "%04u", h % 10000);
  return buf;
}

// Expects a finite value that is not negative, which size() and speed() ensure. 1023 gives "1023
// B" and 1536 gives "1.5 KB".
std::string ByteFormat::sizeOf(double x) {
  if (x < 1024) return std::to_string(uint64_t(x)) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  int u = 0;
  x /= 1024;
  // Stops at the last unit, so larger values stay in TB with a growing number.
  while (x >= 1024 && u < 3) {
    x /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[u]);
  return buf;
}

std::string ByteFormat::size(uint64_t bytes) { return sizeOf(double(bytes)); }

std::string ByteFormat::speed(double v) {
  // NaN and infinity are caught here, before sizeOf() would convert or print them.
  if (!std::isfinite(v) || v < 1) return "0 B/s";
  return sizeOf(v) + "/s";
}

std::string ByteFormat::eta(uint64_t remaining, double speed) {
  if (!(speed > 1)) return N_("计算中");
  double t = double(remaining) / speed;
  if (t < 60) return wireText("还剩 {0} 秒", uint64_t(t));
  if (t < 3600) return wireText("还剩 {0} 分 {1} 秒", uint64_t(t / 60), uint64_t(t) % 60);
  return wireText("还剩 {0} 小时 {1} 分", uint64_t(t / 3600), uint64_t(std::fmod(t, 3600) / 60));
}

std::string makeUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error(N_("随机数生成失败"));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace tessora
