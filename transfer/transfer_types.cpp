#include "transfer/transfer_types.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <asio/error.hpp>

#include "core/errors.h"
#include "core/names.h"
#include "core/language.h"

namespace tessora {

const char* reasonCode(TransferItem::Reason reason) {
  switch (reason) {
    case TransferItem::Reason::parked: return "parked";
    case TransferItem::Reason::refusedByPeer: return "refused";
    case TransferItem::Reason::cancelledByPeer: return "cancelled";
    case TransferItem::Reason::none: break;
  }
  return "none";
}

const char* stateText(TransferState s) {
  switch (s) {
    case TransferState::waiting: return N_("等待对方同意");
    case TransferState::waitingPeer: return N_("等待对方上线");
    case TransferState::waitingPhone: return N_("等手机来收");
    case TransferState::transferring: return N_("传输中");
    case TransferState::paused: return N_("已暂停");
    case TransferState::completed: return N_("已完成");
    case TransferState::failed: return N_("失败");
    case TransferState::cancelled: return N_("已取消");
  }
  return "";
}

// Bytes gather until the window is 0.35 s old; calls before that return the previous average,
// which is 0 during the first window. Example: 700,000 bytes in 0.7 s give 1,000,000 B/s; if the
// next window runs at 2,000,000, the result is 0.35 × 2,000,000 + 0.65 × 1,000,000 = 1,350,000.
double SpeedMeter::add(uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  windowBytes_ += bytes;
  double elapsed = std::chrono::duration<double>(now - windowStart_).count();
  if (elapsed >= 0.35) {
    double rate = double(windowBytes_) / std::max(0.001, elapsed);
    // An average of 0 means nothing measured yet, so the first rate is taken whole instead of
    // being blended with zero.
    ema_ = ema_ == 0 ? rate : 0.35 * rate + 0.65 * ema_;
    windowBytes_ = 0;
    windowStart_ = now;
  }
  return ema_;
}

void CancelFlags::insert(const std::string& id) {
  // Callbacks are moved out under the lock and run after it is released, so one that calls
  // contains or unwatch does not deadlock on the mutex.
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
    for (auto it = watchers_.begin(); it != watchers_.end();)
      if (it->second.first == id) {
        told.push_back(std::move(it->second.second));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
  }
  for (auto& f : told) f();
}

uint64_t CancelFlags::watch(const std::string& id, std::function<void()> onCancel) {
  {
    std::lock_guard lock(mutex_);
    if (!ids_.count(id)) {
      // Tickets start at 1. That leaves 0 to mean that nothing was registered because the callback
      // has already run, and unwatch(0) then erases nothing.
      watchers_[++nextWatch_] = {id, std::move(onCancel)};
      return nextWatch_;
    }
  }
  onCancel();
  return 0;
}

void CancelFlags::unwatch(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  watchers_.erase(ticket);
}

bool CancelFlags::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(id) > 0;
}

TransferItem TransferItem::make(Direction direction, std::string peerName, std::string title, TransferState state,
                                std::string detail) {
  TransferItem row;
  row.id = makeUUID();
  // The session id is separate from the row id; a caller that already has a session must overwrite
  // it.
  row.sessionId = makeUUID();
  row.direction = direction;
  row.peerName = std::move(peerName);
  row.title = std::move(title);
  row.state = state;
  row.detail = std::move(detail);
  row.created = std::chrono::system_clock::now();
  return row;
}

namespace {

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
  if (auto* app = dynamic_cast<const AppError*>(&error)) {
    switch (app->errc()) {
      case Errc::connectTimeout:
      case Errc::disconnected:
      case Errc::readTimeout:
      case Errc::handshakeFailed:
      case Errc::dataChannel:
      case Errc::retryLater:
      case Errc::peerBusy:
      // Whoever answered is not the device: the send waits for the real one.
      case Errc::identityFailed:
      case Errc::identityChanged:
        return true;
      case Errc::failed:
      case Errc::connectCancelled:
      case Errc::peerRejected:
      case Errc::peerCancelled:
      case Errc::checksumFailed:
      case Errc::notTessora:
      case Errc::protocolError:
      case Errc::tooMany:
      case Errc::localFile:
        return false;
    }
    // Reached only by a code outside the enumerators above, which counts as final.
    return false;
  }
  if (auto* wire = dynamic_cast<const WireError*>(&error))
    return wire->kind() == WireError::Case::disconnected || wire->kind() == WireError::Case::timeout;
  if (auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    const auto& cat = sys->code().category();
    // Asio reports the system's errors in a category of its own.
    bool fromSystem = cat == std::generic_category() || cat == std::system_category() || cat == asio::system_category();
    // The number is compared only for system categories, because the same value in another
    // category means a different error.
    return fromSystem && unreachableErrno(sys->code().value());
  }
  return false;
}

bool SendReachability::isUnreachable(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isUnreachable(e);
  } catch (...) {
  }
  // A null pointer or something not derived from std::exception counts as final, not as
  // unreachable.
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
  return N_("未知错误");
}

std::string progressDetail(uint64_t total, uint64_t done, double speed) {
  // Capped so that the unsigned total - d cannot wrap round to a huge remainder.
  uint64_t d = std::min(done, total);
  return ByteFormat::speed(speed) + " · " + ByteFormat::eta(total - d, speed);
}

std::string sendTitle(const std::vector<std::string>& relatives) {
  if (relatives.size() == 1) return relatives[0];
  return wireTextN("{0} 个文件", "{0} 个文件", relatives.size());
}

}  // namespace tessora
