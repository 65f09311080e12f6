#include "web/byte_range.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tessora::http {
namespace {

constexpr uint64_t beyond = std::numeric_limits<uint64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sameLetters(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// 1*DIGIT, saturating at the largest value.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    auto d = uint64_t(c - '0');
    v = v > (beyond - d) / 10 ? beyond : v * 10 + d;
  }
  return v;
}

std::optional<RangePiece> parsePiece(std::string_view e) {
  auto dash = e.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto left = e.substr(0, dash), right = e.substr(dash + 1);
  RangePiece piece;
  if (left.empty()) {
    auto n = number(right);
    if (!n) return std::nullopt;
    piece.suffix = true;
    piece.suffixLength = *n;
    return piece;
  }
  auto first = number(left);
  if (!first) return std::nullopt;
  piece.first = *first;
  if (!right.empty()) {
    auto last = number(right);
    if (!last || *last < *first) return std::nullopt;
    piece.last = *last;
  }
  return piece;
}

}  // namespace

std::string httpDate(int64_t seconds) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return {};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

FileValidators validatorsOf(const FileStamp& s, int64_t nowSeconds) {
  char tag[96];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx-%llx.%llx\"", (unsigned long long)s.device,
                (unsigned long long)s.inode, (unsigned long long)s.size, (unsigned long long)s.modifiedSeconds,
                (unsigned long long)s.modifiedNanos);
  FileValidators v{tag, {}};
  // A date names one version only when a change later in its second is
  // impossible: the second must have passed before the answer.
  if (s.modifiedSeconds < nowSeconds) v.lastModified = httpDate(s.modifiedSeconds);
  return v;
}

std::optional<RangeSet> parseRangeSet(std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !sameLetters(value.substr(0, eq), "bytes")) return std::nullopt;
  auto rest = value.substr(eq + 1);
  RangeSet set;
  // A list: commas with optional white space, empty elements allowed.
  for (size_t pos = 0;;) {
    auto comma = rest.find(',', pos);
    auto element = trimOWS(rest.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!element.empty()) {
      auto piece = parsePiece(element);
      if (!piece) return std::nullopt;
      if (set.count == 0) set.firstPiece = *piece;
      ++set.count;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (set.count == 0) return std::nullopt;
  return set;
}

bool ifRangeMatches(std::string_view ifRange, const FileValidators& current) {
  if (!ifRange.empty() && ifRange.front() == '"') return ifRange == current.etag;
  // A weak tag never matches; a date must be the strong one we would send.
  if (ifRange.substr(0, 2) == "W/") return false;
  return !current.lastModified.empty() && ifRange == current.lastModified;
}

RangePlan planRange(std::optional<std::string_view> range, std::optional<std::string_view> ifRange,
                    uint64_t size, const FileValidators& current) {
  RangePlan whole{RangeOutcome::whole, 0, size, size};
  if (!range) return whole;
  auto set = parseRangeSet(*range);
  if (!set || set->count > 1) return whole;
  if (ifRange && !ifRangeMatches(*ifRange, current)) return whole;
  RangePlan unsatisfiable{RangeOutcome::unsatisfiable, 0, 0, size};
  auto& piece = set->firstPiece;
  if (piece.suffix) {
    if (piece.suffixLength == 0) return unsatisfiable;
    // An empty file has no bytes to name: it is sent whole.
    if (size == 0) return whole;
    uint64_t length = std::min(piece.suffixLength, size);
    return {RangeOutcome::partial, size - length, length, size};
  }
  if (piece.first >= size) return unsatisfiable;
  uint64_t last = std::min(piece.last.value_or(beyond), size - 1);
  return {RangeOutcome::partial, piece.first, last - piece.first + 1, size};
}

}  // namespace tessora::http
