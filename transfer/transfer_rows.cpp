#include "transfer/transfer_rows.h"

#include <algorithm>

#include "discovery/peer_device.h"
#include "core/language.h"

namespace tessora {

const TransferItem* TransferRows::item(const std::string& id) const {
  for (auto& row : items_)
    if (row.id == id) return &row;
  return nullptr;
}

const TransferItem* TransferRows::bySession(const std::string& sessionId) const {
  for (auto& row : items_)
    if (row.sessionId == sessionId) return &row;
  return nullptr;
}

TransferItem* TransferRows::find(const std::string& id) { return const_cast<TransferItem*>(item(id)); }

TransferItem* TransferRows::findSession(const std::string& sessionId) {
  return const_cast<TransferItem*>(bySession(sessionId));
}

void TransferRows::change(TransferItem& row, const std::function<void(TransferItem&)>& change) {
  willChange_.emit();
  // A reason belongs to the text it came with (only a row with a reason
  // pays for keeping its text: progress comes here per chunk).
  auto reason = row.reason;
  std::optional<std::string> detail;
  if (reason != TransferItem::Reason::none) detail = row.detail;
  change(row);
  if (detail && row.reason == reason && row.detail != *detail) row.reason = TransferItem::Reason::none;
  changed_.emit(row);
}

void TransferRows::insert(TransferItem row) {
  assertOnMain(loop_);
  willChange_.emit();
  items_.insert(items_.begin(), std::move(row));
  changed_.emit(items_.front());
}

void TransferRows::mark(const std::string& sessionId, TransferState state, const std::string& detail) {
  assertOnMain(loop_);
  if (auto* row = findSession(sessionId))
    change(*row, [&](TransferItem& r) {
      r.state = state;
      r.detail = detail;
      r.speed = 0;
    });
}

void TransferRows::bump(const std::string& sessionId, uint64_t added, double speed) {
  assertOnMain(loop_);
  auto* row = findSession(sessionId);
  // A chunk that was on its way when the row ended does not revive it.
  if (!row || row->state == TransferState::cancelled || row->state == TransferState::completed ||
      row->state == TransferState::failed)
    return;
  change(*row, [&](TransferItem& r) {
    r.done = std::min(r.done + added, r.total);
    r.speed = speed;
    r.state = TransferState::transferring;
    r.detail = progressDetail(r.total, r.done, speed);
  });
}

void TransferRows::fail(const std::string& peerId, const std::string& peerName, const std::string& message,
                        const std::optional<std::string>& itemId, TransferItem::Reason reason) {
  assertOnMain(loop_);
  if (itemId) {
    if (auto* row = find(*itemId))
      return change(*row, [&](TransferItem& r) {
        r.state = TransferState::failed;
        r.detail = message;
        r.reason = reason;
        r.speed = 0;
      });
  }
  // Without its own row a failure gets a new one: a row of another send to
  // the same peer is still running or queued and must not be marked.
  auto row = TransferItem::make(TransferItem::Direction::send, peerName, N_("发送失败"), TransferState::failed, message);
  row.peerId = peerId;
  row.reason = reason;
  if (peerId == PeerDevice::phoneWebId) row.origin = TransferItem::Origin::phone;
  if (itemId) row.id = *itemId;
  insert(std::move(row));
}

void TransferRows::rekey(const std::string& from, const std::string& to, const std::string& name) {
  assertOnMain(loop_);
  // The address's rows now carry the device's name too, and so does the
  // history of the sends still under way.
  for (auto& row : items_)
    if (row.peerId == from)
      change(row, [&](TransferItem& r) {
        r.peerId = to;
        if (!name.empty()) r.peerName = name;
      });
}

void TransferRows::mutate(const std::string& itemId, const std::function<void(TransferItem&)>& change) {
  assertOnMain(loop_);
  auto* row = find(itemId);
  if (row && row->state != TransferState::cancelled) this->change(*row, change);
}

void TransferRows::overrule(const std::string& itemId, const std::function<void(TransferItem&)>& change) {
  assertOnMain(loop_);
  if (auto* row = find(itemId)) this->change(*row, change);
}

}  // namespace tessora
