// The history entries of what was sent and received: one place that says
// what an entry holds, so a sent and a received entry cannot drift apart.
#pragma once

#include <cstddef>
#include <string>

#include "persist/history_store.h"
#include "transfer/transfer_types.h"

namespace tessora {

// Holds only the store it writes to (none: nothing is written); a copy
// writes to the same store. Main loop only, as the store is.
class TransferHistory {
 public:
  // Longer texts are kept shortened in the history (they are shown whole).
  static constexpr size_t textLimit = 4096;

  explicit TransferHistory(HistoryStore* store) : store_(store) {}

  // A row whose files went, or came, whole.
  void files(const TransferItem& row, const char* kind) const;
  void text(const std::string& peerName, const std::string& text, const char* kind) const;

 private:
  HistoryStore* store_;
};

}  // namespace tessora
