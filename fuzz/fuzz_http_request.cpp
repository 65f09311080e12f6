// What a stranger's browser or script sends the gateway: the header block,
// its query values, and a chunked body cut at any point.
#include <string>
#include <string_view>

#include "web/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto end = http::findHeaderEnd(input);
  auto block = end ? input.substr(0, *end) : input;
  std::string leftover(end ? input.substr(*end + 4) : std::string_view());
  if (auto r = http::parseRequest(block, leftover)) {
    if (r->method.empty() || r->path.empty()) __builtin_trap();
    if (r->route.find('?') != std::string::npos) __builtin_trap();
    for (auto& [k, v] : r->headers)
      for (char c : k)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    for (const char* key : {"name", "from", "id", "save"}) {
      auto raw = http::queryValue(r->path, key);
      if (raw && (raw->empty() || raw->find('&') != std::string::npos)) __builtin_trap();
      if (auto decoded = http::percentDecode(raw.value_or("")); decoded && !http::isValidUTF8(*decoded))
        __builtin_trap();
    }
    auto plan = http::bodyPlanOf(*r);
    (void)plan;
    // Whatever Range a stranger sends, the bytes planned lie inside the file.
    auto range = r->headers.find("range");
    if (range != r->headers.end()) {
      http::FileValidators tags{"\"t\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
      for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(size % 4096), ~uint64_t(0)}) {
        auto p = http::planRange(range->second, std::nullopt, size, tags);
        if (p.total != size || p.length > size || p.first > size - p.length) __builtin_trap();
        if (p.outcome == http::RangeOutcome::partial && p.length == 0) __builtin_trap();
        if (p.outcome == http::RangeOutcome::whole && (p.first != 0 || p.length != size)) __builtin_trap();
      }
    }
  }
  if (!http::isValidUTF8(http::jsonString(input))) __builtin_trap();
  (void)http::percentEncodeName(input);

  // The body fed whole and fed in small pieces decodes the same.
  http::ChunkedDecoder whole, pieces;
  std::string a, b;
  auto sa = whole.feed(leftover, [&](std::string_view d) { a += d; });
  auto sb = http::ChunkedDecoder::State::more;
  size_t step = size % 7 + 1;
  for (size_t i = 0; i < leftover.size() && sb == http::ChunkedDecoder::State::more; i += step)
    sb = pieces.feed(std::string_view(leftover).substr(i, step), [&](std::string_view d) { b += d; });
  if (sa != sb || a != b || a.size() > leftover.size()) __builtin_trap();
  return 0;
}
