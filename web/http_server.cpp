#include "web/http_server.h"

#include <malloc.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/connection.h"
#include "web/page_language.h"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace tessora {

namespace {

constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

std::string hostText(const asio::ip::address& address) {
  std::string text = address.to_string();
  text = text.substr(0, text.find('%'));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.rfind("::ffff:", 0) == 0) text = text.substr(7);
  return text.empty() ? N_("手机") : text;
}

std::string per64(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

void HttpConnection::BodyMeter::start(Clock::time_point now, Clock::duration window) {
  std::lock_guard<std::mutex> g(mutex_);
  start_ = now;
  slot_ = std::max<Clock::duration>(window / slots, std::chrono::milliseconds(1));
  newest_ = 0;
  std::fill(std::begin(counts_), std::end(counts_), 0);
}

void HttpConnection::BodyMeter::advance(Clock::time_point now) {
  int64_t at = (now - start_) / slot_;
  for (int64_t i = newest_ + 1; i <= at && i <= newest_ + slots; ++i) counts_[i % slots] = 0;
  newest_ = std::max(newest_, at);
}

void HttpConnection::BodyMeter::add(Clock::time_point now, size_t bytes) {
  std::lock_guard<std::mutex> g(mutex_);
  advance(now);
  counts_[newest_ % slots] += bytes;
}

HttpConnection::BodyMeter::Reading HttpConnection::BodyMeter::read(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mutex_);
  advance(now);
  Reading r;
  for (auto n : counts_) r.bytes += n;
  r.age = now - start_;
  r.span = now - (start_ + std::max<int64_t>(0, newest_ - slots + 1) * slot_);
  return r;
}

HttpConnection::HttpConnection(tcp::socket s, const asio::ip::address& peer, bool ipv6Per64)
    : socket(std::move(s)), address(unmapped(peer)), timer_(socket.get_executor()) {
  host = hostText(address);
  key = ipv6Per64 ? per64(address) : host;
}

void HttpConnection::setDeadline(Clock::duration d) {
  timedOut = false;
  deadline_ = Clock::now() + d;
  if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
}

void HttpConnection::clearDeadline() {
  timedOut = false;
  deadline_ = Clock::time_point::max();
}

asio::awaitable<void> HttpConnection::watch() {
  for (;;) {
    auto next = std::min(deadline_, Clock::now() + std::chrono::hours(1));
    timer_.expires_at(next);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!socket.is_open()) co_return;
    if (deadline_ <= Clock::now()) {
      timedOut = true;
      deadline_ = Clock::time_point::max();
      socket.cancel(ec);
    }
  }
}

std::shared_ptr<HttpServer> HttpServer::create(NetContext& net, HttpServerConfig config, Handler handler) {
  return std::shared_ptr<HttpServer>(new HttpServer(net, std::move(config), std::move(handler)));
}

