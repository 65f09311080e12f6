// The relay a shop can run on a small public host: it hands out store codes
// and points customers' browsers at the shop computer, which announces its
// addresses now and then. No file bytes pass through it. Behind a TLS proxy
// on the same host it counts the client the proxy names, not the proxy.
//
// Threads: the routes run on each connection's strand (see HttpServer); the
// sessions sit under `mutex_`; the sweep runs on a strand of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "web/pin_guard.h"
#include "net/net_context.h"
#include "relay/shop_address.h"
#include "web/http_server.h"
#include "web/route_table.h"

namespace tessora {

struct RelayConfig {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  std::string publicURL;           // white space and trailing "/" are removed
  std::function<double()> clock;   // seconds since 1970; default: the wall clock
  double lifetime = 7200;
  // Until the shop's first announce.
  double unannouncedLifetime = 120;
  // The client is the last X-Forwarded-For hop when the connection comes
  // from loopback (the proxy on this host), which must name one; otherwise
  // the header is ignored.
  bool behindProxy = false;

  // Live codes: in all, per IPv4 address or IPv6 /64 (one shop), and per
  // IPv6 /48 (one site, or one provider's block of home lines).
  size_t maxSessions = 50000;
  size_t maxSessionsPerAddress = 50;
  size_t maxSessionsPer48 = 200;
  size_t maxBody = 16384;
  size_t maxHeader = 65536;
  // The whole request (head and body) must arrive within this.
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds sendTimeout{10000};
  std::chrono::milliseconds closeDelay{1000};
  size_t maxConnections = 512;
  size_t maxPerAddress = 32;

  // Wrong PINs at one code. From one client (IPv4 address or IPv6 /64) this
  // many close the code to that client for `pinLockout` seconds, doubled
  // with every further lock. Per IPv6 /56, per /48 and in all, this many are
  // answered as wrong; past that the relay no longer tells a right PIN from
  // a wrong one there: it sends the client on to the shop, which checks the
  // PIN itself and renews a code that is guessed at. The code never closes
  // here: a stranger cannot shut customers out.
  int wrongPinsPerAddress = 5;
  int wrongPinsPer56 = 20;
  int wrongPinsPer48 = 50;
  int wrongPinsPerCode = 100;
  double pinLockout = 600;
  // Wrong-PIN counters over all codes; a guess that would need more is sent on unjudged.
  size_t maxPinCounters = 200000;

  std::chrono::milliseconds sweepEvery{30000};
};

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  static std::shared_ptr<RelayServer> create(NetContext& net, RelayConfig config);
  ~RelayServer();

  // Binds and starts accepting; throws asio::system_error when it cannot bind.
  void start();
  void stop();
  asio::ip::tcp::endpoint localEndpoint() const;
  const std::string& publicURL() const { return public_; }
  size_t sessionCount() const;
  // Wrong-PIN counters held over all codes.
  size_t pinCounterCount() const;

  // Limits on base text the shop computer may announce.
  static constexpr size_t maxBaseLength = maxShopBaseLength;
  static constexpr size_t maxNameBytes = 200;

 private:
  struct Answer;
  struct Session {
    explicit Session(PinRules rules) : guard(std::move(rules)) {}
    std::string pin, token, name, lan, wan;
    std::string owner, owner48;  // opening address keys; owner48 empty for IPv4
    // Set as a cookie with every judged redirect: a browser once sent on is
    // sent on again, even when its address is locked.
    std::string pass;
    double expires = 0;
    double granted = 0;  // the expiry promised at opening, held once a usable base is announced
    PinGuard guard;  // wrong PINs at this code, by client, /56 and /48
  };
  // What a customer's PIN earns at a code.
  enum class Verdict { admitted, refused, unjudged };

  RelayServer(NetContext& net, RelayConfig config);

  static asio::awaitable<void> sweepLoop(std::weak_ptr<RelayServer> weak, std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::milliseconds every);
  HttpServerConfig serverConfig() const;
  // `self` keeps the relay alive while the request is answered.
  static asio::awaitable<void> handle(std::weak_ptr<RelayServer> weak, HttpConnection& c, HttpRequest& r);
  asio::awaitable<void> handle(HttpConnection& c, HttpRequest& r);
  // Behind the proxy: counts the connection as the client the proxy names.
  // False when a loopback connection names no usable address.
  bool takeForwardedClient(HttpConnection& c, const HttpRequest& r);

  using Handler = Answer (*)(RelayServer&, const HttpConnection&, const HttpRequest&, const std::string& body,
                             const std::vector<std::string>& captures);
  static RouteTable<Handler> makeRoutes();
  Answer route(const HttpConnection& c, const HttpRequest& r, const std::string& body);
  Answer open(const HttpConnection& c, const std::string& body);
  Answer announce(const HttpConnection& c, const std::string& id, const std::string& body);
  Answer close(const std::string& id, const std::string& path);
  Answer redirect(const HttpConnection& c, const std::string& id, const HttpRequest& r);
  Verdict judge(Session& s, const asio::ip::address& client, std::string_view pin, double now);
  PinRules pinRules();

  double now() const;
  void sweepLocked(double now);
  void setExpiry(const std::string& id, Session& s, double expires);
  void forget(std::map<std::string, Session>::iterator it);
  // The live session, or end() (an expired one is removed on the way).
  std::map<std::string, Session>::iterator findLive(const std::string& id, double now);

  NetContext& net_;
  RelayConfig config_;
  std::string public_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<asio::steady_timer> sweepTimer_;
  const RouteTable<Handler> routes_ = makeRoutes();

  mutable std::mutex mutex_;
  PinCounterPool pinCounters_;  // held by every session's guard; outlives them
  std::map<std::string, Session> sessions_;
  std::map<std::string, size_t> openedBy_;  // live sessions per opening address key (and /48)
  std::set<std::pair<double, std::string>> byExpiry_;  // (expires, id) of every live session
  // Only parties on this computer reach the relay: it may send customers to loopback.
  bool localOnly_ = false;
};

}  // namespace tessora
