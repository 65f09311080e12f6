// One send's row as it goes, told once: which changes are worth telling (for
// the instance's control replies and a command's own send alike) and the
// terminal lines a command prints for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/transfer_types.h"

namespace tessora {

// Owns what was last told of one row, so that progress comes at most every
// 200 ms and a parked row is told once. Main loop of whoever watches the row.
class RowProgress {
 public:
  enum class Step { quiet, progress, parked, completed, failed, cancelled };
  // `parkedAgainOnNewReason`: a parked row is told again when its reason
  // changes (busy, then reachable no more), not only when it parks.
  explicit RowProgress(bool parkedAgainOnNewReason) : again_(parkedAgainOnNewReason) {}
  Step see(TransferState state, const std::string& detail);

 private:
  bool again_;
  bool parked_ = false;
  std::string parkedSaid_;
  std::chrono::steady_clock::time_point lastProgress_{};
};

// The terminal's lines of one send, whoever carries it: this command (until
// Ctrl-C) or the running instance. Owns nothing; the command's thread.
class TerminalSendReport {
 public:
  enum class Carrier { thisCommand, instance };
  explicit TerminalSendReport(Carrier carrier) : carrier_(carrier) {}
  void progress(const std::string& title, uint64_t done, uint64_t total, const std::string& detail) const;
  // `unreachable`: parked because the peer could not be reached (the row's
  // reason), said in the standard words; any other reason in its own detail.
  void parked(uint64_t done, const std::string& detail, bool unreachable) const;
  void delivered(const std::string& title, uint64_t total) const;

 private:
  Carrier carrier_;
};

}  // namespace tessora
