#include "discovery/discovery_service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/control_message.h"
#include "core/names.h"
#include "net/device_proof.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "persist/local_identity.h"
#include "core/language.h"

namespace tessora {

namespace {

// Checks the form and not the range of the parts; a host name such as "nas.local" gives false.
bool fourNumbers(const std::string& ip, int parts[4]) {
  return std::sscanf(ip.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) == 4;
}

}  // namespace

std::shared_ptr<DiscoveryService> DiscoveryService::create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                           std::function<void(tcp::socket)> onInbound,
                                                           DiscoveryConfig config, DiscoveryLinks links) {
  return std::shared_ptr<DiscoveryService>(
      new DiscoveryService(loop, net, settings, std::move(onInbound), std::move(config), std::move(links)));
}

DiscoveryService::DiscoveryService(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                   std::function<void(tcp::socket)> onInbound, DiscoveryConfig config,
                                   DiscoveryLinks links)
    : loop_(loop),
      net_(net),
      settings_(settings),
      onInbound_(std::move(onInbound)),
      config_(std::move(config)),
      links_(std::move(links)),
      deviceId_(LocalIdentity::deviceIdOf(settings.domain())),
      list_(settings, deviceId_, config_.now, listHooks()) {}

PeerListHooks DiscoveryService::listHooks() {
  PeerListHooks hooks;
  hooks.onPeerCameOnline = links_.onPeerCameOnline;
  hooks.onChanged = [this] {
    updateStatus();
    changed.emit();
  };
  hooks.onRebound = [this](const std::string& from, const std::string& to) { rebound.emit(from, to); };
  // Asked on the next turn: the list is in the middle of a change.
  hooks.onManualClaimed = [this](const std::string& host, uint16_t port) {
    std::weak_ptr<DiscoveryService> weak = weak_from_this();
    loop_.post([weak, host, port] {
      if (auto d = weak.lock()) d->probeManual(host, port);
    });
  };
  return hooks;
}

DiscoveryService::~DiscoveryService() { stop(); }

// Compares lower-cased prefixes: "Docker0" matches "docker", while "eth0" and "wlan0" match
// nothing and count as real.
bool DiscoveryService::isVirtualInterface(const std::string& name) {
  static const char* prefixes[] = {"lo",  "awdl",   "llw", "utun", "bridge", "gif",    "stf",   "p2p",
                                   "ap",  "vmenet", "anpi", "ipsec", "ppp",  "zt",     "wg",    "tun",
                                   "docker", "veth", "br-", "virbr", "vmnet", "tailscale"};
  std::string lower = name;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* p : prefixes)
    if (lower.rfind(p, 0) == 0) return true;
  return false;
}

int DiscoveryService::addressScore(const std::string& ip) {
  int n[4];
  if (!fourNumbers(ip, n)) return 0;
  if (n[0] == 192 && n[1] == 168) return 300;
  if (n[0] == 10) return 200;
  if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) return 150;
  return 40;
}

std::optional<std::string> DiscoveryService::directedBroadcast(const std::string& ip) {
  int n[4];
  if (!fourNumbers(ip, n)) return std::nullopt;
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + ".255";
}

