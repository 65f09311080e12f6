#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/write.hpp>

#include "core/errors.h"
#include "coro_run.h"
#include "engine_fixture.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"

namespace tessora {
namespace {

using testing::EngineTest;
namespace fs = std::filesystem;

// A hand-driven client: each step is one thing a peer can do on the wire.
class RawClient {
 public:
  RawClient(NetContext& net, uint16_t port) : net_(net), port_(port) {}

  template <class T>
  T run(asio::awaitable<T> aw) {
    return testing::spawnOn(strand_, std::move(aw)).get();
  }

  void connect() { socket_ = std::make_unique<tcp::socket>(run(NetFactory::connect("127.0.0.1", port_))); }
  void handshake() {
    auto s = run(SecurePipe::handshake(*socket_, false));
    io_ = std::make_unique<WireIO>(std::move(*socket_), std::move(s));
  }
  void sendMessage(const ControlMessage& m) { run(io_->sendJSON(m)); }
  void sendRaw(const Bytes& b) { asio::write(io_ ? io_->socket() : *socket_, asio::buffer(b)); }
  WireFrame read(double timeout = 5) { return run(io_->receiveFrame(timeout)); }
  // True when the receiver closed the connection.
  bool closedByPeer() {
    try {
      read(5);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  void close() {
    auto shut = [this]() -> asio::awaitable<void> {
      asio::error_code ec;
      if (io_) io_->cancel();
      if (socket_) socket_->close(ec);
      co_return;
    };
    run(shut());
  }
  ~RawClient() { close(); }

 private:
  NetContext& net_;
  uint16_t port_;
  asio::strand<asio::io_context::executor_type> strand_ = net_.strand();
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<WireIO> io_;
};

Hello hello(const std::string& pin = "") {
  return Hello{"raw-id", "raw", 1, 0, "Linux", "1.0.0", pin.empty() ? std::nullopt : std::optional<std::string>(pin)};
}

class InboundTest : public EngineTest {
 protected:
  // Runs the main loop in the background of a blocking raw client.
  void pump(const std::function<void()>& steps) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      steps();
      done = true;
    });
    runUntil([&] { return done.load(); }, 60);
    t.join();
  }
  // A normal send still goes through afterwards.
  void stillServes(const std::string& name) {
    auto src = write(name, 50'000, 9);
    resetSender({});
    send({src});
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
    EXPECT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
    ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
    EXPECT_EQ(contents(inbox() / name), contents(src));
  }
};

TEST_F(InboundTest, StrangersAreClosedAndTheReceiverKeepsServing) {
  // A session that is open while the strangers come.
  auto kept = write("kept.bin", 3'000'000, 3);
  send({kept});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  ASSERT_EQ(sentRow()->state, TransferState::completed);
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));

  struct Step {
    const char* name;
    std::function<void(RawClient&)> act;
  };
  const Step steps[] = {
      {"closes before the handshake", [](RawClient& c) { c.connect(); c.close(); }},
      {"junk instead of a handshake", [](RawClient& c) {
         c.connect();
         c.sendRaw(bytesOf("GET / HTTP/1.1\r\n\r\n"));
         c.close();
       }},
      {"junk after the handshake", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendRaw(Bytes(200, 0x41));
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"join for an unknown session", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendMessage(ControlMessage::join({"no-such-session", "t", 0}));
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"text as the first message", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendMessage(ControlMessage::text({"s", "hi"}));
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"hello then gone", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendMessage(ControlMessage::hello(hello()));
         EXPECT_EQ(c.read().kind, FrameKind::json);
         c.close();
       }},
      {"offer then gone", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendMessage(ControlMessage::hello(hello()));
         c.read();
         c.sendMessage(ControlMessage::offer({"raw-session", "tok", {{0, "raw.bin", 3'000'000, 0}}}));
         auto reply = ControlMessage::decodeJSON(c.read().payload);
         EXPECT_TRUE(reply.as<OfferReply>().accepted);
         c.close();
       }},
      {"a bad frame on the control connection", [](RawClient& c) {
         c.connect();
         c.handshake();
         c.sendMessage(ControlMessage::hello(hello()));
         c.read();
         c.sendRaw(Bytes{0, 0, 0, 20, 1, 2, 3});
         c.close();
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    pump([&] {
      RawClient c(net, port);
      s.act(c);
    });
  }

  // A data connection with the right session but a wrong token is closed unanswered.
  pump([&] {
    RawClient control(net, port);
    control.connect();
    control.handshake();
    control.sendMessage(ControlMessage::hello(hello()));
    control.read();
    control.sendMessage(ControlMessage::offer({"live-session", "right", {{0, "live.bin", 10, 0}}}));
    control.read();
    RawClient data(net, port);
    data.connect();
    data.handshake();
    data.sendMessage(ControlMessage::join({"live-session", "wrong", 0}));
    EXPECT_TRUE(data.closedByPeer());
  });

  EXPECT_EQ(contents(inbox() / "kept.bin"), contents(kept));
  stillServes("after.bin");
}

TEST_F(InboundTest, AnonymousConnectionsAreTimedOutAndCapped) {
  TransferConfig config;
  config.timeouts.identify = std::chrono::milliseconds(300);
  config.maxUnidentified = 2;
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  pump([&] {
    // Silent after the handshake: closed once its time is up.
    RawClient silent(net, port);
    silent.connect();
    silent.handshake();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  });
  config.timeouts.identify = std::chrono::seconds(30);
  resetReceiverCenter(config);
  pump([&] {
    RawClient a(net, port), b(net, port), c(net, port);
    a.connect();
    a.handshake();
    b.connect();
    b.handshake();
    c.connect();
    c.handshake();
    // The third anonymous connection pushes out the oldest.
    EXPECT_TRUE(a.closedByPeer());
    // An identified one no longer counts.
    b.sendMessage(ControlMessage::hello(hello()));
    EXPECT_EQ(b.read().kind, FrameKind::json);
  });
  stillServes("capped.bin");
}

}  // namespace
}  // namespace tessora
