#include "core/errors.h"

namespace tessora {

namespace {
std::string render(WireError::Case c, int64_t v, const std::string& m) {
  using C = WireError::Case;
  switch (c) {
    case C::unsupportedVersion: return "协议版本不支持（" + std::to_string(v) + "）";
    case C::unknownKind: return "未知数据包类型（" + std::to_string(v) + "）";
    case C::payloadTooLarge: return "数据包过大（" + std::to_string(v) + " 字节）";
    case C::protocolViolation: return m;
    case C::truncatedHeader: return "数据头不完整";
    case C::badMagic: return "协议不匹配，对方可能不是Tessora";
    case C::truncatedChunk: return "分块数据不完整";
    case C::truncatedAck: return "确认包不完整";
    case C::disconnected: return "连接已断开";
    case C::timeout: return "等待超时";
  }
  return m;
}
}  // namespace

WireError::WireError(Case c, int64_t v, std::string m)
    : case_(c), value_(v), message_(std::move(m)), description_(render(c, v, message_)) {}

}  // namespace tessora
