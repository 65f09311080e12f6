// The relay a shop can run on a small public host: it hands out store codes
// and points customers' browsers at the shop computer, which announces its
// addresses now and then. No file bytes pass through it.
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
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "booth/pin_guard.h"
#include "net/net_context.h"
#include "web/http_server.h"

namespace tessora {

struct RelayConfig {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  std::string publicURL;           // white space and trailing "/" are removed
  std::function<double()> clock;   // seconds since 1970; default: the wall clock
  double lifetime = 7200;
  // Until the shop's first announce.
  double unannouncedLifetime = 120;

  size_t maxSessions = 10000;
  size_t maxSessionsPerAddress = 50;  // live codes one address may hold open
  size_t maxBody = 16384;
  size_t maxHeader = 65536;
  // The whole request (head and body) must arrive within this.
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds sendTimeout{10000};
  std::chrono::milliseconds closeDelay{1000};
  size_t maxConnections = 512;
  size_t maxPerAddress = 32;

  // Wrong PINs: this many from one address, or this many in all, close the
  // code to that address (or to everyone) for `pinLockout` seconds, doubled
  // with every further lock of the same kind.
  int wrongPinsPerAddress = 5;
  int wrongPinsPerSession = 20;
  double pinLockout = 600;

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

  // Limits on base text the shop computer may announce.
  static constexpr size_t maxBaseLength = 300;
  static constexpr size_t maxNameBytes = 200;

 private:
  struct Answer;
  struct Session {
    std::string pin, token, name, lan, wan, owner;
    double expires = 0;
    double granted = 0;  // the expiry promised at opening, held once announced
    PinGuard guard;
  };

  RelayServer(NetContext& net, RelayConfig config);

  static asio::awaitable<void> sweepLoop(std::weak_ptr<RelayServer> weak, std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::milliseconds every);
  HttpServerConfig serverConfig() const;
  PinRules pinRules() const;
  // `self` keeps the relay alive while the request is answered.
  static asio::awaitable<void> handle(std::weak_ptr<RelayServer> weak, HttpConnection& c, HttpRequest& r);
  asio::awaitable<void> handle(HttpConnection& c, HttpRequest& r);

  Answer route(const HttpConnection& c, const std::string& method, const std::string& path,
               const std::string& route, const std::string& body);
  Answer open(const HttpConnection& c, const std::string& body);
  Answer announce(const HttpConnection& c, const std::string& id, const std::string& body);
  Answer close(const std::string& id, const std::string& path);
  Answer redirect(const HttpConnection& c, const std::string& id, const std::string& path);

  double now() const;
  void sweepLocked(double now);
  void forget(std::map<std::string, Session>::iterator it);
  // The live session, or end() (an expired one is removed on the way).
  std::map<std::string, Session>::iterator findLive(const std::string& id, double now);

  NetContext& net_;
  RelayConfig config_;
  std::string public_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<asio::steady_timer> sweepTimer_;

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, size_t> openedBy_;  // live sessions per opening address
  double lastSweep_ = 0;
};

// "ADDR:PORT", "[IPv6]:PORT" or "host:PORT"; nothing when it does not parse
// or the host does not resolve.
std::optional<asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// `tessora relay --listen ADDR:PORT --public-url URL`: runs until SIGINT or SIGTERM.
int runRelay(const std::vector<std::string>& args);

}  // namespace tessora
