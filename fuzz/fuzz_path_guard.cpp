// Names and paths from peers and phones: whatever comes out is one safe
// component, or a relative path that cannot leave its folder.
#include <string>
#include <string_view>

#include "core/names.h"

namespace {
bool safeComponent(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c)
    if (ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || ch == '"' || ch == '<' || ch == '>' ||
        ch == '|' || ch == '\n' || ch == '\r' || ch == '\t')
      return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto name = PathGuard::sanitizeFileName(text);
  if (!safeComponent(name) || name.size() > size + 9) __builtin_trap();

  auto path = PathGuard::sanitizeRelativePath(text);
  if (path) {
    if (path->empty() || path->front() == '/' || path->back() == '/') __builtin_trap();
    size_t start = 0;
    while (start <= path->size()) {
      size_t slash = path->find('/', start);
      if (slash == std::string::npos) slash = path->size();
      if (!safeComponent(std::string_view(*path).substr(start, slash - start))) __builtin_trap();
      start = slash + 1;
    }
  }
  return 0;
}
