#include "net/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/errors.h"

namespace tessora {

using namespace asio::experimental::awaitable_operators;

TcpParams NetFactory::tcp(bool) { return TcpParams{}; }

void NetFactory::applyOptions(tcp::socket& s, const TcpParams& p) {
  asio::error_code ec;
  s.set_option(tcp::no_delay(p.noDelay), ec);
  s.set_option(asio::socket_base::keep_alive(p.keepAlive), ec);
  if (p.keepAlive) {
    int fd = s.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &p.keepIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &p.keepIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &p.keepCount, sizeof(int));
  }
}

asio::awaitable<tcp::socket> NetFactory::connect(std::string host, uint16_t port, TcpParams params) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, params.connectTimeout);

  auto attempt = [&]() -> asio::awaitable<void> {
    asio::error_code ec;
    auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec) {
      co_await socket.async_connect(tcp::endpoint(literal, port), asio::use_awaitable);
    } else {
      tcp::resolver resolver(ex);
      auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      co_await asio::async_connect(socket, results, asio::use_awaitable);
    }
  };

  std::variant<std::monostate, std::monostate> winner;
  try {
    winner = co_await (attempt() || timer.async_wait(asio::use_awaitable));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw AppError("连接已取消");
    throw;
  }
  if (winner.index() == 1) throw AppError("连接超时");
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
  if (e.code() == asio::error::eof) throw AppError("连接已断开");
  throw;
}

}  // namespace

asio::awaitable<void> receiveExactly(tcp::socket& socket, uint8_t* out, size_t count, double timeoutSeconds,
                                     bool frameBegun) {
  if (count == 0) co_return;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeoutSeconds));
  size_t got = 0;
  try {
    if (!frameBegun) got = co_await socket.async_read_some(asio::buffer(out, count), asio::use_awaitable);
    if (got < count) {
      if (std::chrono::steady_clock::now() >= deadline) throw AppError("等待数据超时");
      asio::steady_timer timer(socket.get_executor(), deadline);
      auto r = co_await (asio::async_read(socket, asio::buffer(out + got, count - got), asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) throw AppError("等待数据超时");
    }
  } catch (const asio::system_error& e) {
    rethrowRead(e);
  }
}

asio::awaitable<Bytes> receiveExactly(tcp::socket& socket, size_t count, double timeoutSeconds, bool frameBegun) {
  Bytes buffer(count);
  co_await receiveExactly(socket, buffer.data(), count, timeoutSeconds, frameBegun);
  co_return buffer;
}

asio::awaitable<void> sendData(tcp::socket& socket, ByteView bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

}  // namespace tessora