HttpServer::HttpServer(NetContext& net, HttpServerConfig config, Handler handler)
    : net_(net), config_(std::move(config)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start(std::shared_ptr<tcp::acceptor> acceptor) {
  stop();
  {
    std::lock_guard<std::mutex> g(mutex_);
    acceptor_ = acceptor;
  }
  asio::co_spawn(acceptor->get_executor(), acceptLoop(weak_from_this(), net_, acceptor), asio::detached);
}

void HttpServer::stop() {
  std::shared_ptr<tcp::acceptor> a;
  {
    std::lock_guard<std::mutex> g(mutex_);
    a = std::move(acceptor_);
  }
  if (!a) return;
  // Closed on its own strand, where the accept loop waits on it.
  asio::post(a->get_executor(), [a] {
    asio::error_code ec;
    a->close(ec);
  });
}

tcp::endpoint HttpServer::localEndpoint() const {
  std::lock_guard<std::mutex> g(mutex_);
  asio::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint();
}

void HttpServer::rekey(HttpConnection& c, const asio::ip::address& client) {
  std::lock_guard<std::mutex> g(mutex_);
  c.address = unmapped(client);
  c.host = hostText(c.address);
  c.key = config_.ipv6Per64 ? per64(c.address) : c.host;
}

asio::awaitable<void> HttpServer::acceptLoop(std::weak_ptr<HttpServer> weak, NetContext& net,
                                             std::shared_ptr<tcp::acceptor> acceptor) {
  // Named first: a temporary inside co_await is destroyed twice by GCC 12.
  std::function<bool(tcp::socket)> take = [weak](tcp::socket socket) {
    auto self = weak.lock();
    if (self) self->admit(std::move(socket));
    return bool(self);
  };
  co_await acceptEach(acceptor, net, take);
}

void HttpServer::admit(tcp::socket socket) {
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone before it could be counted
  auto c = std::make_shared<HttpConnection>(std::move(socket), peer.address(), config_.ipv6Per64);
  std::shared_ptr<HttpConnection> victim;
  bool refuse = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    connections_.remove_if([](const std::weak_ptr<HttpConnection>& w) { return w.expired(); });
    size_t same = 0;
    for (auto& w : connections_)
      if (auto live = w.lock(); live && live->key == c->key) ++same;
    // One address may not take every place: past its share it can at most
    // push out its own connections.
    bool addressFull = same >= config_.maxPerAddress;
    if (addressFull && !config_.addressCapEvictsOwn) {
      refuse = true;
    } else if (addressFull || connections_.size() >= config_.maxConnections) {
      auto it = pickVictim(*c, addressFull);
      if (it != connections_.end()) {
        victim = it->lock();
        connections_.erase(it);
      }
      refuse = !victim;
    }
    if (!refuse) connections_.push_back(c);
  }
  if (victim) closeIfUnfinished(victim);
  if (refuse) {
    c->socket.close(ec);
    return;
  }
  auto ex = c->socket.get_executor();
  asio::co_spawn(ex, [c]() -> asio::awaitable<void> { co_await c->watch(); }, asio::detached);
  asio::co_spawn(ex, serve(shared_from_this(), c), asio::detached);
}

std::list<std::weak_ptr<HttpConnection>>::iterator HttpServer::pickVictim(const HttpConnection& c, bool ownOnly) {
  // A body younger than one slot of the window has no rate worth the name
  // (a phone that has only just sent its head is not the slowest): such a
  // body goes only when no older one can, and then as if it had been one slot long.
  auto young = std::max<Clock::duration>(config_.rateWindow / HttpConnection::BodyMeter::slots,
                                         std::chrono::milliseconds(1));
  auto now = Clock::now();
  auto slowest = connections_.end();
  bool slowestYoung = true;
  double lowest = std::numeric_limits<double>::infinity();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    auto live = it->lock();
    if (!live || (ownOnly && live->key != c.key)) continue;
    auto phase = live->phase_.load();
    if (phase == HttpConnection::Phase::head) return it;  // the oldest head first
    if (phase != HttpConnection::Phase::body || live->trusted()) continue;
    auto r = live->meter_.read(now);
    bool isYoung = r.age < young;
    double rate = double(r.bytes) / std::chrono::duration<double>(std::max(r.span, young)).count();
    if ((slowestYoung && !isYoung) || (isYoung == slowestYoung && rate < lowest)) {
      lowest = rate;
      slowest = it;
      slowestYoung = isYoung;
    }
  }
  return slowest;
}

void HttpServer::closeIfUnfinished(std::shared_ptr<HttpConnection> victim) {
  // Checked again on its own strand: a request read meanwhile is answered,
  // never cut off without an answer.
  asio::post(victim->socket.get_executor(), [victim] {
    auto phase = victim->phase_.load();
    if (phase == HttpConnection::Phase::answering ||
        (phase == HttpConnection::Phase::body && victim->trusted()))
      return;
    victim->pushedOut_ = true;
    asio::error_code ec;
    victim->socket.close(ec);
  });
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<HttpServer> self, std::shared_ptr<HttpConnection> c) {
  try {
    if (self->config_.headTimeoutCoversBody) c->setDeadline(self->config_.headTimeout);
    auto request = co_await self->readHead(*c);
    if (request) {
      // Until the handler reads a body, nothing more is read.
      c->finishReading();
      c->language = acceptedLanguage(request->header("accept-language"));
      co_await self->handler_(*c, *request);
    }
  } catch (const std::exception&) {
    // A connection's failure concerns only that connection.
  }
  asio::error_code ec;
  c->socket.close(ec);
  c->timer_.cancel();
}

