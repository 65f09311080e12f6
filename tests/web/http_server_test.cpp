// The HTTP core's bounds over real loopback sockets: the per-address cap and
// its eviction rule, who is pushed out when the places are full, a deadline
// per phase, the minimum body rate, how a body without a length ends, and the
// capped drain after an answer. Deadlines not under test are an hour, so only
// the one tested can end a connection.
#include "web/http_server.h"

#include <sys/socket.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    case HttpServer::BodyEnd::tooSlow: return "tooSlow";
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
  c.minBodyRate = 0;
  return c;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Every POST's body is read and answered as "<how it ended>:<bytes>"; other
  // requests have none. Paths starting /trusted are marked trusted first;
  // /big answers with more than a socket holds. What each path has received
  // and how it ended is recorded for the test to wait on.
  void start(HttpServerConfig config) {
    server = HttpServer::create(net, config, [this](HttpConnection& c, HttpRequest& r) { return echo(c, r); });
    auto acceptor = std::make_shared<tcp::acceptor>(net.strand(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    server->start(acceptor);
    port = server->localEndpoint().port();
  }
  asio::awaitable<void> echo(HttpConnection& c, HttpRequest& r) {
    if (r.route.rfind("/trusted", 0) == 0) c.markTrusted();
    if (r.route == "/big") {
      note(r.path, 0);
      auto big = http::response("200 OK", "text/plain", std::string(64 << 20, 'b'));
      co_await server->answer(c, big);
      co_return;
    }
    std::string body;
    std::function<bool(std::string_view)> sink = [this, &body, &r](std::string_view d) {
      body.append(d);
      note(r.path, d.size());
      return true;
    };
    auto end = HttpServer::BodyEnd::complete;
    if (r.method == "POST") end = co_await server->readBody(c, r, sink);
    {
      std::lock_guard<std::mutex> g(mutex);
      ends[r.path] = std::string(endName(end)) + ":" + body;
    }
    changed.notify_all();
    auto bytes = http::response("200 OK", "text/plain", std::string(endName(end)) + ":" + body);
    co_await server->answer(c, bytes);
  }
  void note(const std::string& path, size_t n) {
    {
      std::lock_guard<std::mutex> g(mutex);
      received[path] += n;
    }
    changed.notify_all();
  }
  // Waits (with a safety limit) until `path` has brought `n` body bytes, or has started answering.
  void waitReceived(const std::string& path, size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(changed.wait_for(g, 20s, [&] { return received.count(path) && received[path] >= n; })) << path;
  }
  bool hasEnded(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex);
    return ends.count(path) > 0;
  }
  // How the body of `path` ended, once it has.
  std::string waitEnd(const std::string& path) {
    std::unique_lock<std::mutex> g(mutex);
    if (!changed.wait_for(g, 20s, [&] { return ends.count(path) > 0; })) return "(never ended)";
    return ends[path];
  }
  static std::string bodyOf(const std::string& raw) {
    auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "(no answer)" : raw.substr(at + 4);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, size_t> received;
  std::map<std::string, std::string> ends;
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

TEST_F(HttpServerTest, ABodyBelowTheMinimumRateIsCutInEveryMode) {
  struct Case {
    const char* path;
    std::string head;
  } cases[] = {
      {"/counted", "Content-Length: 100000\r\n\r\n"},
      {"/chunked", "Transfer-Encoding: chunked\r\n\r\nffff\r\n"},
      {"/until-close", "\r\n"},
  };
  auto config = patient();
  config.minBodyRate = 1000;
  config.rateGrace = 200ms;
  config.rateWindow = 200ms;
  start(config);
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + c.head + "x");
    // A hundred bytes a second against a thousand, for at most ten seconds.
    for (int i = 0; i < 1000 && !hasEnded(c.path); ++i) {
      std::this_thread::sleep_for(10ms);
      if (!client.send("x")) break;
    }
    EXPECT_EQ(waitEnd(c.path).substr(0, 8), "tooSlow:") << c.path;
  }
}

TEST_F(HttpServerTest, ABodyAtADecentRateIsNeverCut) {
  auto config = patient();
  config.minBodyRate = 8192;
  config.rateGrace = 100ms;
  config.rateWindow = 400ms;
  start(config);
  // 4 KiB every 10 ms, some fifty times the minimum, for a few grace-and-window lengths.
  const std::string piece(4096, 'p');
  const int pieces = 150;
  const std::string whole = [&] {
    std::string w;
    for (int i = 0; i < pieces; ++i) w += piece;
    return w;
  }();
  struct Case {
    const char* path;
    std::string head;
    bool chunked;
  } cases[] = {
      {"/counted", "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n", false},
      {"/chunked", "Transfer-Encoding: chunked\r\n\r\n", true},
      {"/until-close", "\r\n", false},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + c.head);
    for (int i = 0; i < pieces; ++i) {
      ASSERT_TRUE(client.send(c.chunked ? "1000\r\n" + piece + "\r\n" : piece)) << c.path << " cut at " << i;
      std::this_thread::sleep_for(10ms);
    }
    if (c.chunked) client.send("0\r\n\r\n");
    if (c.head == "\r\n") client.endWrites();
    EXPECT_TRUE(bodyOf(client.readAll()) == "complete:" + whole) << c.path << " ended " << waitEnd(c.path).substr(0, 10);
  }
}

