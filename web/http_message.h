// The byte-level rules of the gateway's HTTP/1.1: finding and parsing the
// header block, query values, body modes, the chunked-body decoder, the MIME
// table and the response heads. Pure functions over outside input, so the
// fuzzers can drive them without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/byte_range.h"

namespace tessora {

struct HttpRequest {
  std::string method;
  std::string path;   // the request target as sent, query included
  std::string route;  // path up to the first "?"
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string leftover;  // bytes after the blank line that ends the header block
  // Two lengths that differ, or a length beside chunked: where the body ends
  // is a guess, and a proxy in front may guess otherwise.
  bool ambiguousLength = false;

  std::string header(const std::string& name) const;
};

namespace http {

// The content types of the small answers.
constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view jsonType = "application/json; charset=utf-8";
constexpr std::string_view htmlType = "text/html; charset=utf-8";
// Said by every answer whose texts follow the browser's language.
constexpr std::string_view varyLanguage = "Vary: Accept-Language\r\n";

constexpr size_t headerReadSize = 65536;
constexpr size_t maxHeaderBytes = 1048576;
constexpr size_t bodyPieceSize = 262144;

// Offset of the CR LF CR LF that ends the header block, if it has arrived.
std::optional<size_t> findHeaderEnd(std::string_view buffer);

// Nothing when the block holds no non-empty line (the connection is dropped
// without an answer). An undecodable block counts as empty.
std::optional<HttpRequest> parseRequest(std::string_view headerBlock, std::string leftover);

// The pieces between separators, empty pieces dropped.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// The raw (still percent-encoded) value of a query parameter.
std::optional<std::string> queryValue(std::string_view path, std::string_view key);
// Percent-decoding that fails on a broken escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// queryValue, decoded, keeping the raw text when decoding fails.
std::optional<std::string> decodedQuery(std::string_view path, std::string_view key);
// Percent-encoding for the filename* parameter (RFC 5987 attr-char kept).
std::string percentEncodeName(std::string_view name);

bool isValidUTF8(std::string_view text);

enum class BodyMode { chunked, counted, untilClose };
struct BodyPlan {
  BodyMode mode = BodyMode::untilClose;
  int64_t length = 0;  // counted mode only; may be negative as sent
};
BodyPlan bodyPlanOf(const HttpRequest& request);
// Whether the client waits for "100 Continue" before its body: its Expect
// value is exactly that expectation, in any case.
bool expectsContinue(const HttpRequest& request);

// Streams a chunked body: feed bytes, take the data pieces it hands out.
// Chunk data is passed on as it arrives, never held whole. Owns only its
// parse state; used on one connection's strand.
class ChunkedDecoder {
 public:
  enum class State { more, done, bad };

  // Consumes `input` (all of it unless the state turns done or bad), calling
  // `data` with each run of chunk bytes. Returns the state afterwards.
  template <class OnData>
  State feed(std::string_view input, OnData&& data) {
    size_t pos = 0;
    while (pos < input.size() && state_ == State::more) {
      if (inData_ > 0) {
        size_t n = std::min<uint64_t>(inData_, input.size() - pos);
        data(input.substr(pos, n));
        pos += n;
        inData_ -= n;
        if (inData_ == 0) skipCRLF_ = 2;
        continue;
      }
      if (skipCRLF_ > 0) {
        // Anything but CR LF after the data means the sizes and the data
        // disagree; guessing on would write the wrong bytes.
        if (input[pos] != (skipCRLF_ == 2 ? '\r' : '\n')) {
          state_ = State::bad;
          break;
        }
        ++pos;
        --skipCRLF_;
        continue;
      }
      pos += takeSizeLine(input.substr(pos));
    }
    return state_;
  }
  State state() const { return state_; }
  uint64_t bytesOut() const { return bytesOut_; }
  // A size line may not grow past this while it waits for its CR LF.
  static constexpr size_t maxSizeLine = 4096;

 private:
  size_t takeSizeLine(std::string_view input);

  State state_ = State::more;
  std::string line_;
  uint64_t inData_ = 0;
  size_t skipCRLF_ = 0;
  uint64_t bytesOut_ = 0;
  bool sawCR_ = false;
};

std::string mimeType(std::string_view name);
// "inline" for pictures, video, audio and PDF unless a download is asked for.
std::string disposition(std::string_view contentType, bool attach);

// The full head and body of a small answer. The pages are served from here
// only, so no answer grants other origins anything. `extraHeaders` are whole
// lines, each ended by CR LF.
std::string response(std::string_view status, std::string_view contentType, std::string_view body,
                     std::string_view extraHeaders = {});
// The head of a file answer: the whole file (200) or one range of it (206).
std::string fileHead(std::string_view contentType, const RangePlan& plan, std::string_view disposition,
                     std::string_view displayName, const FileValidators& validators);
// The answer to a range that lies outside a file of `size` bytes; HEAD gets the head alone.
// The text of a 416 answer (a text of Tessora's own: callers may show it in another language).
extern const char* const unsatisfiableText;
std::string unsatisfiableRange(uint64_t size, bool headOnly, std::string_view text = unsatisfiableText);

// JSON string escaping as the pages expect: UTF-8 kept, control characters escaped.
std::string jsonString(std::string_view text);

// Without the white space (" \t\r\n\v\f") at either end.
std::string_view trimmed(std::string_view text);
// A base address as typed: trimmed, and without trailing "/" (so that a path can follow).
std::string trimBase(std::string_view text);

}  // namespace http
}  // namespace tessora
