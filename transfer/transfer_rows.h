// The rows the window shows, newest first, and every way they change.
// Main loop only; it announces through its owner's signals (before each
// change, and with the row after it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/signal.h"
#include "net/main_loop.h"
#include "transfer/transfer_types.h"

namespace tessora {

class TransferRows {
 public:
  TransferRows(MainLoop& loop, Signal<>& willChange, Signal<const TransferItem&>& changed)
      : loop_(loop), willChange_(willChange), changed_(changed) {}

  const std::vector<TransferItem>& items() const { return items_; }
  const TransferItem* item(const std::string& id) const;
  const TransferItem* bySession(const std::string& sessionId) const;

  void insert(TransferItem row);
  // The row of `sessionId` takes `state` and `detail` and stops its speed.
  void mark(const std::string& sessionId, TransferState state, const std::string& detail);
  // Progress of a receive: ended rows stay ended.
  void bump(const std::string& sessionId, uint64_t added, double speed);
  // The row `itemId` fails with `message`; without one, a new failed row.
  void fail(const std::string& peerId, const std::string& peerName, const std::string& message,
            const std::optional<std::string>& itemId, TransferItem::Reason reason = TransferItem::Reason::none);
  // Rows of conversation `from` belong to `to`.
  void rekey(const std::string& from, const std::string& to, const std::string& name);
  // A cancelled row keeps showing it, whatever a still-running send reports.
  void mutate(const std::string& itemId, const std::function<void(TransferItem&)>& change);
  // Changes the row even when it was cancelled: the user's cancel itself, or
  // a send that was delivered after all.
  void overrule(const std::string& itemId, const std::function<void(TransferItem&)>& change);

 private:
  TransferItem* find(const std::string& id);
  TransferItem* findSession(const std::string& sessionId);
  void change(TransferItem& row, const std::function<void(TransferItem&)>& change);

  MainLoop& loop_;
  Signal<>& willChange_;
  Signal<const TransferItem&>& changed_;
  std::vector<TransferItem> items_;
};

}  // namespace tessora
