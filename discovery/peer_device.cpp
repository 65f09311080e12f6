#include "discovery/peer_device.h"

#include <functional>

namespace tessora {

bool PeerDevice::isOnline(Clock::time_point now) const {
  auto window = id == phoneWebId ? Clock::duration(phoneOnlineWindow) : Clock::duration(onlineWindow);
  return now - lastSeen <= window;
}

PeerDevice PeerDevice::manual(const std::string& host, uint16_t port, Clock::time_point lastSeen) {
  PeerDevice p;
  p.id = "manual-" + host + "-" + std::to_string(port);
  p.name = host;
  p.host = host;
  p.port = port;
  p.httpPort = uint16_t(port - 1);
  p.os = "手动";
  p.via = "手动添加";
  p.lastSeen = lastSeen;
  return p;
}

size_t PeerDeviceHash::operator()(const PeerDevice& p) const {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  std::hash<std::string> hs;
  mix(hs(p.id));
  mix(hs(p.name));
  mix(hs(p.host));
  mix(p.port);
  mix(p.httpPort);
  mix(hs(p.os));
  mix(size_t(p.lastSeen.time_since_epoch().count()));
  mix(hs(p.via));
  mix(p.favorite);
  mix(p.online);
  return h;
}

}  // namespace tessora
