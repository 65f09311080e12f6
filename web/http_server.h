// The HTTP/1.1 connection core shared by the phone gateway and the store-code
// relay: one request per connection, read under a deadline per phase, a
// minimum body rate and the per-address and header bounds, then handed to the
// owner's handler, which answers through `send`, `answer` and `readBody`.
// When the places are full, a stranger still sending makes room: the oldest
// head, else the slowest body.
//
// Threads: the accept loop runs on the acceptor's strand; every connection
// is one coroutine (plus its watchdog) on its own strand of the network
// context. The connection registry sits under `mutex_`; the header budget is
// atomic; a connection's body meter has a lock of its own, as admission reads
// it from the acceptor's strand. The handler runs on the connection's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/language.h"
#include "net/net_context.h"
#include "web/http_message.h"

namespace tessora {

struct HttpServerConfig {
  size_t maxConnections = 256;
  size_t maxPerAddress = 32;
  // IPv6 clients counted per /64 (one host can hold a whole /64) rather than
  // per address.
  bool ipv6Per64 = true;
  // An address at its cap pushes out one of its own unfinished requests
  // (true) or is refused (false).
  bool addressCapEvictsOwn = true;

  size_t maxHeader = http::maxHeaderBytes;
  // The blank line must end within `maxHeader` (true), or may end anywhere in
  // the read that crosses it (false).
  bool headEndWithinLimit = false;
  // Answered with 431 and this text when the head is too long; dropped
  // without an answer when empty.
  std::string headTooLargeText;
  size_t headReadSize = http::headerReadSize;
  // Unfinished heads of all connections together; past it the biggest goes.
  size_t headerBudget = std::numeric_limits<size_t>::max();

  std::chrono::milliseconds headTimeout{30000};
  // One deadline from the first byte to the end of the body (true), or the
  // body's own idle deadlines below (false).
  bool headTimeoutCoversBody = false;
  std::chrono::milliseconds bodyFirstIdle{20000};
  std::chrono::milliseconds bodyIdle{4000};
  size_t bodyReadSize = http::bodyPieceSize;
  // A body older than `rateGrace` that brought less than `minBodyRate` over
  // the last `rateWindow` is cut (0: no minimum). Trickling is how a stranger
  // holds a place for free.
  size_t minBodyRate = 8192;  // bytes per second
  std::chrono::milliseconds rateGrace{20000};
  std::chrono::milliseconds rateWindow{20000};

  std::chrono::milliseconds sendTimeout{60000};
  std::chrono::milliseconds closeDelay{800};
  // What a client may still send while the connection lingers after the answer.
  size_t maxDrain = size_t(1) << 20;
};

// One accepted connection: owns its socket, deadline timer and body meter;
// lives as long as its coroutine, on its own strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(asio::ip::tcp::socket socket, const asio::ip::address& peer, bool ipv6Per64);
  asio::ip::tcp::socket socket;
  asio::ip::address address;  // the peer, IPv4 unmapped
  std::string host;           // the peer address as text
  std::string key;            // what the per-address bounds count by
  // What the request asks its answer's texts in (Accept-Language); set
  // before the handler runs.
  Language language = Language::zh;

  // A single watchdog per connection: the current phase's deadline. When it
  // passes, pending I/O is cancelled and `timedOut` tells the phase why.
  void setDeadline(std::chrono::steady_clock::duration d);
  void clearDeadline();
  bool timedOut = false;

  // Nothing (more) is read: the connection answers and is never pushed out,
  // unless the handler goes on to read a body.
  void finishReading() { phase_ = Phase::answering; }
  // The owner knows this client (an invited phone): its body is never pushed
  // out to make room nor held to the minimum rate.
  void markTrusted() { trusted_ = true; }
  bool trusted() const { return trusted_; }

 private:
  friend class HttpServer;
  enum class Phase : uint8_t { head, body, answering };

  // Body bytes per slot of the rate window: one clock read per read, no
  // per-byte work, a fixed size.
  class BodyMeter {
   public:
    static constexpr int64_t slots = 8;
    void start(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration window);
    void add(std::chrono::steady_clock::time_point now, size_t bytes);
    struct Reading {
      std::chrono::steady_clock::duration age{};  // since the body began
      std::chrono::steady_clock::duration span{};  // the stretch `bytes` covers
      uint64_t bytes = 0;
    };
    Reading read(std::chrono::steady_clock::time_point now);