void HttpServer::makeRoomForHeaders(HttpConnection& self) {
  // Unfinished heads share one budget; the biggest goes first, and its bytes
  // leave the budget at once so that one eviction is enough.
  std::shared_ptr<HttpConnection> victim;
  {
    std::lock_guard<std::mutex> g(mutex_);
    size_t most = 0;
    for (auto& w : connections_) {
      auto live = w.lock();
      if (live && live.get() != &self && live->phase_ == HttpConnection::Phase::head && live->pendingHeader > most) {
        most = live->pendingHeader;
        victim = live;
      }
    }
  }
  if (!victim) return;
  headerBytes_ -= victim->pendingHeader.exchange(0);
  closeIfUnfinished(victim);
}

asio::awaitable<std::optional<HttpRequest>> HttpServer::readHead(HttpConnection& c) {
  std::string buffer;
  // Whatever the way out, the budget gets its bytes back.
  struct Release {
    HttpServer& s;
    HttpConnection& c;
    size_t peak = 0;
    ~Release() {
      s.headerBytes_ -= c.pendingHeader.exchange(0);
      // A big head leaves freed memory the allocator would keep; trimming
      // now and then is enough.
      if (peak > (size_t(256) << 10)) {
        auto now = Clock::now().time_since_epoch().count();
        auto last = s.lastTrim_.load();
        if (now - last > std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(5)).count() &&
            s.lastTrim_.compare_exchange_strong(last, now))
          ::malloc_trim(0);
      }
    }
  } release{*this, c};
  std::vector<char> piece(config_.headReadSize);
  if (!config_.headTimeoutCoversBody) c.setDeadline(config_.headTimeout);
  for (;;) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(piece), tupled);
    if (ec || n == 0) co_return std::nullopt;
    size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(piece.data(), n);
    release.peak = buffer.size();
    c.pendingHeader += n;
    if ((headerBytes_ += n) > config_.headerBudget) makeRoomForHeaders(c);
    auto at = std::string_view(buffer).find("\r\n\r\n", from);
    if (at != std::string_view::npos && (!config_.headEndWithinLimit || at <= config_.maxHeader)) {
      if (!config_.headTimeoutCoversBody) c.clearDeadline();
      co_return http::parseRequest(std::string_view(buffer).substr(0, at), buffer.substr(at + 4));
    }
    if (buffer.size() > config_.maxHeader) {
      if (!config_.headTooLargeText.empty()) {
        // Named first: a temporary inside co_await is destroyed twice by GCC 12.
        auto refusal = http::response("431 Request Header Fields Too Large", http::textPlain,
                                      config_.headTooLargeText);
        co_await answer(c, refusal);
      }
      co_return std::nullopt;
    }
  }
}

asio::awaitable<bool> HttpServer::send(HttpConnection& c, std::string_view bytes) {
  c.setDeadline(config_.sendTimeout);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), tupled);
  c.clearDeadline();
  co_return !ec;
}

asio::awaitable<void> HttpServer::linger(HttpConnection& c) {
  asio::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.setDeadline(config_.closeDelay);
  std::vector<char> sink(16384);
  size_t drained = 0;
  while (drained < config_.maxDrain) {
    auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), tupled);
    if (rec) break;
    drained += n;
  }
  c.clearDeadline();
}

asio::awaitable<void> HttpServer::answer(HttpConnection& c, std::string_view bytes) {
  // Named first: GCC 12 can resume a co_await inside an if condition at the wrong point.
  bool sent = co_await send(c, bytes);
  if (sent) co_await linger(c);
}

asio::awaitable<std::tuple<asio::error_code, size_t>> HttpServer::readBodyPiece(HttpConnection& c,
                                                                               const HttpRequest& r, bool& first,
                                                                               std::vector<char>& piece,
                                                                               size_t want) {
  bool covered = config_.headTimeoutCoversBody;
  if (first) {
    first = false;
    // Sent just before the first wait for body bytes: a client that already
    // sent some of its body, or has none to send, is not waiting for it.
    if (http::expectsContinue(r)) {
      constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (covered) {
        co_await asio::async_write(c.socket, asio::buffer(go.data(), go.size()), tupled);
      } else {
        co_await send(c, go);
      }
    }
    if (!covered) c.setDeadline(r.leftover.empty() ? config_.bodyFirstIdle : config_.bodyIdle);
  } else if (!covered) {
    c.setDeadline(config_.bodyIdle);
  }
  co_return co_await c.socket.async_read_some(asio::buffer(piece.data(), std::min(want, piece.size())), tupled);
}

