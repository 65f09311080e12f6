// TCP helpers used by all peer-protocol code: socket parameters, connecting
// with a time-out, listening, exact reads and whole writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"

namespace tessora {

using asio::ip::tcp;

// Peer-protocol TCP parameters; time-outs are fields so tests can shorten them.
struct TcpParams {
  bool noDelay = true;
  bool keepAlive = true;
  int keepIdleSeconds = 3;
  int keepIntervalSeconds = 1;
  int keepCount = 8;
  bool reuseAddress = true;
  std::chrono::milliseconds connectTimeout{12000};
};

struct NetFactory {
  static TcpParams tcp(bool peerToPeer = false);
  static void applyOptions(tcp::socket& socket, const TcpParams& params);
  // Resolves (an IPv4 literal is used as is) and connects within the time-out:
  // "连接超时" when it passes, "连接已取消" when the wait is cancelled, otherwise
  // the system error (refused, unreachable, ...).
  static asio::awaitable<tcp::socket> connect(std::string host, uint16_t port, TcpParams params = tcp());
  // Listens on every interface (IPv6 with IPv4 mapped where available).
  static tcp::acceptor listen(const asio::any_io_executor& ex, uint16_t port, const TcpParams& params = tcp());
};

// How a read treats the wait for its first byte.
enum class FirstByte {
  // The deadline covers the whole read: a peer that says nothing times out.
  bounded,
  // The first byte may take as long as the connection lives (a control
  // connection waiting for the end of a long transfer); the deadline starts
  // once it has come.
  unbounded,
};

// Reads exactly `count` bytes into `out` within `timeoutSeconds`.
// Fails with "等待数据超时", "连接已断开", or the system error.
asio::awaitable<void> receiveExactly(tcp::socket& socket, uint8_t* out, size_t count, double timeoutSeconds,
                                     FirstByte first = FirstByte::bounded);
asio::awaitable<Bytes> receiveExactly(tcp::socket& socket, size_t count, double timeoutSeconds,
                                      FirstByte first = FirstByte::bounded);
// The same with a deadline fixed beforehand: the pieces of one record share it.
asio::awaitable<void> receiveExactly(tcp::socket& socket, uint8_t* out, size_t count,
                                     std::chrono::steady_clock::time_point deadline);
std::chrono::steady_clock::time_point deadlineAfter(double seconds);

// Writes every byte; no time-out (keep-alive detects a vanished peer).
asio::awaitable<void> sendData(tcp::socket& socket, ByteView bytes);

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; every
// rule keyed on addresses wants it as the IPv4 address it is.
asio::ip::address unmapped(const asio::ip::address& address);

}  // namespace tessora
