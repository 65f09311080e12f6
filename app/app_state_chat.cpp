// The conversations: lines typed, pasted and received, and where they go
// when a typed address turns out to be a device.
#include "app/app_state.h"

#include "core/names.h"

namespace tessora {

void AppState::sendClipboard(const PeerDevice&) {
  auto text = trimmed(platform_.clipboard.text());
  if (text.empty()) return;
  setTextDraft(text);
  sendComposer();
}

void AppState::rekey(const std::string& from, const std::string& to) {
  willChange.emit();
  for (auto& line : messages_)
    if (line.peerId == from) line.peerId = to;
  if (selectedPeer_ && selectedPeer_->id == from)
    if (auto live = peerById(to)) selectedPeer_ = live;
  if (multiIDs_.erase(from)) multiIDs_.insert(to);
}

void AppState::appendLine(ChatLine line) {
  willChange.emit();
  messages_.push_back(std::move(line));
}

void AppState::sendComposer() {
  auto text = trimmed(textDraft_);
  if (!selectedPeer_ || text.empty()) return;
  auto peer = *selectedPeer_;
  if (isPhone(peer)) {
    appendLine({makeUUID(), PeerDevice::phoneWebId, peer.name, true, text, Clock::now()});
    engine_->phones().sendText(peer.name, text);
    setTextDraft("");
    return;
  }
  transfers_->sendText(peer, text);
  appendLine({makeUUID(), peer.id, peer.name, true, text, Clock::now()});
  setTextDraft("");
}

void AppState::sendPhoneText(const std::string& text) {
  auto t = trimmed(text);
  if (t.empty()) return;
  auto entry = phoneEntry();
  appendLine({makeUUID(), PeerDevice::phoneWebId, entry ? entry->name : phoneName, true, t, Clock::now()});
  engine_->phones().sendText(entry ? entry->name : phoneName, t);
}

void AppState::rememberIncomingText(const IncomingText& t) {
  // By id, never by name: a name is anyone's to take.
  std::optional<PeerDevice> sender;
  if (!t.peerId.empty())
    for (auto& p : discovery_->peers())
      if (p.id == t.peerId) {
        sender = p;
        break;
      }
  // A claim on a pinned id gets a thread of its own, never one it could name.
  auto thread = sender ? sender->id : t.peerId.empty() ? "claim:" + makeUUID() : t.peerId;
  appendLine({makeUUID(), thread, t.peerName, false, t.body, Clock::now()});
  if (settings_->autoCopyText()) {
    platform_.clipboard.clear();
    platform_.clipboard.setText(t.body);
  }
  // A half-typed message stays with the device it was typed for.
  if (sender && textDraft_.empty()) {
    setSelectedPeer(*sender);
    setPage(MainPage::chat);
  }
}

}  // namespace tessora
