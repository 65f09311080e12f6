// DiscoveryService: keeps this computer reachable (the peer-protocol listener)
// and finds others: UDP announcements by broadcast, multicast and unicast on
// port P + 1, a 1.5 s tick, and TCP probes of the local /24 subnets. Lives on
// the main loop; socket work runs on the network context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/discovery_packet.h"
#include "core/signal.h"
#include "discovery/dns_sd.h"
#include "discovery/peer_list.h"
#include "net/connection.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/known_devices.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "core/language.h"

namespace tessora {

struct DiscoveryConfig {
  std::chrono::milliseconds tick{1500};
  std::chrono::milliseconds probeConnect{400};
  double probeAnswer = 1;
  size_t probeBatch = 24;
  // False: neither DNS-SD browsing nor the subnet scan; only announcements
  // and what comes to this computer.
  bool lookAround = true;
  // False for a listing that runs beside a receiving process on the same port.
  bool listen = true;
  PeerList::Now now = [] { return Clock::now(); };
  // Sent datagrams are reported here (tests); empty sends for real.
  std::function<void(const std::string& host, const Bytes& data)> sendHook;
};

// What the service tells and uses beside its socket hand-off, fixed at
// construction; every call comes on the main loop.
struct DiscoveryLinks {
  // Another computer says it now serves the phone at this address.
  std::function<void(const std::string&)> onPhoneClaimed;
  // An entry of the list turned online (PeerListHooks::onPeerCameOnline).
  std::function<void(const PeerDevice&)> onPeerCameOnline;
  // Probes introduce themselves with this computer's key and judge answers
  // against the pinned keys; without them they say and check nothing.
  std::shared_ptr<const LocalIdentity> identity;
  std::shared_ptr<KnownDevices> known;
};

// Owns the listener, the UDP socket, the tick and the device list; borrows
// the loop, the network context and the settings.

class DiscoveryService : public std::enable_shared_from_this<DiscoveryService> {
 public:
  static constexpr const char* multicastGroup = "239.255.41.89";

  static std::shared_ptr<DiscoveryService> create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                  std::function<void(tcp::socket)> onInbound,
                                                  DiscoveryConfig config = {}, DiscoveryLinks links = {});
  ~DiscoveryService();

  Signal<> changed;
  // A typed address's placeholder became the device `to` (PeerList::onRebound).
  Signal<const std::string&, const std::string&> rebound;

  const std::vector<PeerDevice>& peers() const { return list_.peers(); }
  PeerList& list() { return list_; }
  const std::vector<std::string>& localIPs() const { return list_.localIPs(); }
  const std::string& statusText() const { return statusText_; }
  bool isListening() const { return isListening_; }
  // The last start could not take the port.
  bool listenFailed() const { return listenFailed_; }
  // The TCP port the listener took (0 when none).
  uint16_t listeningPort() const { return isListening_ ? listeningPort_ : 0; }
  int recvCount() const { return recvCount_; }
  const std::string& deviceId() const { return deviceId_; }
  // How long the last complete subnet scan took, in seconds.
  std::optional<double> lastScanSeconds() const { return lastScanSeconds_; }

  void start();
  void stop();
  void refresh();
  void broadcastPhoneClaim(const std::string& ip);
  void removePhonePeer();
  // Answers true as soon as the listener is up, false when the time is over
  // ("没有成功监听端口 " + P is the caller's text for that).
  void waitUntilListening(std::chrono::milliseconds timeout, std::function<void(bool)> done);

  // The packet handler and the reply rule, public for tests.
  void handleUDP(const DiscoveryPacket& packet, const std::string& host);
  // Hosts the scan probes, in order.
  std::vector<std::string> scanTargets() const;

  // This computer's IPv4 addresses, best first.
  static std::vector<std::string> computeLocalIPs(bool skipVirtual);
  static bool isVirtualInterface(const std::string& name);
  static int addressScore(const std::string& ip);
  static std::optional<std::string> directedBroadcast(const std::string& ip);

 private:
  DiscoveryService(MainLoop& loop, NetContext& net, SettingsStore& settings, std::function<void(tcp::socket)> onInbound,
                   DiscoveryConfig config, DiscoveryLinks links);
  PeerListHooks listHooks();

  void startListener();
  void startUDP();
  void startDnsSd();
  void tick();
  void broadcast();
  void scanLAN();
  void maybeUnicastReply(const std::string& host);
  // Asks a typed address who answers there; one question per address at a time.
  void probeManual(const std::string& host, uint16_t port);
  void sendUDP(const Bytes& data, const std::string& host);
  void updateStatus();
  DiscoveryPacket ownPacket(bool reply, std::optional<std::string> claim = std::nullopt) const;
  uint16_t port() const { return settings_.port(); }

  MainLoop& loop_;
  NetContext& net_;
  SettingsStore& settings_;
  std::function<void(tcp::socket)> onInbound_;
  DiscoveryConfig config_;
  DiscoveryLinks links_;
  std::string deviceId_;
  PeerList list_;
  std::string statusText_ = N_("正在寻找附近设备…");
  bool isListening_ = false;
  uint16_t listeningPort_ = 0;
  int recvCount_ = 0;
  bool scanBusy_ = false;
  uint64_t tickN_ = 0;
  std::map<std::string, Clock::time_point> lastUnicast_;
  std::set<std::pair<std::string, uint16_t>> manualProbing_;
  std::map<std::pair<std::string, uint16_t>, std::chrono::steady_clock::time_point> lastManualProbe_;
  std::optional<Clock::time_point> lastPhoneClaim_;
  std::unique_ptr<RepeatingTask> timer_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<asio::ip::udp::socket> udp_;
  bool listenFailed_ = false;
  std::optional<double> lastScanSeconds_;
  DnsSd dnsSd_;
};

}  // namespace tessora