std::vector<std::string> DiscoveryService::computeLocalIPs(bool skipVirtual) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before the
    // family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (skipVirtual && isVirtualInterface(i->ifa_name)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    std::string ip = buf;
    // Self-assigned 169.254 addresses are left out along with loopback ones.
    if (ip.rfind("169.254", 0) == 0 || ip.rfind("127.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeifaddrs(list);
  // Stable, so addresses with equal scores keep the order in which the system listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return addressScore(a) > addressScore(b); });
  return out;
}

// The neighbouring ports are derived, not configured: with port 5000 the packet says HTTP 4999,
// and the announcements themselves travel on UDP 5001.
DiscoveryPacket DiscoveryService::ownPacket(bool reply, std::optional<std::string> claim) const {
  return DiscoveryPacket(1, deviceId_, settings_.deviceName(), port(), uint16_t(port() - 1), "Linux", reply,
                         std::move(claim));
}

// Also serves as a restart, since it stops first. The order below matters: local addresses before
// UDP, which joins the multicast group on each of them, and the listener before DNS-SD, which
// advertises a port only if listening succeeded.
void DiscoveryService::start() {
  assertOnMain(loop_);
  stop();
  isListening_ = false;
  scanBusy_ = false;
  recvCount_ = 0;
  listenFailed_ = false;
  auto ips = computeLocalIPs(true);
  // When the filter leaves nothing, for instance on a machine connected by a tunnel alone, the
  // virtual interfaces are better than none.
  if (ips.empty()) ips = computeLocalIPs(false);
  list_.setLocalIPs(ips);
  if (config_.listen) startListener();
  startDnsSd();
  startUDP();
  list_.restoreManual();
  list_.mergeFavorites();
  auto weak = weak_from_this();
  // A set timer_ also marks the service as running: probeManual() sends nothing without it.
  timer_ = loop_.every(config_.tick, [weak] {
    if (auto s = weak.lock()) s->tick();
  });
  // The first announcement goes out now instead of one tick later.
  broadcast();
  // updateStatus() would overwrite the port error that startListener() left in statusText_.
  if (!listenFailed_) updateStatus();
}

// May be called repeatedly and before any start(): each part is checked or simply reset.
void DiscoveryService::stop() {
  isListening_ = false;
  scanBusy_ = false;
  timer_.reset();
  dnsSd_.stop();
  if (acceptor_) {
    auto a = acceptor_;
    // The accept coroutine uses the acceptor on its executor, so the close is posted there too.
    // The captured pointer keeps the acceptor alive until then, and the pending accept fails and
    // finds it closed.
    asio::post(a->get_executor(), [a] {
      asio::error_code ec;
      a->close(ec);
    });
    acceptor_.reset();
  }
  if (udp_) {
    auto u = udp_;
    // The same for the receive loop, which leaves once it sees the socket closed.
    asio::post(u->get_executor(), [u] {
      asio::error_code ec;
      u->close(ec);
    });
    udp_.reset();
  }
}

void DiscoveryService::startListener() {
  try {
    acceptor_ = std::make_shared<tcp::acceptor>(NetFactory::listen(net_.strand(), port()));
  } catch (const std::exception&) {
    statusText_ = wireText("无法监听端口 {0}，请在设置里换一个", port());
    listenFailed_ = true;
    changed.emit();
    return;
  }
  isListening_ = true;
  listeningPort_ = port();
  auto weak = weak_from_this();
  auto acceptor = acceptor_;
  MainLoop* loop = &loop_;
  asio::co_spawn(
      acceptor->get_executor(),
      [acceptor, weak, loop]() -> asio::awaitable<void> {
        // A failed accept (descriptors exhausted) must not stop the listener,
        // nor spin a core while nothing can be accepted: it backs off.
        auto pause = std::chrono::milliseconds(0);
        asio::steady_timer backOff(acceptor->get_executor());
        for (;;) {
          asio::error_code ec;
          auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            if (!acceptor->is_open()) co_return;
            pause = std::min(std::max(pause * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
            backOff.expires_after(pause);
            co_await backOff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
          }
          pause = std::chrono::milliseconds(0);
          auto s = std::make_shared<tcp::socket>(std::move(socket));
          loop->post([weak, s] {
            if (auto d = weak.lock(); d && d->onInbound_) d->onInbound_(std::move(*s));
          });
        }
      },
      asio::detached);
}

void DiscoveryService::startDnsSd() {
  DnsSd::Advert advert;
  advert.name = settings_.deviceName();
  advert.port = port();
  advert.txt = {{"id", deviceId_}, {"name", settings_.deviceName()}, {"http", std::to_string(uint16_t(port() - 1))},
                {"os", "Linux"}};
  // Browsing is limited to the everyone mode; with favorites or off, DNS-SD brings in no devices.
  bool browse = config_.lookAround && settings_.discoverMode() == DiscoverMode::everyone;
  auto weak = weak_from_this();
  MainLoop* loop = &loop_;
  // Only a listening computer is advertised; a listing-only run just browses.
  if (!isListening_) advert.port = 0;
  dnsSd_.start(advert, browse, [weak, loop](PeerDevice p) {
    // Reserved ids are the program's own, so a device on the network may not claim one.
    if (PeerDevice::isReservedId(p.id)) return;
    loop->post([weak, p] {
      if (auto d = weak.lock()) d->list_.upsert(p);
    });
  });
}

// Every early return leaves udp_ empty and is not reported. Announcing still works then, because
// sendUDP() opens its own sockets.
void DiscoveryService::startUDP() {
  using asio::ip::udp;
  auto socket = std::make_shared<udp::socket>(net_.strand());
  asio::error_code ec;
  socket->open(udp::v4(), ec);
  if (ec) return;
  // Address and port sharing have to be set before bind, so that another process on this computer
  // can hold the same port.
  socket->set_option(asio::socket_base::reuse_address(true), ec);
  int one = 1;
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  socket->set_option(asio::socket_base::broadcast(true), ec);
  // One above the main port, the same port that sendUDP() addresses on the other side.
  socket->bind(udp::endpoint(asio::ip::address_v4::any(), uint16_t(port() + 1)), ec);
  if (ec) return;
  auto group = asio::ip::make_address_v4(multicastGroup);
  socket->set_option(asio::ip::multicast::join_group(group), ec);
  // The join above covers the interface the system prefers; these cover the others. An error is
  // ignored, since one of them can be the interface already joined.
  for (auto& ip : list_.localIPs()) {
    asio::error_code e2;
    auto a = asio::ip::make_address_v4(ip, e2);
    if (!e2) socket->set_option(asio::ip::multicast::join_group(group, a), e2);
  }
  socket->set_option(asio::ip::multicast::hops(2), ec);
  socket->set_option(asio::ip::multicast::enable_loopback(false), ec);
  udp_ = socket;
  auto weak = weak_from_this();
  MainLoop* loop = &loop_;
  asio::co_spawn(
      socket->get_executor(),
      [socket, weak, loop]() -> asio::awaitable<void> {
        // One byte more than a packet may have, so a longer datagram shows
        // itself and is dropped instead of being read cut off.
        std::array<uint8_t, DiscoveryPacket::maxDatagram + 1> buf;
        for (;;) {
          udp::endpoint from;
          asio::error_code ec;
          size_t n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            if (!socket->is_open()) co_return;
            // The socket is still open, so the error concerned one receive and the loop goes on.
            continue;
          }
          if (n == 0 || n > DiscoveryPacket::maxDatagram) continue;
          auto packet = DiscoveryPacket::decode(ByteView(buf.data(), n));
          if (!packet || !from.address().is_v4()) continue;
          // The sender's address comes from the datagram itself, as the packet carries none.
          std::string host = from.address().to_v4().to_string();
          // The packet is copied into the task, because the loop goes on to the next datagram
          // before the main loop runs it.
          loop->post([weak, p = *packet, host] {
            if (auto d = weak.lock()) d->handleUDP(p, host);
          });
        }
      },
      asio::detached);
}

void DiscoveryService::handleUDP(const DiscoveryPacket& packet, const std::string& host) {
  assertOnMain(loop_);
  if (packet.phoneClaim && !packet.phoneClaim->empty() && packet.id != deviceId_ && links_.onPhoneClaimed)
    links_.onPhoneClaimed(*packet.phoneClaim);
  ++recvCount_;
  const auto& ips = list_.localIPs();
  if (packet.id == deviceId_ || host.empty() || host == "0.0.0.0" ||
      std::find(ips.begin(), ips.end(), host) != ips.end()) {
    updateStatus();
    return;
  }
  if (PeerDevice::isReservedId(packet.id) || !list_.allowsPeer(packet.id, PeerDevice::Source::heard)) return;
  PeerDevice p;
  p.id = packet.id;
  p.name = packet.name;
  p.host = host;
  p.port = packet.port;
  p.httpPort = packet.httpPort;
  p.os = packet.os;
  p.lastSeen = config_.now();
  p.via = N_("UDP 广播");
  list_.upsert(p);
  if (!packet.reply.value_or(false)) maybeUnicastReply(host);
}

void DiscoveryService::maybeUnicastReply(const std::string& host) {
  const auto& ips = list_.localIPs();
  if (host.empty() || host == "127.0.0.1" || std::find(ips.begin(), ips.end(), host) != ips.end()) return;
  auto now = config_.now();
  auto it = lastUnicast_.find(host);
  // At most one reply per host in two seconds, however many copies of an announcement arrive over
  // broadcast, multicast and several interfaces.
  if (it != lastUnicast_.end() && now - it->second < std::chrono::seconds(2)) return;
  lastUnicast_[host] = now;
  if (auto data = ownPacket(true).encode()) sendUDP(*data, host);
}

void DiscoveryService::sendUDP(const Bytes& data, const std::string& host) {
  if (config_.sendHook) return config_.sendHook(host, data);
  std::vector<std::optional<std::string>> sources{std::nullopt};
  for (auto& ip : list_.localIPs()) sources.push_back(ip);
  for (auto& from : sources) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1, ttl = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from->c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port() + 1));
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1)
      ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
}

