// Byte ranges of file answers (RFC 9110 §14 and If-Range, §13.1.5): which
// bytes a GET asks for, whether its validator still names the file, and the
// validators a file answer carries. Pure functions over outside input, so the
// fuzzers drive them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::http {

// What identifies one version of a file on disk.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileValidators {
  std::string etag;          // strong, quoted
  std::string lastModified;  // IMF-fixdate; empty when a date could not tell two versions apart
};
// A date is a strong validator only once its second has passed with room to
// spare: a change later in the same second would keep the date.
FileValidators validatorsOf(const FileStamp& stamp, int64_t nowSeconds);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t secondsSinceEpoch);

// One range as sent: "first-last", "first-" or "-suffix". Numbers too
// long for 64 bits saturate: they mean "beyond any file".
struct RangePiece {
  bool suffix = false;
  uint64_t first = 0;
  std::optional<uint64_t> last;
  uint64_t suffixLength = 0;
};
struct RangeSet {
  size_t count = 0;  // ranges in the header
  RangePiece firstPiece;
};
// Nothing when the value is not a well-formed "bytes" range set (another
// unit, a last before its first, stray characters): such a header is ignored.
std::optional<RangeSet> parseRangeSet(std::string_view value);

// Strong comparison: a weak tag, or a date that is not the current strong
// Last-Modified, does not match.
bool ifRangeMatches(std::string_view ifRange, const FileValidators& current);

enum class RangeOutcome { whole, partial, unsatisfiable };
struct RangePlan {
  RangeOutcome outcome = RangeOutcome::whole;
  uint64_t first = 0;   // the bytes to send
  uint64_t length = 0;
  uint64_t total = 0;   // the file's size
};
// The answer to a GET of `size` bytes with these Range and If-Range values
// (nothing: the header is absent). Several ranges get the whole file.
RangePlan planRange(std::optional<std::string_view> range, std::optional<std::string_view> ifRange,
                    uint64_t size, const FileValidators& current);

}  // namespace tessora::http
