// Transfer rows and the small shared objects of the engine: speed meter,
// cancel flags, the reachability rule and the offline-queue entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/control_message.h"
#include "core/errors.h"

namespace tessora {

enum class TransferState { waiting, waitingPeer, waitingPhone, transferring, paused, completed, failed, cancelled };

// The text a user sees for each state.
const char* stateText(TransferState s);

struct TransferItem {
  enum class Direction { send, receive };
  // Who is at the other end: a computer (peer protocol), the phones' page,
  // or a store-code customer. A peer's announced name never says so.
  enum class Origin { computer, phone, store };
  // Why the row says what it says, where something decides on it: `parked`,
  // the peer could not be reached and the send resumes on its own.
  // Why a row stands where it does, where something decides on it: parked
  // for an unreachable peer, or ended by the peer (refused, cancelled).
  enum class Reason { none, parked, refusedByPeer, cancelledByPeer };

  std::string id;
  std::string sessionId;
  Direction direction = Direction::send;
  Origin origin = Origin::computer;
  std::string peerName;
  // The device whose conversation the row belongs to (its peer-list id);
  // empty for rows of nobody's conversation (the store code).
  std::string peerId;
  std::string title;
  uint64_t total = 0;
  uint64_t done = 0;
  double speed = 0;
  TransferState state = TransferState::waiting;
  std::string detail;
  // Set with `detail`; a new detail without one resets it to none.
  Reason reason = Reason::none;
  int64_t fileCount = 0;
  std::optional<std::string> localPath;
  // A receive that goes on from part files an earlier attempt left.
  bool resumed = false;
  // When the row was made: its place among the conversation's texts.
  std::chrono::system_clock::time_point created{};

  // A new row with fresh ids: the one way rows are made.
  static TransferItem make(Direction direction, std::string peerName, std::string title, TransferState state,
                           std::string detail);

  bool operator==(const TransferItem&) const = default;
};

// The reason's code in what the control socket sends ("none", "parked").
const char* reasonCode(TransferItem::Reason reason);

// What becomes of an offer: taken, refused, or put off because the user
// has another one before them.
enum class OfferDecision { accept, refuse, busy };

struct IncomingOffer {
  std::string id;
  std::string peerName;
  std::vector<FileOffer> files;
  // Who is asking: the announced id, and what this computer knows of it
  // (verified, known or new, with fingerprints) in one line.
  std::string peerId;
  std::string trust;
  bool identityChanged = false;
};

struct IncomingText {
  std::string id;
  std::string peerName;
  std::string body;
  // The device id whose conversation it joins; empty for a caller that only
  // claims an id pinned to another key.
  std::string peerId;
  std::string trust;
  bool identityChanged = false;
};

// Smoothed speed: windows of at least 0.35 s, blended 35 % new / 65 % old.
// Safe from any thread.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpeedMeter(Clock::time_point start = Clock::now()) : windowStart_(start) {}
  double add(uint64_t bytes, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  Clock::time_point windowStart_;
  uint64_t windowBytes_ = 0;
  double ema_ = 0;
};

// Session ids the user cancelled; never emptied. Safe from any thread.
class CancelFlags {
 public:
  void insert(const std::string& id);
  bool contains(const std::string& id) const;
  // `onCancel` runs once when `id` is cancelled (at once if it is already),
  // on the cancelling thread, unless unwatched first.
  uint64_t watch(const std::string& id, std::function<void()> onCancel);
  void unwatch(uint64_t ticket);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
  uint64_t nextWatch_ = 0;
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> watchers_;
};

// A failure that another attempt mends (the receiver lacks chunks, or lost
// track of the session): the send is parked and offered again.
class RetryLater : public AppError {
 public:
  explicit RetryLater(const std::string& reason) : AppError(Errc::retryLater, reason) {}
};

// The receiving side cancelled: final, and the sender's row says so.
class PeerCancelled : public AppError {
 public:
  explicit PeerCancelled(const std::string& reason) : AppError(Errc::peerCancelled, reason) {}
};

struct SendReachability {
  // True when the error means the peer could not be reached (the send waits
  // in the offline queue), false for final answers and the user's cancel.
  // Decided by the error's code alone.
  static bool isUnreachable(const std::exception& error);
  static bool isUnreachable(std::exception_ptr error);
};

// The text shown for an error: the AppError message or the system's description.
std::string errorText(const std::exception& error);
std::string errorText(std::exception_ptr error);

// The progress line: speed, then remaining time.
std::string progressDetail(uint64_t total, uint64_t done, double speed);

// A title for a send: the single file's name, or the count.
std::string sendTitle(const std::vector<std::string>& relatives);

}  // namespace tessora