// Addresses are read again each time, because the computer may have changed networks since the
// last tick. This happens even with discovery off, which then returns before sending.
void DiscoveryService::broadcast() {
  auto ips = computeLocalIPs(true);
  if (ips.empty()) ips = computeLocalIPs(false);
  list_.setLocalIPs(ips);
  auto mode = settings_.discoverMode();
  if (mode == DiscoverMode::off) return;
  auto data = ownPacket(false).encode();
  if (!data) return;
  if (mode == DiscoverMode::everyone) {
    // Three ways for the same packet, since a network may block one of them: limited broadcast,
    // multicast, and the broadcast address of each local network.
    sendUDP(*data, "255.255.255.255");
    sendUDP(*data, multicastGroup);
    for (auto& ip : ips)
      if (auto b = directedBroadcast(ip)) sendUDP(*data, *b);
  } else {
    // In favorites mode just the stored hosts are told, one by one, so other devices do not hear
    // the announcement.
    for (auto& f : settings_.favorites())
      if (!f.host.empty()) sendUDP(*data, f.host);
  }
}

void DiscoveryService::tick() {
  broadcast();
  list_.prune();
  ++tickN_;
  // Scans fall on ticks 3, 6, 9 and so on, typed addresses on the odd ticks, so tick 3 does both.
  if (tickN_ % 3 == 0) scanLAN();
  // Typed addresses are asked directly: broadcasts do not reach another
  // port, another subnet, or a host that does not announce. One that is
  // heard of anyway is asked only before it would turn offline.
  if (tickN_ % 2 == 1)
    for (auto& [host, port] : list_.manualToProbe(PeerDevice::deviceWindow() * 2 / 3)) probeManual(host, port);
}

