// The device list as the user changes it, and how far each device is
// known to be itself (meeting codes, pinned keys).
#include "app/app_state.h"

#include "core/language.h"
#include "core/names.h"
#include "core/port_text.h"

namespace tessora {

namespace {
// The pinned record of a peer: by its id, or for a hand-added address by
// whoever answered there last.
std::optional<KnownDevice> knownRecord(KnownDevices& known, const PeerDevice& peer) {
  if (peer.id.rfind("manual-", 0) == 0) return known.findByAddress(peer.host, peer.port);
  return known.find(peer.id);
}
}  // namespace

AppState::MeetingCode AppState::meetingCode(const PeerDevice& peer) {
  MeetingCode out;
  auto& known = engine_->knownDevices();
  if (auto k = knownRecord(known, peer)) {
    out.code = meetCodeOfKeys(engine_->identity().deviceKey().publicKey(), k->key);
    out.fromKeys = true;
    out.checked = k->checked;
    if (known.claimedOtherwise(k->id)) {
      out.trust = MeetingCode::Trust::changed;
      out.trustText = tr("{0}，先别发，问清楚再点「重新认这台设备」", tr(PeerTrust::changedText));
    } else if (k->checked) {
      out.trust = MeetingCode::Trust::checked;
      out.trustText = tr("身份已验证，见面码核对过");
    } else {
      out.trust = MeetingCode::Trust::verified;
      out.trustText = tr("身份已验证，见面码还没核对");
    }
    return out;
  }
  // A stand-in id is never seen by the other side: no code could match.
  if (peer.id.rfind("manual-", 0) == 0 || peer.id.rfind("bonjour-", 0) == 0 || peer.id.rfind("tcp-", 0) == 0) {
    out.pending = tr("第一次连上后显示见面码");
    return out;
  }
  out.code = MeetCode::of(engine_->identity().deviceId(), peer.id);
  out.trust = MeetingCode::Trust::unverified;
  out.trustText = tr("身份未验证（对方的版本不带身份）");
  return out;
}

void AppState::markMeetingCodeChecked(const PeerDevice& peer, bool checked) {
  auto k = knownRecord(engine_->knownDevices(), peer);
  if (!k) return;
  willChange.emit();
  engine_->knownDevices().setChecked(k->id, checked);
}

void AppState::trustNewIdentity(const PeerDevice& peer, bool shownKeyOnly) {
  std::string id = peer.id;
  if (auto k = knownRecord(engine_->knownDevices(), peer)) id = k->id;
  willChange.emit();
  auto& known = engine_->knownDevices();
  // From the window: the key its warning showed, not whoever calls next.
  // By the device's id typed on the command line: the old pin goes.
  if (shownKeyOnly) {
    if (!known.acceptClaim(id)) return;
  } else {
    known.forget(id);
  }
  settings().clearFavoriteKey(id);
  if (!TransferCenter::shouldQueue(peer)) transfers().flush(peer);
}

void AppState::addManual() {
  auto host = trimmed(manualHost_);
  if (host.empty()) return;
  // What is no port leaves the default: the form has no place for an error.
  uint16_t port = parsePort(manualPort_, PortFloor::any).value_or(SettingsStore::defaultPort);
  discovery_->list().addManual(host, port);
  for (auto& p : discovery_->peers())
    if (p.host == host && p.port == port) {
      openChat(p);
      break;
    }
  setDialog(std::nullopt);
  setShowManual(false);
  setManualHost("");
}

void AppState::removePeer(const std::string& id) {
  if (id.empty() || id == PeerDevice::phoneWebId) return;
  willChange.emit();
  discovery_->list().remove(id);
  if (selectedPeer_ && selectedPeer_->id == id) {
    setSelectedPeer(std::nullopt);
    if (page_ == MainPage::chat) setPage(MainPage::welcome);
  }
  if (multiIDs_.count(id)) {
    auto ids = multiIDs_;
    ids.erase(id);
    setMultiIDs(std::move(ids));
  }
}

std::optional<PeerDevice> AppState::listedPeer(const std::string& id) const {
  for (auto& p : discovery_->peers())
    if (p.id == id) return p;
  return std::nullopt;
}

void AppState::refreshPeers() { discovery_->refresh(); }

void AppState::toggleFavorite(const PeerDevice& peer) {
  settings_->toggleFavorite(FavoritePeer{peer.id, peer.name, peer.host, peer.port});
  discovery_->list().mergeFavorites();
}

void AppState::copyPeerAddress(const PeerDevice& peer) {
  if (peer.id == PeerDevice::phoneWebId) return;
  platform_.clipboard.setText(peer.address());
}

}  // namespace tessora
