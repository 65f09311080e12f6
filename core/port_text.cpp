#include "core/port_text.h"
#include "core/language.h"

namespace tessora {

std::optional<uint16_t> parsePort(std::string_view text, PortFloor floor) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value < unsigned(floor) || value > 65535) return std::nullopt;
  return uint16_t(value);
}

std::string portError(std::string_view text, PortFloor floor) {
  return wireText("端口不对：{0}，应为 {1} 到 65535 的数字", text.empty() ? std::string(N_("（空）")) : std::string(text),
                  unsigned(floor));
}

}  // namespace tessora