std::vector<std::string> DiscoveryService::scanTargets() const {
  std::vector<std::string> out;
  const auto& ips = list_.localIPs();
  if (settings_.discoverMode() == DiscoverMode::favorites) {
    for (auto& f : settings_.favorites())
      if (!f.host.empty()) out.push_back(f.host);
    return out;
  }
  for (auto& ip : ips) {
    int n[4];
    if (!fourNumbers(ip, n)) continue;
    for (int h = 1; h <= 254; ++h) {
      std::string host = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
                         std::to_string(h);
      if (std::find(ips.begin(), ips.end(), host) != ips.end()) continue;
      // Two interfaces on the same network would otherwise list each host twice.
      if (std::find(out.begin(), out.end(), host) != out.end()) continue;
      out.push_back(host);
    }
  }
  return out;
}

namespace {

// One TCP probe: our hello, and whatever answers it.
asio::awaitable<std::optional<PeerDevice>> probe(std::string host, uint16_t port, uint16_t ownPort, std::string ownId,
                                                 std::string name, std::string pin, std::chrono::milliseconds connectTimeout,
                                                 double answerTimeout, std::shared_ptr<const LocalIdentity> identity,
                                                 std::shared_ptr<KnownDevices> known) {
  try {
    TcpParams params = NetFactory::tcp(false);
    params.connectTimeout = connectTimeout;
    auto socket = co_await NetFactory::connect(host, port, params);
    auto session = co_await SecurePipe::handshake(socket, false, answerTimeout);
    WireIO io(std::move(socket), std::move(session));
    Hello own{ownId, name, ownPort, uint16_t(ownPort - 1), "Linux", "1.0.0",
              pin.empty() ? std::nullopt : std::optional<std::string>(pin)};
    if (identity) DeviceProof::sign(own, identity->deviceKey(), io.session(), false);
    auto hello = ControlMessage::hello(own);
    co_await io.sendJSON(hello);
    auto frame = co_await io.receiveFrame(answerTimeout);
    io.cancel();
    if (frame.kind != FrameKind::json) co_return std::nullopt;
    auto answer = ControlMessage::decodeJSON(frame.payload);
    PeerDevice p;
    p.host = host;
    p.port = port;
    p.httpPort = uint16_t(port - 1);
    p.lastSeen = Clock::now();
    p.via = N_("局域网扫描");
    if (auto ok = answer.get<Hello>(); ok && answer.type() == ControlMessage::Type::helloOk) {
      if (ok->deviceId == ownId || PeerDevice::isReservedId(ok->deviceId)) co_return std::nullopt;
      // Whoever answers for a pinned id with another key is not listed as that device.
      auto proof = DeviceProof::check(*ok, io.session(), true);
      if (proof.outcome == DeviceProof::Outcome::invalid) co_return std::nullopt;
      if (known && !known->judge(ok->deviceId, proof.key, host, port).sameDevice()) co_return std::nullopt;
      p.id = ok->deviceId;
      p.name = ok->name;
      p.os = ok->os;
      co_return p;
    }
    if (answer.get<Reject>()) {
      p.id = "tcp-" + host;
      p.name = host;
      p.os = N_("电脑");
      co_return p;
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

void DiscoveryService::scanLAN() {
  if (!config_.lookAround || settings_.discoverMode() == DiscoverMode::off || scanBusy_) return;
  scanBusy_ = true;
  auto targets = scanTargets();
  if (auto data = ownPacket(false).encode())
    for (auto& t : targets) sendUDP(*data, t);
  auto weak = weak_from_this();
  MainLoop* loop = &loop_;
  NetContext* net = &net_;
  auto ownIPs = list_.localIPs();
  auto started = std::chrono::steady_clock::now();
  auto job = [weak, loop, net, targets, ownIPs, p = port(), id = deviceId_, name = settings_.deviceName(),
              pin = settings_.pin(), cfg = config_, started, identity = links_.identity,
              known = links_.known]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (size_t start = 0; start < targets.size(); start += cfg.probeBatch) {
      size_t end = std::min(targets.size(), start + cfg.probeBatch);
      auto remaining = std::make_shared<size_t>(end - start);
      asio::steady_timer batchDone(ex, asio::steady_timer::time_point::max());
      for (size_t i = start; i < end; ++i) {
        if (std::find(ownIPs.begin(), ownIPs.end(), targets[i]) != ownIPs.end()) {
          --*remaining;
          continue;
        }
        asio::co_spawn(net->strand(), probe(targets[i], p, p, id, name, pin, cfg.probeConnect, cfg.probeAnswer, identity, known),
                       [&, remaining, ex, weak, loop](std::exception_ptr, std::optional<PeerDevice> found) {
                         if (found)
                           loop->post([weak, found] {
                             if (auto d = weak.lock()) d->list_.upsert(*found);
                           });
                         asio::post(ex, [&, remaining] {
                           if (--*remaining == 0) batchDone.cancel();
                         });
                       });
      }
      while (*remaining > 0) {
        asio::error_code ec;
        co_await batchDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    loop->post([weak, took] {
      if (auto d = weak.lock()) {
        d->scanBusy_ = false;
        d->lastScanSeconds_ = took;
      }
    });
  };
  asio::co_spawn(net_.strand(), std::move(job), asio::detached);
}

void DiscoveryService::probeManual(const std::string& host, uint16_t port) {
  assertOnMain(loop_);
  // Only a running service asks: a list that is only looked at sends nothing.
  if (!timer_) return;
  // One question at a time per address, and not more than one a second:
  // anyone can claim an address in a datagram.
  auto now = std::chrono::steady_clock::now();
  auto& last = lastManualProbe_[{host, port}];
  if (now - last < std::chrono::seconds(1)) return;
  if (!manualProbing_.insert({host, port}).second) return;
  last = now;
  if (lastManualProbe_.size() > 4 * SettingsStore::maxManualPeers) lastManualProbe_.clear();
  auto weak = weak_from_this();
  MainLoop* loop = &loop_;
  auto work = probe(host, port, this->port(), deviceId_, settings_.deviceName(), settings_.pin(),
                    std::chrono::milliseconds(std::max<int64_t>(config_.probeConnect.count(), 2000)),
                    std::max(config_.probeAnswer, 3.0), links_.identity, links_.known);
  asio::co_spawn(net_.strand(), std::move(work),
                 [weak, loop, host, port](std::exception_ptr, std::optional<PeerDevice> found) {
                   loop->post([weak, host, port, found] {
                     auto d = weak.lock();
                     if (!d) return;
                     d->manualProbing_.erase({host, port});
                     // A host that refused our hello (its PIN) names no device.
                     if (found && !found->id.empty() && found->id.rfind("tcp-", 0) != 0) {
                       auto peer = *found;
                       peer.lastSeen = d->config_.now();
                       d->list_.bindManual(host, port, peer);
                     }
                   });
                 });
}

// Announces that this computer takes the phone at `ip`, at most once in 1.5 seconds. A call within
// that time is dropped and not sent later.
void DiscoveryService::broadcastPhoneClaim(const std::string& ip) {
  auto now = config_.now();
  if (lastPhoneClaim_ && now - *lastPhoneClaim_ < std::chrono::milliseconds(1500)) return;
  lastPhoneClaim_ = now;
  // Marked as a reply, so the computers that hear it do not answer.
  auto data = ownPacket(true, ip).encode();
  if (!data) return;
  sendUDP(*data, "255.255.255.255");
  sendUDP(*data, multicastGroup);
  for (auto& a : list_.localIPs())
    if (auto b = directedBroadcast(a)) sendUDP(*data, *b);
}

// Checks again every 50 ms. A timeout of 120 ms counts down through 70 and 20 to -30, so
// done(false) comes after about 150 ms. When already listening, done runs before this call
// returns; if the service is destroyed while waiting, done is not called.
void DiscoveryService::waitUntilListening(std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  if (isListening_) return done(true);
  if (timeout <= std::chrono::milliseconds(0)) return done(false);
  auto weak = weak_from_this();
  loop_.postAfter(std::chrono::milliseconds(50), [weak, timeout, done] {
    if (auto d = weak.lock()) d->waitUntilListening(timeout - std::chrono::milliseconds(50), done);
  });
}

void DiscoveryService::removePhonePeer() {
  list_.removeId(PeerDevice::phoneWebId);
  updateStatus();
}

void DiscoveryService::refresh() {
  assertOnMain(loop_);
  broadcast();
  list_.prune();
  list_.mergeFavorites();
  // Tries again to open a listener that failed earlier. It comes last because start() rebuilds
  // everything, including the announcement above.
  if (!isListening_) start();
}

void DiscoveryService::updateStatus() {
  size_t n = list_.peers().size();
  switch (settings_.discoverMode()) {
    case DiscoverMode::off: statusText_ = N_("已关闭发现，别人找不到这台电脑"); break;
    case DiscoverMode::favorites:
      statusText_ = n > 0 ? wireTextN("收藏范围内 {0} 台设备", "收藏范围内 {0} 台设备", n) : N_("只让收藏的人发现我");
      break;
    case DiscoverMode::everyone:
      statusText_ = n > 0 ? wireTextN("发现 {0} 台设备", "发现 {0} 台设备", n)
                          : wireTextN("正在寻找附近设备…（收到 {0} 个发现包）端口 {1}",
                                      "正在寻找附近设备…（收到 {0} 个发现包）端口 {1}", recvCount_, port());
      break;
  }
}

}  // namespace tessora
