// The HTTP core's bounds over real loopback sockets: the per-address cap and
// its eviction rule, a deadline per phase, and the capped drain after an
// answer. Deadlines not under test are an hour, so only the one tested can
// end a connection.
#include "web/http_server.h"

#include <sys/socket.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_client.h"

namespace tessora::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const char* endName(HttpServer::BodyEnd e) {
  switch (e) {
    case HttpServer::BodyEnd::complete: return "complete";
    case HttpServer::BodyEnd::refused: return "refused";
    case HttpServer::BodyEnd::cut: return "cut";
    case HttpServer::BodyEnd::broken: return "broken";
    case HttpServer::BodyEnd::malformed: return "malformed";
  }
  return "?";
}

HttpServerConfig patient() {
  HttpServerConfig c;
  c.headTimeout = 1h;
  c.bodyFirstIdle = 1h;
  c.bodyIdle = 1h;
  c.sendTimeout = 1h;
  c.closeDelay = 50ms;
  return c;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Every POST's body is read and answered as "<how it ended>:<bytes>"; other requests have none.
  void start(HttpServerConfig config) {
    server = HttpServer::create(net, config, [this](HttpConnection& c, HttpRequest& r) { return echo(c, r); });
    auto acceptor = std::make_shared<tcp::acceptor>(net.strand(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    server->start(acceptor);
    port = server->localEndpoint().port();
  }
  asio::awaitable<void> echo(HttpConnection& c, HttpRequest& r) {
    std::string body;
    std::function<bool(std::string_view)> sink = [&body](std::string_view d) {
      body.append(d);
      return true;
    };
    auto end = HttpServer::BodyEnd::complete;
    if (r.method == "POST") end = co_await server->readBody(c, r, sink);
    auto bytes = http::response("200 OK", "text/plain", std::string(endName(end)) + ":" + body);
    co_await server->answer(c, bytes);
  }
  static std::string bodyOf(const std::string& raw) {
    auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "(no answer)" : raw.substr(at + 4);
  }

  NetContext net{2};
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;

  void TearDown() override { server->stop(); }
};

TEST_F(HttpServerTest, EachPhaseHasItsOwnDeadline) {
  struct Case {
    const char* phase;
    void (*shorten)(HttpServerConfig&);
    std::string sent;
    std::string answer;  // what comes back before the close
  } cases[] = {
      {"head", [](HttpServerConfig& c) { c.headTimeout = 50ms; }, "GET / HT", "(no answer)"},
      {"first body byte", [](HttpServerConfig& c) { c.bodyFirstIdle = 50ms; },
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "cut:"},
      {"between body bytes", [](HttpServerConfig& c) { c.bodyIdle = 50ms; },
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cut:ab"},
      {"chunked body", [](HttpServerConfig& c) { c.bodyIdle = 50ms; },
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "cut:ab"},
      {"whole request", [](HttpServerConfig& c) {
         c.headTimeout = 200ms;
         c.headTimeoutCoversBody = true;
       }, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cut:ab"},
  };
  for (const auto& c : cases) {
    auto config = patient();
    c.shorten(config);
    start(config);
    RawClient client(port);
    client.send(c.sent);
    EXPECT_EQ(bodyOf(client.readAll()), c.answer) << c.phase;
    server->stop();
  }
}

TEST_F(HttpServerTest, AnAddressAtItsCapPushesOutItsOwnOrIsRefused) {
  for (bool evictOwn : {true, false}) {
    auto config = patient();
    config.maxPerAddress = 2;
    config.addressCapEvictsOwn = evictOwn;
    start(config);
    RawClient first(port, "127.0.0.1"), second(port, "127.0.0.1");
    first.send("GET / HT");
    second.send("GET / HT");
    RawClient third(port, "127.0.0.1");
    third.send("GET / HTTP/1.1\r\n\r\n");
    RawClient other(port, "127.0.0.2");
    other.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(other.readAll()), "complete:") << evictOwn;
    if (evictOwn) {
      EXPECT_EQ(bodyOf(third.readAll()), "complete:");
      EXPECT_EQ(first.readAll(), "");
    } else {
      EXPECT_EQ(third.readAll(), "");
      first.send("TP/1.1\r\n\r\n");
      EXPECT_EQ(bodyOf(first.readAll()), "complete:");
    }
    server->stop();
  }
}

TEST_F(HttpServerTest, LingeringAfterTheAnswerDrainsABoundedAmount) {
  auto config = patient();
  config.closeDelay = 1h;
  config.maxDrain = 64 << 10;
  start(config);
  RawClient client(port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readAll()), "complete:");
  // The server stops reading after its share and closes; the stream of bytes
  // then meets a reset long before it is through.
  std::string piece(64 << 10, 'x');
  size_t sent = 0;
  while (sent < (size_t(64) << 20) && client.send(piece)) sent += piece.size();
  EXPECT_LT(sent, size_t(64) << 20);
}

}  // namespace
}  // namespace tessora::testing
