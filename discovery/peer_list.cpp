#include "discovery/peer_list.h"
#include "core/language.h"

#include <algorithm>
#include <cctype>

namespace tessora {

PeerList::PeerList(SettingsStore& settings, std::string ownId, Now now, PeerListHooks hooks)
    : settings_(settings), ownId_(std::move(ownId)), now_(std::move(now)), hooks_(std::move(hooks)) {}

bool PeerList::allowsPeer(const std::string& id, PeerDevice::Source source) const {
  using Source = PeerDevice::Source;
  if (id == PeerDevice::phoneWebId || id.rfind("manual-", 0) == 0 || source == Source::manual ||
      source == Source::favorite)
    return true;
  // A device the user added by its address is let in like a favourite.
  for (auto& m : settings_.manualPeers())
    if (!m.deviceId.empty() && m.deviceId == id) return true;
  switch (settings_.discoverMode()) {
    case DiscoverMode::off: return false;
    case DiscoverMode::favorites: return settings_.isFavorite(id);
    case DiscoverMode::everyone: return true;
  }
  return true;
}

bool PeerList::ownHost(const std::string& host) const {
  // An empty or wildcard host counts as this computer too, so upsert() drops records that carry no
  // address to connect to.
  return host.empty() || host == "0.0.0.0" || std::find(localIPs_.begin(), localIPs_.end(), host) != localIPs_.end();
}

namespace {
PeerDevice placeholder(const std::string& host, uint16_t port) {
  // Heard of never: not online until it answers.
  return PeerDevice::manual(host, port, Clock::time_point{});
}

// Ids that stand for an address rather than a device.
bool madeUpId(const std::string& id) {
  return id.empty() || PeerDevice::isReservedId(id) || id.rfind("bonjour-", 0) == 0 || id.rfind("tcp-", 0) == 0;
}
}  // namespace

const ManualPeer* PeerList::kept(const std::string& host, uint16_t port) const {
  for (auto& m : settings_.manualPeers())
    if (m.host == host && m.port == port) return &m;
  return nullptr;
}

// Edits a copy and writes it back only if it differs, so a change that turns out to do nothing
// causes no settings write.
void PeerList::keep(const std::function<void(std::vector<ManualPeer>&)>& change) {
  auto list = settings_.manualPeers();
  auto before = list;
  change(list);
  if (list != before) settings_.setManualPeers(std::move(list));
}

bool PeerList::isHandAdded(const PeerDevice& p) const {
  if (PeerDevice::isManualId(p.id)) return true;
  for (auto& m : settings_.manualPeers())
    if (!m.deviceId.empty() && m.deviceId == p.id) return true;
  return false;
}

void PeerList::notify(const std::optional<PeerDevice>& cameOnline) {
  sort();
  if (hooks_.onChanged) hooks_.onChanged();
  if (cameOnline && hooks_.onPeerCameOnline) hooks_.onPeerCameOnline(*cameOnline);
}

void PeerList::upsert(PeerDevice peer) {
  if (!allowsPeer(peer.id, peer.source)) return;
  if (peer.id != PeerDevice::phoneWebId && (peer.id == ownId_ || ownHost(peer.host))) return;
  auto now = now_();
  std::optional<PeerDevice> cameOnline;
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == peer.id; });
  bool claimsTyped = false;
  const std::string host = peer.host;
  const uint16_t port = peer.port;
  if (it == peers_.end()) {
    auto* m = kept(peer.host, peer.port);
    bool typed = m || std::any_of(peers_.begin(), peers_.end(), [&](const PeerDevice& p) {
                   return p.id == placeholder(peer.host, peer.port).id;
                 });
    if (typed) {
      // Saying so is no proof: only whoever answers at the typed address
      // becomes its entry. This record is listed as itself meanwhile.
      claimsTyped = !PeerDevice::isManualId(peer.id) && (!m || m->deviceId.empty());
    } else if (!PeerDevice::isReservedId(peer.id)) {
      // Two ids at one address are one device that got a new id (the later
      // wins); an entry added by hand is never taken over this way.
      it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) {
        return p.host == peer.host && p.port == peer.port && !isHandAdded(p) && p.id != PeerDevice::phoneWebId;
      });
    }
  }
  if (it == peers_.end()) {
    peer.favorite = settings_.isFavorite(peer.id);
    peer.online = peer.isOnline(now);
    if (peer.online && peer.id != PeerDevice::phoneWebId) cameOnline = peer;
    peers_.push_back(std::move(peer));
  } else {
    bool wasOnline = it->online;
    // A placeholder added again keeps what it had: it is the same address.
    if (!(PeerDevice::isManualId(peer.id) && peer.lastSeen < it->lastSeen)) {
      it->name = peer.name;
      it->host = peer.host;
      it->port = peer.port;
      it->httpPort = peer.httpPort;
      it->os = peer.os;
      it->lastSeen = peer.lastSeen;
      it->via = peer.via;
      it->source = peer.source;
    }
    // A made-up Bonjour id never replaces a known one.
    if (peer.id.rfind("bonjour-", 0) != 0) it->id = peer.id;
    it->favorite = settings_.isFavorite(it->id);
    it->online = it->isOnline(now);
    if (!wasOnline && it->online && it->id != PeerDevice::phoneWebId) cameOnline = *it;
  }
  notify(cameOnline);
  if (claimsTyped && hooks_.onManualClaimed) hooks_.onManualClaimed(host, port);
}

