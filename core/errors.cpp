#include "core/errors.h"
#include "core/language.h"

namespace tessora {

namespace {
std::string render(WireError::Case c, int64_t v, const std::string& m) {
  using C = WireError::Case;
  switch (c) {
    case C::unsupportedVersion: return wireText("协议版本不支持（{0}）", v);
    case C::unknownKind: return wireText("未知数据包类型（{0}）", v);
    case C::payloadTooLarge: return wireText("数据包过大（{0} 字节）", v);
    case C::protocolViolation: return m;
    case C::truncatedHeader: return N_("数据头不完整");
    case C::badMagic: return N_("协议不匹配，对方可能不是Tessora");
    case C::truncatedChunk: return N_("分块数据不完整");
    case C::truncatedAck: return N_("确认包不完整");
    case C::disconnected: return N_("连接已断开");
    case C::timeout: return N_("等待超时");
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
    case Errc::failed: return N_("失败");
    case Errc::connectTimeout: return N_("连接超时");
    case Errc::connectCancelled: return N_("连接已取消");
    case Errc::disconnected: return N_("连接已断开");
    case Errc::readTimeout: return N_("等待数据超时");
    case Errc::handshakeFailed: return N_("握手失败");
    case Errc::dataChannel: return N_("数据通道异常");
    case Errc::peerRejected: return N_("对方拒绝接收");
    case Errc::peerCancelled: return N_("对方取消了接收");
    case Errc::retryLater: return N_("对方没有收全，会自动接着传");
    case Errc::checksumFailed: return N_("分块多次校验失败");
    case Errc::notTessora: return N_("对方不是加密版Tessora");
    case Errc::protocolError: return N_("对方协议不对");
    case Errc::tooMany: return N_("连接太多");
    case Errc::localFile: return N_("写文件失败");
    case Errc::peerBusy: return N_("对方正忙，请稍后再发");
    case Errc::identityFailed: return N_("身份校验失败");
    case Errc::identityChanged: return N_("这台设备的身份和上次不一样");
  }
  return N_("失败");
}

// The text is rendered from message_ because m has been moved from by then, so message_ must stay
// declared before description_.
WireError::WireError(Case c, int64_t v, std::string m)
    : case_(c), value_(v), message_(std::move(m)), description_(render(c, v, message_)) {}

}  // namespace tessora
