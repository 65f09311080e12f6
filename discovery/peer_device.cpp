#include "discovery/peer_device.h"
#include "core/language.h"

#include <atomic>
#include <functional>

namespace tessora {

namespace {
std::atomic<Clock::rep> shortenedWindow{0};
}

Clock::duration PeerDevice::deviceWindow() {
  auto shortened = shortenedWindow.load();
  return shortened > 0 ? Clock::duration(shortened) : Clock::duration(onlineWindow);
}

void PeerDevice::shortenDeviceWindow(Clock::duration window) {
  // Zero, negative and longer windows are ignored, so 0 in the atomic keeps meaning "not
  // shortened".
  if (window > Clock::duration::zero() && window < Clock::duration(onlineWindow)) shortenedWindow = window.count();
}

bool PeerDevice::isOnline(Clock::time_point now) const {
  auto window = id == phoneWebId ? Clock::duration(phoneOnlineWindow) : deviceWindow();
  return now - lastSeen <= window;
}

std::string PeerDevice::addressText(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

PeerDevice PeerDevice::manual(const std::string& host, uint16_t port, Clock::time_point lastSeen) {
  PeerDevice p;
  p.id = "manual-" + host + "-" + std::to_string(port);
  // The port is part of the name: several addresses on one host stay apart.
  p.name = addressText(host, port);
  p.host = host;
  p.port = port;
  p.httpPort = uint16_t(port - 1);
  p.os = N_("手动");
  p.via = N_("手动添加");
  p.source = Source::manual;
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
  mix(size_t(p.source));
  return h;
}

}  // namespace tessora