bool HttpServer::belowMinimumRate(HttpConnection& c, Clock::time_point now) {
  if (config_.minBodyRate == 0 || c.trusted()) return false;
  auto r = c.meter_.read(now);
  if (r.age <= config_.rateGrace) return false;
  return double(r.bytes) < double(config_.minBodyRate) * std::chrono::duration<double>(r.span).count();
}

asio::awaitable<HttpServer::BodyEnd> HttpServer::readBody(HttpConnection& c, const HttpRequest& r,
                                                          const std::function<bool(std::string_view)>& sink) {
  // A stall or the end of the stream stops a body short; anything else is a failed connection.
  auto failure = [&c](const asio::error_code& ec) {
    if (c.pushedOut_) return BodyEnd::tooSlow;
    return c.timedOut || ec == asio::error::eof ? BodyEnd::cut : BodyEnd::broken;
  };
  // Counts the bytes of one read; true when the body is now too slow to keep.
  auto tooSlow = [this, &c](size_t n) {
    auto now = Clock::now();
    c.meter_.add(now, n);
    return belowMinimumRate(c, now);
  };
  std::vector<char> piece(config_.bodyReadSize);
  bool first = true;
  auto plan = http::bodyPlanOf(r);
  BodyEnd end = BodyEnd::complete;
  c.meter_.start(Clock::now(), config_.rateWindow);
  c.meter_.add(Clock::now(), r.leftover.size());
  c.phase_ = HttpConnection::Phase::body;

  if (plan.mode == http::BodyMode::counted) {
    uint64_t length = plan.length > 0 ? uint64_t(plan.length) : 0;
    std::string_view lead = std::string_view(r.leftover).substr(0, std::min<uint64_t>(length, r.leftover.size()));
    uint64_t expected = length - lead.size();
    if (!sink(lead)) {
      end = BodyEnd::refused;
    } else {
      while (expected > 0) {
        auto want = size_t(std::min<uint64_t>(expected, piece.size()));
        auto [ec, n] = co_await readBodyPiece(c, r, first, piece, want);
        if (ec) {
          end = failure(ec);
          break;
        }
        // The read that ends the body is never too late.
        if (tooSlow(n) && n < expected) {
          end = BodyEnd::tooSlow;
          break;
        }
        if (!sink({piece.data(), n})) {
          end = BodyEnd::refused;
          break;
        }
        expected -= n;
      }
    }
  } else if (plan.mode == http::BodyMode::untilClose) {
    // Without a length, the end of the stream or a pause is the end of the
    // body; a connection that fails has not said it is done, so what came
    // is not the whole.
    if (!sink(r.leftover)) {
      end = BodyEnd::refused;
    } else {
      for (;;) {
        auto [ec, n] = co_await readBodyPiece(c, r, first, piece, piece.size());
        if (ec) {
          if (auto why = failure(ec); why != BodyEnd::cut) end = why;
          break;
        }
        if (tooSlow(n)) {
          end = BodyEnd::tooSlow;
          break;
        }
        if (!sink({piece.data(), n})) {
          end = BodyEnd::refused;
          break;
        }
      }
    }
  } else {
    http::ChunkedDecoder decoder;
    bool refused = false;
    auto feed = [&](std::string_view in) {
      return decoder.feed(in, [&](std::string_view data) {
        if (!refused && !sink(data)) refused = true;
      });
    };
    auto state = feed(r.leftover);
    while (state == http::ChunkedDecoder::State::more && !refused) {
      auto [ec, n] = co_await readBodyPiece(c, r, first, piece, piece.size());
      if (ec) {
        // No closing zero-size chunk: the body is not whole.
        end = failure(ec);
        break;
      }
      bool slow = tooSlow(n);
      state = feed({piece.data(), n});
      if (slow && state == http::ChunkedDecoder::State::more) {
        end = BodyEnd::tooSlow;
        break;
      }
    }
    if (refused) {
      end = BodyEnd::refused;
    } else if (state == http::ChunkedDecoder::State::bad) {
      end = BodyEnd::malformed;
    }
  }
  if (!config_.headTimeoutCoversBody) c.clearDeadline();
  c.finishReading();
  co_return end;
}

}  // namespace tessora
