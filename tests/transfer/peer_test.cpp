// The sender against peers that misbehave or follow the protocol to the
// letter without this program's additions, and the receiver against callers
// that linger; real sockets on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "coro_run.h"
#include "engine_fixture.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"

namespace tessora {
namespace {

using testing::EngineTest;
namespace fs = std::filesystem;

// A peer on its own port: accepts, runs `serve` on each connection.
class FakePeer {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<WireIO>)>;
  FakePeer(NetContext& net, Serve serve) : st_(std::make_shared<State>(net)) {
    st_->serve = std::move(serve);
    asio::co_spawn(
        st_->acceptor.get_executor(),
        [st = st_]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await st->acceptor.async_accept(asio::use_awaitable);
            // A small fixed buffer: a peer that stops reading is felt at once.
            s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
            asio::co_spawn(st->acceptor.get_executor(), run(st, std::move(s)), asio::detached);
          }
        },
        asio::detached);
  }
  ~FakePeer() {
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      asio::error_code ec;
      st->acceptor.close(ec);
      for (auto& io : st->held) io->cancel();
    });
  }
  uint16_t port() const { return st_->acceptor.local_endpoint().port(); }

 private:
  struct State {
    explicit State(NetContext& net) : acceptor(NetFactory::listen(net.strand(), 0)) {}
    tcp::acceptor acceptor;
    Serve serve;
    std::vector<std::shared_ptr<WireIO>> held;
  };
  static asio::awaitable<void> run(std::shared_ptr<State> st, tcp::socket s) {
    try {
      auto session = co_await SecurePipe::handshake(s, true, 5);
      auto io = std::make_shared<WireIO>(std::move(s), std::move(session));
      st->held.push_back(io);
      co_await st->serve(io);
    } catch (const std::exception&) {
    }
  }
  std::shared_ptr<State> st_;
};

// Answers hello and accepts every offer; `confirms` says whether it speaks
// this program's confirmation of `finish`.
asio::awaitable<std::optional<ControlMessage>> greetAndAccept(WireIO& io, ControlMessage first, bool confirms) {
  auto ok = Hello{"fake-id", "fake", 1, 0, "macOS", "1.0.0", std::nullopt, confirms};
  auto helloOk = ControlMessage::helloOk(ok);
  co_await io.sendJSON(helloOk);
  auto frame = co_await io.receiveFrame(5);
  auto offer = ControlMessage::decodeJSON(frame.payload).as<Offer>();
  std::vector<std::string> names, bits;
  for (auto& f : offer.files) names.push_back(f.relativePath), bits.push_back("");
  auto reply = ControlMessage::offerReply({offer.sessionId, true, names, bits});
  co_await io.sendJSON(reply);
  co_return first;
}

class PeerTest : public EngineTest {
 protected:
  PeerDevice at(uint16_t p) {
    auto to = peer();
    to.port = p;
    return to;
  }
  void retryOften(const PeerDevice& to) {
    sender.center->livePeer = [to](const std::string&) {
      auto p = to;
      p.lastSeen = Clock::now();
      return std::optional<PeerDevice>(p);
    };
    sender.center->startRetryTimer();
  }
};

TEST_F(PeerTest, AReceiverThatStopsReadingEndsTheSendInsteadOfHangingIt) {
  std::atomic<int> chunks{0};
  FakePeer stalls(net, [&chunks](std::shared_ptr<WireIO> io) -> asio::awaitable<void> {
    auto first = ControlMessage::decodeJSON((co_await io->receiveFrame(5)).payload);
    if (first.type() == ControlMessage::Type::hello) {
      co_await greetAndAccept(*io, first, true);
      co_await io->receiveFrame(600, FirstByte::unbounded);  // holds the control connection
      co_return;
    }
    // A data connection: one chunk read, then the process stops reading.
    auto chunk = co_await io->receiveFrame(30);
    if (chunk.kind == FrameKind::chunk) ++chunks;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::minutes(10));
    co_await forever.async_wait(asio::use_awaitable);
  });
  TransferConfig config;
  config.timeouts.chunkAck = 0.5;
  resetSender(config);
  sender.settings->setMaxConnections(1);
  send({write("stall.bin", 70'000'000, 1)}, at(stalls.port()));
  ASSERT_TRUE(runUntil([&] { return chunks > 0; }, 20));
  // 30 s stands for "never"; the acknowledgement time-out is half a second.
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }, 30)) << sentRow()->detail;
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
}

