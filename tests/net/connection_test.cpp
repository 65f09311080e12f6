/*
 * Checks outgoing TCP connections and exact-length reads on real loopback sockets. Each test
 * builds its own Loopback, whose threads run the coroutines while the test thread blocks for the
 * result, so the plain socket calls in between don't run alongside a connect or read. Failures are
 * told apart by error code or by message text, which errorText takes from the exception.
 */
#include "net/connection.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <asio/write.hpp>

#include "core/errors.h"
#include "net_test_util.h"

namespace tessora {
namespace {

using testing::errorText;
using testing::Loopback;

// Starts at -1, a value none of the comparisons expect, so an option that could not be read shows
// up as a mismatch.
int intOption(tcp::socket& s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(s.native_handle(), level, name, &v, &len);
  return v;
}

TEST(Connection, ConnectAppliesPeerProtocolOptions) {
  Loopback lo;
  auto [accepted, connected] = lo.pair();
  EXPECT_EQ(intOption(connected, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(connected, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(connected, IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(intOption(connected, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(intOption(connected, IPPROTO_TCP, TCP_KEEPCNT), 8);
  // An acceptor is not a tcp::socket, so intOption can't take it and the listener's option is read
  // by hand.
  int reuse = -1;
  socklen_t len = sizeof reuse;
  getsockopt(lo.acceptor().native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(reuse, 1);
}

TEST(Connection, ConnectsByHostName) {
  Loopback lo;
  auto accepted = lo.spawn(lo.acceptor().async_accept(asio::use_awaitable));
  auto s = lo.run(NetFactory::connect("localhost", lo.port()));
  EXPECT_TRUE(s.is_open());
  // Waits for the accept to finish and rethrows its error if it failed.
  accepted.get();
}

TEST(Connection, RefusedPortIsASystemError) {
  Loopback lo;
  // The port is read first, since a closed acceptor has no local endpoint to ask.
  uint16_t closed = lo.port();
  lo.acceptor().close();
  try {
    lo.run(NetFactory::connect("127.0.0.1", closed));
    FAIL() << "connected";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_refused);
  }
}

TEST(Connection, ConnectTimesOutWhenNobodyAnswers) {
  // A listener whose backlog is full makes the kernel drop further SYNs.
  Loopback lo;
  tcp::acceptor full(lo.net().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  TcpParams quick;
  quick.connectTimeout = std::chrono::milliseconds(300);
  std::string text;
  // How many connections a backlog of 0 still completes is up to the kernel, so the loop connects
  // until one attempt times out, 8 at most. A connect that succeeds leaves "(no error)" in text
  // and the loop goes on.
  for (int i = 0; i < 8 && text != "连接超时"; ++i) {
    text = errorText<std::exception>([&] {
      fillers.push_back(lo.run(NetFactory::connect("127.0.0.1", full.local_endpoint().port(), quick)));
    });
  }
  EXPECT_EQ(text, "连接超时");
}

TEST(Connection, ReceiveExactlyRules) {
  Loopback lo;
  auto [a, c] = lo.pair();
  // A count of 0 completes although the peer has sent nothing yet.
  EXPECT_TRUE(lo.run(receiveExactly(a, 0, 1)).empty());
  asio::write(c, asio::buffer("abcdef", 6));
  EXPECT_EQ(lo.run(receiveExactly(a, 4, 1)), bytesOf("abcd"));
  // Two bytes are there, the third never comes: the deadline ends the wait.
  EXPECT_EQ(errorText<AppError>([&] { lo.run(receiveExactly(a, 3, 0.2)); }), "等待数据超时");
  c.close();
  // The read that timed out had already taken "ef" off the socket, so this one meets the end of
  // the stream and not a leftover byte.
  EXPECT_EQ(errorText<AppError>([&] { lo.run(receiveExactly(a, 1, 1)); }), "连接已断开");
}

}  // namespace
}  // namespace tessora