   private:
    void advance(std::chrono::steady_clock::time_point now);
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::duration slot_{1};
    int64_t newest_ = 0;  // index of the slot being filled, counted from `start_`
    uint64_t counts_[slots] = {};
  };

  asio::awaitable<void> watch();
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::atomic<Phase> phase_{Phase::head};
  std::atomic<bool> trusted_{false};
  bool pushedOut_ = false;  // on the connection's strand
  std::atomic<size_t> pendingHeader{0};
  BodyMeter meter_;
};

// Owns the acceptor's loop and the registry of live connections (weakly);
// started and stopped from any thread, accepts on the acceptor's strand.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Gets every parsed request; the connection closes when it returns.
  using Handler = std::function<asio::awaitable<void>(HttpConnection&, HttpRequest&)>;

  static std::shared_ptr<HttpServer> create(NetContext& net, HttpServerConfig config, Handler handler);
  ~HttpServer();

  // Accepts on `acceptor` (replacing any earlier one) until `stop`.
  void start(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  void stop();
  asio::ip::tcp::endpoint localEndpoint() const;
  const HttpServerConfig& config() const { return config_; }
  // Counts the connection as coming from `client` from now on (a proxy's
  // client); call on the connection's strand.
  void rekey(HttpConnection& c, const asio::ip::address& client);

  // Writes all of `bytes` within the send deadline; false when it could not.
  asio::awaitable<bool> send(HttpConnection& c, std::string_view bytes);
  // Says we are done, then lets the client finish briefly and boundedly:
  // closing with unread bytes would reset the connection and could take the
  // answer with it.
  asio::awaitable<void> linger(HttpConnection& c);
  // send, then linger.
  asio::awaitable<void> answer(HttpConnection& c, std::string_view bytes);

  enum class BodyEnd {
    complete,
    refused,    // the sink said stop
    cut,        // the client ended or stalled before the end
    broken,     // the connection failed
    malformed,  // a chunked body that does not parse
    tooSlow,    // below the minimum rate, or pushed out as the slowest
  };
  // Streams the request's body (counted, chunked or until close) into `sink`,
  // sending 100 Continue first when the client waits for it.
  asio::awaitable<BodyEnd> readBody(HttpConnection& c, const HttpRequest& request,
                                    const std::function<bool(std::string_view)>& sink);

 private:
  HttpServer(NetContext& net, HttpServerConfig config, Handler handler);

  static asio::awaitable<void> acceptLoop(std::weak_ptr<HttpServer> weak, NetContext& net,
                                          std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  void admit(asio::ip::tcp::socket socket);
  // Under `mutex_`: the connection to push out for `c`, if any may go.
  std::list<std::weak_ptr<HttpConnection>>::iterator pickVictim(const HttpConnection& c, bool ownOnly);
  bool belowMinimumRate(HttpConnection& c, std::chrono::steady_clock::time_point now);
  // `self` keeps the server alive while the connection runs.
  static asio::awaitable<void> serve(std::shared_ptr<HttpServer> self, std::shared_ptr<HttpConnection> c);
  asio::awaitable<std::optional<HttpRequest>> readHead(HttpConnection& c);
  // One read of body bytes under the body's deadline; 100 Continue goes out before the first.
  asio::awaitable<std::tuple<asio::error_code, size_t>> readBodyPiece(HttpConnection& c, const HttpRequest& r,
                                                                      bool& first, std::vector<char>& piece,
                                                                      size_t want);
  void makeRoomForHeaders(HttpConnection& self);
  static void closeIfUnfinished(std::shared_ptr<HttpConnection> victim);

  NetContext& net_;
  const HttpServerConfig config_;
  const Handler handler_;

  std::atomic<size_t> headerBytes_{0};
  std::atomic<std::chrono::steady_clock::rep> lastTrim_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  // Live connections, oldest first; at a cap the oldest still sending its
  // head makes room, else the slowest stranger still sending its body.
  std::list<std::weak_ptr<HttpConnection>> connections_;
};

}  // namespace tessora
