#include "discovery/peer_list.h"

#include <algorithm>
#include <cctype>

namespace tessora {

PeerList::PeerList(SettingsStore& settings, std::string ownId, Now now)
    : settings_(settings), ownId_(std::move(ownId)), now_(std::move(now)) {}

bool PeerList::allowsPeer(const std::string& id, const std::string& via) const {
  if (id == PeerDevice::phoneWebId || id.rfind("manual-", 0) == 0 || via == "手动添加" || via == "收藏") return true;
  switch (settings_.discoverMode()) {
    case DiscoverMode::off: return false;
    case DiscoverMode::favorites: return settings_.isFavorite(id);
    case DiscoverMode::everyone: return true;
  }
  return true;
}

bool PeerList::ownHost(const std::string& host) const {
  return host.empty() || host == "0.0.0.0" || std::find(localIPs_.begin(), localIPs_.end(), host) != localIPs_.end();
}

void PeerList::upsert(PeerDevice peer) {
  if (!allowsPeer(peer.id, peer.via)) return;
  if (peer.id != PeerDevice::phoneWebId && (peer.id == ownId_ || ownHost(peer.host))) return;
  auto now = now_();
  std::optional<PeerDevice> cameOnline;
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerDevice& p) {
    return p.id == peer.id || (p.host == peer.host && p.port == peer.port);
  });
  if (it == peers_.end()) {
    peer.favorite = settings_.isFavorite(peer.id);
    peer.online = peer.isOnline(now);
    if (peer.online && peer.id != PeerDevice::phoneWebId) cameOnline = peer;
    peers_.push_back(std::move(peer));
  } else {
    bool wasOnline = it->online;
    it->name = peer.name;
    it->host = peer.host;
    it->port = peer.port;
    it->httpPort = peer.httpPort;
    it->os = peer.os;
    it->lastSeen = peer.lastSeen;
    it->via = peer.via;
    // A made-up Bonjour id never replaces a known one.
    if (peer.id.rfind("bonjour-", 0) != 0) it->id = peer.id;
    it->favorite = settings_.isFavorite(it->id);
    it->online = it->isOnline(now);
    if (!wasOnline && it->online && it->id != PeerDevice::phoneWebId) cameOnline = *it;
  }
  sort();
  if (onChanged) onChanged();
  if (cameOnline && onPeerCameOnline) onPeerCameOnline(*cameOnline);
}

void PeerList::addManual(const std::string& rawHost, uint16_t port) {
  auto b = rawHost.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return;
  auto e = rawHost.find_last_not_of(" \t\r\n");
  std::string host = rawHost.substr(b, e - b + 1);
  // An hour ahead: a typed address stays online for an hour even if silent.
  upsert(PeerDevice::manual(host, port, now_() + std::chrono::hours(1)));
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
    p.os = "收藏";
    p.lastSeen = Clock::time_point{};  // the distant past: listed, offline
    p.via = "收藏";
    p.favorite = true;
    upsert(std::move(p));
  }
  for (auto& p : peers_) p.favorite = settings_.isFavorite(p.id);
  sort();
  if (onChanged) onChanged();
}

void PeerList::prune() {
  auto now = now_();
  auto before = peers_.size();
  std::erase_if(peers_, [&](const PeerDevice& p) {
    bool stale = now - p.lastSeen > PeerDevice::onlineWindow;
    return stale && p.id.rfind("manual-", 0) != 0 && !p.favorite && !settings_.isFavorite(p.id);
  });
  refreshPresence();
  if (peers_.size() != before && onChanged) onChanged();
}

void PeerList::refreshPresence() {
  auto now = now_();
  for (auto& p : peers_) {
    bool online = p.isOnline(now);
    if (online != p.online) p.online = online;
  }
}

void PeerList::removeId(const std::string& id) {
  std::erase_if(peers_, [&](const PeerDevice& p) { return p.id == id; });
  if (onChanged) onChanged();
}

bool PeerList::naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i], cb = b[j];
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit((unsigned char)a[ie])) ++ie;
      while (je < b.size() && std::isdigit((unsigned char)b[je])) ++je;
      auto na = a.substr(i, ie - i), nb = b.substr(j, je - j);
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
  return a.size() - i < b.size() - j;
}

void PeerList::sort() {
  std::stable_sort(peers_.begin(), peers_.end(), [](const PeerDevice& x, const PeerDevice& y) {
    if (x.favorite != y.favorite) return x.favorite;
    return naturalLess(x.name, y.name);
  });
}

}  // namespace tessora