TEST_F(PeerTest, APeerWithoutConfirmationIsNotOfferedAFinishedSendAgain) {
  // Such a peer saves the files after `finish` and then closes, which may
  // take longer than any time-out; it keeps no record of finished sessions.
  std::atomic<int> offers{0}, finishes{0};
  FakePeer slow(net, [&](std::shared_ptr<WireIO> io) -> asio::awaitable<void> {
    auto first = ControlMessage::decodeJSON((co_await io->receiveFrame(5)).payload);
    if (first.type() == ControlMessage::Type::hello) {
      ++offers;
      co_await greetAndAccept(*io, first, false);
      auto f = co_await io->receiveFrame(600, FirstByte::unbounded);
      if (ControlMessage::decodeJSON(f.payload).get<Finish>()) ++finishes;
      asio::steady_timer saving(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await saving.async_wait(asio::use_awaitable);
      co_return;
    }
    for (;;) {
      auto f = co_await io->receiveFrame(60);
      auto c = ChunkPacketView::decode(f.payload);
      auto ack = ChunkAck{c.fileIndex, c.chunkIndex, c.hashOk()}.encode();
      co_await io->sendFrame(FrameKind::chunkAck, ack);
    }
  });
  TransferConfig config;
  config.timeouts.control = 0.5;
  config.retryInterval = std::chrono::milliseconds(50);
  config.retryThrottle = std::chrono::seconds(0);
  resetSender(config);
  auto to = at(slow.port());
  retryOften(to);
  send({write("many.bin", 100'000, 3)}, to);
  ASSERT_TRUE(runUntil([&] { return finishes > 0 && sendEnded(); }, 20));
  runUntil([] { return false; }, 1.5);  // retry ticks while the peer is still saving
  EXPECT_EQ(offers.load(), 1);
  EXPECT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
}

TEST_F(PeerTest, ASendRunningInAnotherProcessIsNotStartedThere) {
  // Two centres share one queue file, as two processes of one user do.
  TransferConfig config;
  std::atomic<bool> slow{true};
  config.chunkFault = [&slow](uint32_t, uint32_t, int, Bytes&) {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  resetSender(config);
  send({write("shared.bin", 20'000'000, 5)});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::transferring; }));
  TransferConfig other;
  other.queueFile = home.data() / "sender-queue.json";
  other.retryThrottle = std::chrono::seconds(0);
  auto second = TransferCenter::create(loop, net, *sender.settings, other);
  second->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  second->restoreQueue();
  ASSERT_EQ(second->sendQueue().size(), 1u);
  second->flush(peer());
  runUntil([] { return false; }, 0.5);
  EXPECT_EQ(second->items().at(0).state, TransferState::waitingPeer);
  slow = false;
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }, 60));
  EXPECT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  size_t receives = 0;
  for (auto& r : receiver.center->items()) receives += r.direction == TransferItem::Direction::receive;
  EXPECT_EQ(receives, 1u);
}

TEST_F(PeerTest, AnEntryAnotherProcessDeliveredIsNotSentAgain) {
  auto offline = peer();
  offline.lastSeen = {};
  send({write("once.txt", 100, 6)}, offline);
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::waitingPeer; }));
  TransferConfig other;
  other.queueFile = home.data() / "sender-queue.json";
  other.retryThrottle = std::chrono::seconds(0);
  auto second = TransferCenter::create(loop, net, *sender.settings, other);
  second->restoreQueue();  // both processes now hold the entry in memory
  ASSERT_EQ(second->sendQueue().size(), 1u);
  sender.center->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return sentRow()->state == TransferState::completed; }));
  second->livePeer = sender.center->livePeer;
  int started = 0;
  second->itemChanged.connect([&](const TransferItem&) { ++started; });
  second->flush(peer());
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(started, 0);  // not even offered again
  EXPECT_TRUE(second->sendQueue().empty());
  size_t receives = 0;
  for (auto& r : receiver.center->items()) receives += r.direction == TransferItem::Direction::receive;
  EXPECT_EQ(receives, 1u);
}

}  // namespace
}  // namespace tessora
