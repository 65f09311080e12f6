/*
 * Connects, listens, reads and writes over TCP, mostly as coroutines. Time limits work one way:
 * Deadline::arm starts a timer whose handler sets fired and cancels the pending operation, and the
 * code that waited looks at fired to tell a time-out from other errors. Reads first take what has
 * already arrived and wait only for the rest. A read that fails may have filled part of its
 * buffer, so the stream cannot simply be read again from the same place.
 */
#include "net/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/connect.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/errors.h"

namespace tessora {

TcpParams NetFactory::tcp(bool) { return TcpParams{}; }

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void NetFactory::applyOptions(tcp::socket& s, const TcpParams& p) {
  // Options the system refuses are ignored, as the connection works without them.
  asio::error_code ec;
  s.set_option(tcp::no_delay(p.noDelay), ec);
  s.set_option(asio::socket_base::keep_alive(p.keepAlive), ec);
  // By default an idle connection is probed after 3 seconds, then once a second; 8 probes without
  // an answer end it, about 11 seconds after the peer went quiet.
  if (p.keepAlive) {
    int fd = s.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &p.keepIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &p.keepIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &p.keepCount, sizeof(int));
  }
}

namespace {

// A deadline that cancels one operation (and an optional resolver) when it
// fires. Shared, because the timer's handler may run after the waiting
// coroutine has moved on.
struct Deadline {
  asio::cancellation_signal signal;
  std::shared_ptr<tcp::resolver> resolver;
  bool fired = false;

  static std::shared_ptr<Deadline> arm(asio::steady_timer& timer) {
    auto d = std::make_shared<Deadline>();
    timer.async_wait([d](const asio::error_code& ec) {
      // A cancelled timer arrives here with an error: the operation was over first, so nothing is
      // marked or cancelled.
      if (ec) return;
      d->fired = true;
      // The signal reaches only the operation bound to its slot. The name lookup is not bound to
      // it, so it has to be cancelled through its resolver.
      if (d->resolver) d->resolver->cancel();
      d->signal.emit(asio::cancellation_type::terminal);
    });
    return d;
  }
};

}  // namespace

asio::awaitable<tcp::socket> NetFactory::connect(std::string host, uint16_t port, TcpParams params) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, params.connectTimeout);
  auto deadline = Deadline::arm(timer);
  auto token = asio::bind_cancellation_slot(deadline->signal.slot(), asio::use_awaitable);
  try {
    asio::error_code ec;
    // Anything that does not parse as an IPv4 address, a host name for instance, sets ec and goes
    // to the resolver below.
    auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec) {
      co_await socket.async_connect(tcp::endpoint(literal, port), token);
    } else {
      deadline->resolver = std::make_shared<tcp::resolver>(ex);
      std::string service = std::to_string(port);
      auto results = co_await deadline->resolver->async_resolve(host, service, asio::use_awaitable);
      co_await asio::async_connect(socket, results, token);
    }
  } catch (const asio::system_error& e) {
    timer.cancel();
    // Tested first, since the deadline's own cancel also shows as operation_aborted; without
    // fired, that code means the wait was cancelled from elsewhere.
    if (deadline->fired) throw AppError(Errc::connectTimeout);
    if (e.code() == asio::error::operation_aborted) throw AppError(Errc::connectCancelled);
    throw;
  }
  timer.cancel();
  // The timer can fire just as the connection completes. That counts as a time-out too, and the
  // socket closes when it goes out of scope.
  if (deadline->fired) throw AppError(Errc::connectTimeout);
  applyOptions(socket, params);
  co_return socket;
}

tcp::acceptor NetFactory::listen(const asio::any_io_executor& ex, uint16_t port, const TcpParams& p) {
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(p.reuseAddress));
    acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    // A port another program holds is an answer, not a reason to try IPv4 alone.
    if (ec == asio::error::address_in_use) throw asio::system_error(ec);
    // Closing marks the IPv6 attempt as failed: is_open() below then selects the IPv4 fallback,
    // whose own errors are thrown.
    if (ec) acceptor.close();
  }
  if (!acceptor.is_open()) {
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(p.reuseAddress));
    acceptor.bind(tcp::endpoint(tcp::v4(), port));
  }
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

namespace {

[[noreturn]] void rethrowRead(const asio::system_error& e) {
  if (e.code() == asio::error::eof) throw AppError(Errc::disconnected);
  throw e;
}

// Whatever has already arrived is taken at once: most frames are there
// whole by the time they are asked for, and then no deadline timer is set.
size_t readWaiting(tcp::socket& socket, uint8_t* out, size_t count) {
  asio::error_code ec;
  // Without this, read_some would block the whole thread when nothing has arrived. The mode stays
  // on for later reads.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  size_t got = socket.read_some(asio::buffer(out, count), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) rethrowRead(asio::system_error(ec));
  return got;
}

asio::awaitable<void> readBy(tcp::socket& socket, uint8_t* out, size_t count,
                             std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto d = Deadline::arm(timer);
  try {
    co_await asio::async_read(socket, asio::buffer(out, count),
                              asio::bind_cancellation_slot(d->signal.slot(), asio::use_awaitable));
  } catch (const asio::system_error& e) {
    timer.cancel();
    if (d->fired) throw AppError(Errc::readTimeout);
    rethrowRead(e);
  }
  timer.cancel();
}

}  // namespace

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<void> receiveExactly(tcp::socket& socket, uint8_t* out, size_t count, double timeoutSeconds,
                                     FirstByte first) {
  if (count == 0) co_return;
  size_t got = readWaiting(socket, out, count);
  if (got == count) co_return;
  try {
    // With nothing here yet, an unbounded read waits for its first bytes without a timer. If 4 of
    // 38 come, the deadline starts then and covers the other 34, which are read in behind them.
    if (first == FirstByte::unbounded && got == 0)
      got = co_await socket.async_read_some(asio::buffer(out, count), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    rethrowRead(e);
  }
  if (got == count) co_return;
  co_await readBy(socket, out + got, count - got, deadlineAfter(timeoutSeconds));
}

asio::awaitable<void> receiveExactly(tcp::socket& socket, uint8_t* out, size_t count,
                                     std::chrono::steady_clock::time_point deadline) {
  if (count == 0) co_return;
  // Data already here is taken even when the deadline has passed; the limit applies only to
  // waiting.
  size_t got = readWaiting(socket, out, count);
  if (got == count) co_return;
  co_await readBy(socket, out + got, count - got, deadline);
}

asio::awaitable<Bytes> receiveExactly(tcp::socket& socket, size_t count, double timeoutSeconds, FirstByte first) {
  Bytes buffer(count);
  co_await receiveExactly(socket, buffer.data(), count, timeoutSeconds, first);
  co_return buffer;
}

asio::awaitable<void> sendData(tcp::socket& socket, ByteView bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

}  // namespace tessora