void PeerList::addManual(const std::string& rawHost, uint16_t port, bool keepIt) {
  auto b = rawHost.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return;
  auto e = rawHost.find_last_not_of(" \t\r\n");
  std::string host = rawHost.substr(b, e - b + 1);
  // Brackets are how an IPv6 address is written with a port, not part of it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // This computer is never listed: kept, it would be reported added, shown
  // nowhere, and asked every other tick.
  if (ownHost(host)) return;
  if (keepIt)
    keep([&](std::vector<ManualPeer>& list) {
      if (!kept(host, port) && list.size() < SettingsStore::maxManualPeers) list.push_back({host, port, "", ""});
    });
  auto* m = kept(host, port);
  if (m && !m->deviceId.empty()) {
    restoreManual();
  } else {
    upsert(placeholder(host, port));
  }
  if (hooks_.onManualClaimed) hooks_.onManualClaimed(host, port);
}

void PeerList::restoreManual() {
  for (auto m : settings_.manualPeers()) {
    if (m.deviceId.empty()) {
      upsert(placeholder(m.host, m.port));
      continue;
    }
    if (std::any_of(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == m.deviceId; })) continue;
    PeerDevice p = placeholder(m.host, m.port);
    p.id = m.deviceId;
    if (!m.name.empty()) p.name = m.name;
    upsert(std::move(p));
  }
}

void PeerList::bindManual(const std::string& host, uint16_t port, PeerDevice peer) {
  if (madeUpId(peer.id) || peer.id == ownId_) return;
  peer.host = host;
  peer.port = port;
  auto* m = kept(host, port);
  auto holder = placeholder(host, port).id;
  auto ph = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == holder; });
  // Once an address is a device's, another answer there is another device.
  if ((m && !m->deviceId.empty() && m->deviceId != peer.id) || (!m && ph == peers_.end()))
    return upsert(std::move(peer));
  peer.via = N_("手动添加");
  peer.source = PeerDevice::Source::manual;
  if (m)
    keep([&](std::vector<ManualPeer>& list) {
      for (auto& x : list)
        if (x.host == host && x.port == port) {
          x.deviceId = peer.id;
          x.name = peer.name;
        }
    });
  if (ph == peers_.end()) return restoreManual(), upsert(std::move(peer));
  // The entry heard of as itself meanwhile gives way to the typed one.
  std::erase_if(peers_, [&](const PeerDevice& p) { return p.id == peer.id; });
  ph = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == holder; });
  // A favourite made of the typed address is the device's favourite now.
  if (settings_.isFavorite(holder) && !settings_.isFavorite(peer.id)) {
    auto favorites = settings_.favorites();
    for (auto& f : favorites)
      if (f.id == holder) {
        f.id = peer.id;
        f.name = peer.name;
      }
    settings_.setFavorites(std::move(favorites));
  }
  auto now = now_();
  bool wasOnline = ph->online;
  peer.favorite = settings_.isFavorite(peer.id);
  peer.online = peer.isOnline(now);
  *ph = peer;
  std::optional<PeerDevice> cameOnline;
  if (!wasOnline && peer.online) cameOnline = peer;
  sort();
  if (hooks_.onChanged) hooks_.onChanged();
  if (hooks_.onRebound) hooks_.onRebound(holder, peer.id);
  if (cameOnline && hooks_.onPeerCameOnline) hooks_.onPeerCameOnline(*cameOnline);
}

std::vector<std::pair<std::string, uint16_t>> PeerList::manualToProbe(Clock::duration stale) const {
  std::vector<std::pair<std::string, uint16_t>> out;
  auto now = now_();
  auto due = [&](const std::string& id) {
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == id; });
    // Asks before the entry drops out: with stale at 30 s, a device heard 35 s ago is still online
    // in the 45 s window but is due.
    return it == peers_.end() || !it->online || now - it->lastSeen > stale;
  };
  for (auto& m : settings_.manualPeers())
    if (!ownHost(m.host) && due(m.deviceId.empty() ? placeholder(m.host, m.port).id : m.deviceId))
      out.emplace_back(m.host, m.port);
  // Placeholders of this run only (a command's send to a typed address).
  for (auto& p : peers_)
    if (PeerDevice::isManualId(p.id) && !kept(p.host, p.port)) out.emplace_back(p.host, p.port);
  return out;
}

