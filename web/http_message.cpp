#include "web/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/language.h"

namespace tessora {

// The lookup is exact and parseRequest stores names in lower case, so `name` must be lower case
// too. A missing header and one sent with an empty value both give an empty string; search
// `headers` directly where that matters, as bodyPlanOf does.
std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace http {
namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// White space and line ends as a trim of "whitespacesAndNewlines" knows them (ASCII part).
bool isWhite(char c) { return isLineSpace(c) || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s, bool (*pred)(char)) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which bytes from 0x80 up would be where char is
  // signed; hence the cast.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  // Needs i < s.size(). The lead byte sets `n`, the number of continuation bytes, and the top bits
  // of the code point; each continuation byte adds six more. E2 82 AC starts with cp = 2, then
  // gives 0x82 and finally 0x20AC, so the result is 3.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // i + n is the index of the last byte, so a sequence cut off by the end of the text is refused
  // before it is read.
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms (C0 80 would be a second spelling of zero), values past the end of
  // Unicode (F4 90 80 80 is 0x110000) and the surrogate halves, which UTF-8 may not carry.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n + 1;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The offset is that of the first CR, so the body starts four bytes later: "GET / HTTP/1.1"
// followed by the blank line gives 14, and the body begins at 18.
std::optional<size_t> findHeaderEnd(std::string_view buffer) {
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<HttpRequest> parseRequest(std::string_view block, std::string leftover) {
  // Emptying the block leaves no lines, so bad UTF-8 ends in the same nullopt as a blank request.
  if (!isValidUTF8(block)) block = {};
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    // Splitting at LF alone leaves the CR on the line; this trim removes it, and lines that are
    // then empty are skipped, also before the request line.
    auto line = trim(block.substr(start, end - start), isLineSpace);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;

  HttpRequest r;
  std::vector<std::string_view> pieces;
  auto first = lines[0];
  size_t p = 0;
  while (p < first.size()) {
    size_t q = first.find(' ', p);
    if (q == std::string_view::npos) q = first.size();
    if (q > p) pieces.push_back(first.substr(p, q - p));
    p = q + 1;
  }
  // A missing target becomes "/", so a bare "POST" is a POST to "/". Pieces after the second, such
  // as the HTTP version, are not looked at.
  r.method = pieces.size() > 0 ? std::string(pieces[0]) : "GET";
  r.path = pieces.size() > 1 ? std::string(pieces[1]) : "/";
  r.route = r.path.substr(0, r.path.find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lower(trim(lines[i].substr(0, colon), isSpaceOrTab));
    auto value = std::string(trim(lines[i].substr(colon + 1), isSpaceOrTab));
    // Compared as text before the overwrite below: "5" twice is fine, while "5" and "05" set the
    // flag. For other repeated headers the last one wins silently.
    if (name == "content-length")
      if (auto was = r.headers.find(name); was != r.headers.end() && was->second != value) r.ambiguousLength = true;
    r.headers[name] = std::move(value);
  }
  // Checked after the loop because the two headers may come in either order.
  if (r.headers.count("content-length") && r.headers.count("transfer-encoding")) r.ambiguousLength = true;
  r.leftover = std::move(leftover);
  return r;
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p <= text.size()) {
    size_t q = text.find(separator, p);
    if (q == std::string_view::npos) q = text.size();
    if (q > p) out.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view path, std::string_view key) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // The first matching parameter wins. One with an empty value, as in "?k=&k=1", splits into a
  // single part and is passed over, so this gives "1". The key is compared with the raw text,
  // before any percent-decoding.
  for (auto piece : splitNonEmpty(path.substr(q + 1), '&')) {
    // Empty sides are dropped: exactly two parts count, so "a=b=c" is
    // ignored and "a==b" gives b.
    auto parts = splitNonEmpty(piece, '=');
    if (parts.size() == 2 && parts[0] == key) return std::string(parts[1]);
  }
  return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be present: "50%" and "50%2" fail here, "50%25" gives "50%". A plus
    // sign stays a plus.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> decodedQuery(std::string_view path, std::string_view key) {
  auto raw = queryValue(path, key);
  if (!raw) return std::nullopt;
  auto decoded = percentDecode(*raw);
  return decoded ? *decoded : *raw;
}

std::string percentEncodeName(std::string_view name) {
  // Only what RFC 5987 lets stand in an ext-value: a raw ";" or "'" ends the
  // name early in browsers and the file loses its extension.
  static constexpr std::string_view allowed = "!#$&+-.^_`|~";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale and may accept bytes above ASCII; the second test keeps those
    // escaped. Each byte is encoded by itself, so "é" becomes "%C3%A9".
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (allowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

BodyPlan bodyPlanOf(const HttpRequest& r) {
  // Chunked takes precedence over any Content-Length, whose value is then not looked at.
  if (lower(r.header("transfer-encoding")).find("chunked") != std::string::npos) return {BodyMode::chunked, 0};
  auto it = r.headers.find("content-length");
  if (it != r.headers.end()) {
    auto text = trim(it->second, isSpaceOrTab);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    // Leading zeros go first, so they do not count towards the 18 digits, which always fit in an
    // int64_t. "+007" gives 7 and "-5" gives -5, so callers must handle a negative length. A value
    // that is empty or holds anything but digits after the sign falls through to untilClose.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
      // Too large to count is larger than any disk: refused, never read to the end.
      int64_t v = text.size() <= 18 ? std::stoll(std::string(text)) : INT64_MAX;
      return {BodyMode::counted, negative ? -v : v};
    }
  }
  return {BodyMode::untilClose, 0};
}

bool expectsContinue(const HttpRequest& r) {
  // header() returns a temporary and trim a view into it; this holds because lower copies the text
  // before the full expression ends.
  return lower(trim(r.header("expect"), isSpaceOrTab)) == "100-continue";
}

// Returns how many bytes it took. An unfinished line stays in `line_` and `sawCR_`, so a size line
// may be split anywhere between calls, even between its CR and LF.
size_t ChunkedDecoder::takeSizeLine(std::string_view input) {
  size_t i = 0;
  bool complete = false;
  for (; i < input.size(); ++i) {
    char c = input[i];
    if (c == '\n' && sawCR_) {
      line_.pop_back();  // the CR
      sawCR_ = false;
      complete = true;
      ++i;
      break;
    }
    sawCR_ = c == '\r';
    line_ += c;
    // Bounds what a peer can make `line_` hold by never ending the line.
    if (line_.size() > maxSizeLine) {
      state_ = State::bad;
      return i + 1;
    }
  }
  if (!complete) return i;

  std::string_view text = isValidUTF8(line_) ? std::string_view(line_) : std::string_view();
  text = trim(text, isWhite);
  // Drops chunk extensions: "1a;x=1" leaves "1a", a chunk of 26 bytes. Without a semicolon find
  // gives npos and the whole text stays.
  text = text.substr(0, text.find(';'));
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t size = 0;
  bool ok = !text.empty();
  for (char c : text) {
    // The limit is tested before multiplying, so `size` can reach at most 2^62 + 15 and never
    // wraps.
    int v = hexValue(c);
    // A size this large could not be added to any buffer position.
    if (v < 0 || size > (uint64_t(1) << 58)) {
      ok = false;
      break;
    }
    size = size * 16 + uint64_t(v);
  }
  line_.clear();
  // "-0" passes as zero and ends the body; any other negative size is bad, as is an empty line.
  if (!ok || (negative && size != 0)) {
    state_ = State::bad;
  } else if (size == 0) {
    // feed stops at this state, so whatever follows the zero-size line, trailers included, is left
    // unconsumed.
    state_ = State::done;
  } else {
    // A nonzero `inData_` makes feed hand out data next. `bytesOut_` grows by the announced size
    // here, before those bytes have arrived.
    inData_ = size;
    bytesOut_ += size;
  }
  return i;
}

std::string mimeType(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto ext = lower(name.substr(dot + 1));
  static const std::map<std::string, std::string, std::less<>> table = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heic"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"aac", "audio/aac"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"rar", "application/vnd.rar"},
      {"7z", "application/x-7z-compressed"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"},
  };
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::string disposition(std::string_view type, bool attach) {
  if (attach) return "attachment";
  auto starts = [&](std::string_view p) { return type.substr(0, p.size()) == p; };
  if (starts("image/") || starts("video/") || starts("audio/") || type == "application/pdf") return "inline";
  return "attachment";
}

std::string response(std::string_view status, std::string_view contentType, std::string_view body,
                     std::string_view extraHeaders) {
  std::string out;
  out.reserve(320 + extraHeaders.size() + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out +=
      "\r\nConnection: close\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate\r\n"
      "Pragma: no-cache\r\n";
  // These lines must bring their own CR LF; otherwise the CR LF below would merely end the last of
  // them and the body would be read as headers.
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

std::string fileHead(std::string_view type, const RangePlan& plan, std::string_view disp, std::string_view name,
                     const FileValidators& validators) {
  bool partial = plan.outcome == RangeOutcome::partial;
  std::string out = partial ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK";
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(partial ? plan.length : plan.total);
  if (partial)
    out += "\r\nContent-Range: bytes " + std::to_string(plan.first) + "-" +
           std::to_string(plan.first + plan.length - 1) + "/" + std::to_string(plan.total);
  out += "\r\nContent-Disposition: ";
  out += disp;
  out += "; filename*=UTF-8''" + percentEncodeName(name);
  out += "\r\nAccept-Ranges: bytes\r\nETag: " + validators.etag;
  if (!validators.lastModified.empty()) out += "\r\nLast-Modified: " + validators.lastModified;
  out +=
      "\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
      "Pragma: no-cache\r\n"
      "Connection: close\r\n\r\n";
  return out;
}

const char* const unsatisfiableText = N_("请求的范围不在文件里");

std::string unsatisfiableRange(uint64_t size, bool headOnly, std::string_view text) {
  auto out = response("416 Range Not Satisfiable", textPlain, text,
                      "Content-Range: bytes */" + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" +
                          std::string(varyLanguage));
  if (headOnly) out.resize(out.find("\r\n\r\n") + 4);
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // File names on disk need not be UTF-8; the page needs valid JSON.
      size_t n = sequenceLength(text, i);
      if (n == 0) {
        // This is U+FFFD in UTF-8. Only one byte is replaced, so reading resumes at the next byte
        // and valid text after it survives.
        out += "\xEF\xBF\xBD";
      } else {
        out += text.substr(i, n);
        // One less than the length, because the loop adds the last step itself.
        i += n - 1;
      }
      continue;
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view trimmed(std::string_view text) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

std::string trimBase(std::string_view text) {
  text = trimmed(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace http
}  // namespace tessora
