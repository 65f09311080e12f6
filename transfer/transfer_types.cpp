#include "transfer/transfer_types.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "core/names.h"

namespace tessora {

const char* stateText(TransferState s) {
  switch (s) {
    case TransferState::waiting: return "等待对方同意";
    case TransferState::waitingPeer: return "等待对方上线";
    case TransferState::waitingPhone: return "等手机来收";
    case TransferState::transferring: return "传输中";
    case TransferState::paused: return "已暂停";
    case TransferState::completed: return "已完成";
    case TransferState::failed: return "失败";
    case TransferState::cancelled: return "已取消";
  }
  return "";
}

double SpeedMeter::add(uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  windowBytes_ += bytes;
  double elapsed = std::chrono::duration<double>(now - windowStart_).count();
  if (elapsed >= 0.35) {
    double rate = double(windowBytes_) / std::max(0.001, elapsed);
    ema_ = ema_ == 0 ? rate : 0.35 * rate + 0.65 * ema_;
    windowBytes_ = 0;
    windowStart_ = now;
  }
  return ema_;
}

void CancelFlags::insert(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}

bool CancelFlags::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(id) > 0;
}

namespace {

bool containsIgnoringCase(const std::string& text, const std::string& fragment) {
  auto it = std::search(text.begin(), text.end(), fragment.begin(), fragment.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool unreachableErrno(int e) {
  switch (e) {
    case ECONNREFUSED: case ETIMEDOUT: case ECONNRESET: case EPIPE: case ENOTCONN:
    case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN: case ECONNABORTED: case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool SendReachability::isUnreachable(const std::exception& error) {
  if (dynamic_cast<const RetryLater*>(&error)) return true;
  if (dynamic_cast<const PeerCancelled*>(&error)) return false;
  std::string text;
  if (auto* app = dynamic_cast<const AppError*>(&error)) text = app->message();
  text += " ";
  text += error.what();
  static const char* finals[] = {"分块多次校验失败", "对方还是旧版", "协议不匹配", "对方拒绝", "连接已取消", "已取消"};
  for (const char* f : finals)
    if (text.find(f) != std::string::npos) return false;
  if (auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    const auto& cat = sys->code().category();
    if ((cat == std::generic_category() || cat == std::system_category()) && unreachableErrno(sys->code().value()))
      return true;
  }
  static const char* fragments[] = {
      "连接超时", "连不上", "连接已断开", "等待数据超时", "等待超时", "数据通道", "握手失败", "对方没有回应",
      "Connection refused", "Could not connect", "couldn't connect", "Network is unreachable", "No route to host",
      "Host is down", "Socket is not connected", "Broken pipe", "Connection reset",
      "Software caused connection abort", "Connection timed out", "Transport endpoint is not connected",
      "Network is down"};
  for (const char* f : fragments)
    if (containsIgnoringCase(text, f)) return true;
  return false;
}

bool SendReachability::isUnreachable(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isUnreachable(e);
  } catch (...) {
  }
  return false;
}

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "未知错误";
}

std::string progressDetail(uint64_t total, uint64_t done, double speed) {
  uint64_t d = std::min(done, total);
  return ByteFormat::speed(speed) + " · " + ByteFormat::eta(total - d, speed);
}

std::string sendTitle(const std::vector<std::string>& relatives) {
  if (relatives.size() == 1) return relatives[0];
  return std::to_string(relatives.size()) + " 个文件";
}

}  // namespace tessora