TEST_F(HttpServerTest, WhenFullTheOldestHeadGoesThenTheSlowestStranger) {
  auto config = patient();
  config.maxConnections = 5;
  config.rateWindow = 800ms;  // a body has a rate after 100 ms
  start(config);
  RawClient answering(port, "127.0.0.2", false, 4096);
  answering.send("GET /big HTTP/1.1\r\n\r\n");
  waitReceived("/big", 0);
  // Trusted, and slower and older than any stranger.
  RawClient trusted(port, "127.0.0.3");
  trusted.send("POST /trusted HTTP/1.1\r\nContent-Length: 10\r\n\r\nt");
  waitReceived("/trusted", 1);
  RawClient slow(port, "127.0.0.4");
  slow.send("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nss");
  RawClient fast(port, "127.0.0.5");
  fast.send("POST /fast HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'f'));
  waitReceived("/slow", 2);
  waitReceived("/fast", 100000);
  RawClient head(port, "127.0.0.6");
  head.send("GET / HT");
  // Rates need a little history; nothing to wait on but time.
  std::this_thread::sleep_for(150ms);

  RawClient first(port, "127.0.0.7");
  first.send("POST /first HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, '1'));
  EXPECT_EQ(head.readAll(), "");  // the head went first
  waitReceived("/first", 100000);
  EXPECT_FALSE(hasEnded("/slow"));
  RawClient second(port, "127.0.0.8");
  second.send("POST /second HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(bodyOf(second.readAll()), "complete:0123456789");
  EXPECT_EQ(waitEnd("/slow"), "tooSlow:ss");
  EXPECT_EQ(slow.readAll(), "");

  // Everyone else kept their place.
  trusted.send("ttttttttt");
  EXPECT_EQ(bodyOf(trusted.readAll()), "complete:tttttttttt");
  fast.send(std::string(100000, 'f'));
  EXPECT_EQ(bodyOf(fast.readAll()), "complete:" + std::string(200000, 'f'));
  first.send(std::string(100000, '1'));
  EXPECT_EQ(bodyOf(first.readAll()), "complete:" + std::string(200000, '1'));
  EXPECT_GT(answering.readAll().size(), size_t(64) << 20);
}

TEST_F(HttpServerTest, TrustedAndAnsweringConnectionsAreNeverPushedOut) {
  auto config = patient();
  config.maxConnections = 2;
  config.rateWindow = 80ms;
  start(config);
  RawClient answering(port, "127.0.0.2", false, 4096);
  answering.send("GET /big HTTP/1.1\r\n\r\n");
  waitReceived("/big", 0);
  RawClient trusted(port, "127.0.0.3");
  trusted.send("POST /trusted HTTP/1.1\r\nContent-Length: 2\r\n\r\nt");
  waitReceived("/trusted", 1);
  std::this_thread::sleep_for(50ms);
  RawClient stranger(port, "127.0.0.4");
  stranger.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(stranger.readAll(), "");  // refused: no place may be taken
  trusted.send("t");
  EXPECT_EQ(bodyOf(trusted.readAll()), "complete:tt");
  EXPECT_GT(answering.readAll().size(), size_t(64) << 20);
}

TEST_F(HttpServerTest, ABodyWithoutALengthEndsCleanlyOrNotAtAll) {
  enum class How { endOfStream, pause, reset };
  struct Case {
    const char* path;
    How how;
    std::string ended;
  } cases[] = {
      {"/fin", How::endOfStream, "complete:abc"},
      {"/pause", How::pause, "complete:abc"},
      {"/reset", How::reset, "broken:abc"},  // what came is not known to be the whole
  };
  for (const auto& c : cases) {
    auto config = patient();
    if (c.how == How::pause) config.bodyIdle = 100ms;
    start(config);
    RawClient client(port);
    client.send(std::string("POST ") + c.path + " HTTP/1.1\r\n\r\nabc");
    waitReceived(c.path, 3);
    if (c.how == How::endOfStream) client.endWrites();
    if (c.how == How::reset) client.abort();
    EXPECT_EQ(waitEnd(c.path), c.ended) << c.path;
    server->stop();
  }
}

TEST(HttpConnectionKey, IPv6CountsPerSlash64AndMappedIPv4AsIPv4) {
  asio::io_context io;
  auto key = [&](const char* a) {
    return HttpConnection(tcp::socket(io), asio::ip::make_address(a), HttpServerConfig{}.ipv6Per64).key;
  };
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace tessora::testing
