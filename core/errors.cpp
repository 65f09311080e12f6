/*
 * Turns the program's failures into the Chinese text a user reads. Errc values get theirs from
 * defaultText(), which also backs the error category, so an AppError built from a bare code and
 * its std::error_code show the same words. A WireError has its text rendered once, in the
 * constructor, and what() hands out that stored string.
 */
#include "core/errors.h"

namespace tessora {

namespace {
// Three cases use v: version 2 gives "协议版本不支持（2）". A protocolViolation shows m unchanged.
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
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessora"; }
  std::string message(int value) const override { return defaultText(Errc(value)); }
};

}  // namespace

const std::error_category& errorCategory() {
  // One instance for the whole process, because error categories compare equal by address.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {int(e), errorCategory()}; }

std::string defaultText(Errc e) {
  switch (e) {
    case Errc::failed: return "失败";
    case Errc::connectTimeout: return "连接超时";
    case Errc::connectCancelled: return "连接已取消";
    case Errc::disconnected: return "连接已断开";
    case Errc::readTimeout: return "等待数据超时";
    case Errc::handshakeFailed: return "握手失败";
    case Errc::dataChannel: return "数据通道异常";
    case Errc::peerRejected: return "对方拒绝接收";
    case Errc::peerCancelled: return "对方取消了接收";
    case Errc::retryLater: return "对方没有收全，会自动接着传";
    case Errc::checksumFailed: return "分块多次校验失败";
    case Errc::notTessora: return "对方不是加密版Tessora";
    case Errc::protocolError: return "对方协议不对";
    case Errc::tooMany: return "连接太多";
    case Errc::localFile: return "写文件失败";
    case Errc::peerBusy: return "对方正忙，请稍后再发";
    case Errc::identityFailed: return "身份校验失败";
    case Errc::identityChanged: return "这台设备的身份和上次不一样";
  }
  return "失败";
}

// The text is rendered from message_ because m has been moved from by then, so message_ must stay
// declared before description_.
WireError::WireError(Case c, int64_t v, std::string m)
    : case_(c), value_(v), message_(std::move(m)), description_(render(c, v, message_)) {}

}  // namespace tessora