std::optional<std::string> PeerList::idAt(const std::string& host, uint16_t port) const {
  // The kept address wins over the list, so a typed address leads to its bound device even if
  // another entry shows the same host and port.
  if (auto* m = kept(host, port)) return m->deviceId.empty() ? placeholder(host, port).id : m->deviceId;
  for (auto& p : peers_)
    if (p.host == host && p.port == port && p.id != PeerDevice::phoneWebId) return p.id;
  return std::nullopt;
}

bool PeerList::remove(const std::string& id) {
  if (id.empty()) return false;
  bool changed = false;
  keep([&](std::vector<ManualPeer>& list) {
    auto n = list.size();
    std::erase_if(list, [&](const ManualPeer& m) { return m.deviceId == id || placeholder(m.host, m.port).id == id; });
    changed = changed || list.size() != n;
  });
  if (settings_.isFavorite(id)) {
    auto favorites = settings_.favorites();
    std::erase_if(favorites, [&](const FavoritePeer& f) { return f.id == id; });
    settings_.setFavorites(std::move(favorites));
    changed = true;
  }
  auto n = peers_.size();
  std::erase_if(peers_, [&](const PeerDevice& p) { return p.id == id; });
  changed = changed || peers_.size() != n;
  if (changed && hooks_.onChanged) hooks_.onChanged();
  return changed;
}

void PeerList::mergeFavorites() {
  for (const auto& f : settings_.favorites()) {
    if (f.id == PeerDevice::phoneWebId) continue;
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) { return p.id == f.id; });
    if (it != peers_.end()) {
      it->favorite = true;
      continue;
    }
    PeerDevice p;
    p.id = f.id;
    p.name = f.name;
    p.host = f.host;
    p.port = f.port;
    p.httpPort = uint16_t(f.port - 1);
    p.os = N_("收藏");
    p.lastSeen = Clock::time_point{};  // the distant past: listed, offline
    p.via = N_("收藏");
    p.source = PeerDevice::Source::favorite;
    p.favorite = true;
    upsert(std::move(p));
  }
  for (auto& p : peers_) p.favorite = settings_.isFavorite(p.id);
  sort();
  if (hooks_.onChanged) hooks_.onChanged();
}

void PeerList::prune() {
  auto now = now_();
  auto before = peers_.size();
  std::erase_if(peers_, [&](const PeerDevice& p) {
    bool stale = now - p.lastSeen > PeerDevice::deviceWindow();
    return stale && !isHandAdded(p) && !p.favorite && !settings_.isFavorite(p.id);
  });
  bool moved = refreshPresence(), changed = peers_.size() != before;
  if ((changed || moved) && hooks_.onChanged) hooks_.onChanged();
}

bool PeerList::refreshPresence() {
  auto now = now_();
  bool moved = false;
  for (auto& p : peers_) {
    bool online = p.isOnline(now);
    if (online != p.online) p.online = online;
    // An online entry keeps the address it was last heard at; only an absent one goes back to the
    // typed address. Once the two agree, later calls report no move.
    if (online) continue;
    // Away, a device added by hand is looked for where the user said it is.
    for (auto& m : settings_.manualPeers())
      if (!m.deviceId.empty() && m.deviceId == p.id && (p.host != m.host || p.port != m.port)) {
        p.host = m.host;
        p.port = m.port;
        p.httpPort = uint16_t(m.port - 1);
        moved = true;
      }
  }
  return moved;
}

void PeerList::removeId(const std::string& id) {
  std::erase_if(peers_, [&](const PeerDevice& p) { return p.id == id; });
  if (hooks_.onChanged) hooks_.onChanged();
}

bool PeerList::naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Unsigned because isdigit() and tolower() are undefined for negative values, which UTF-8
    // bytes can be as plain char.
    unsigned char ca = a[i], cb = b[j];
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit((unsigned char)a[ie])) ++ie;
      while (je < b.size() && std::isdigit((unsigned char)b[je])) ++je;
      auto na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      // Digit runs are compared as text, so long numbers cannot overflow: after the zeros are
      // stripped the longer run is larger, as 2 before 10. A run of zeros only becomes empty,
      // making "0" and "00" equal.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  // One name ran out: the one with less left sorts first. With nothing left on either side, as for
  // "a01" and "a1", neither is less.
  return a.size() - i < b.size() - j;
}

void PeerList::sort() {
  // Stable, so entries with equivalent names do not swap places from one update to the next.
  std::stable_sort(peers_.begin(), peers_.end(), [](const PeerDevice& x, const PeerDevice& y) {
    if (x.favorite != y.favorite) return x.favorite;
    return naturalLess(x.name, y.name);
  });
}

}  // namespace tessora
