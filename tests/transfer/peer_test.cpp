// The sender against peers that misbehave or follow the protocol to the
// letter without this program's additions, and the receiver against callers
// that linger; real sockets on loopback.
#include <gtest/gtest.h>

#include <thread>

#include <asio/error.hpp>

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
  // The state is shared rather than owned: the accept loop, each running connection and the
  // destructor's posted clean-up hold their own reference, so it outlives this object for as long
  // as one of them still needs it.
  FakePeer(NetContext& net, Serve serve) : st_(std::make_shared<State>(net)) {
    st_->serve = std::move(serve);
    // The loop has no exit of its own. It ends when the destructor closes the acceptor: the
    // pending accept then throws, and `detached` drops the exception.
    asio::co_spawn(
        st_->acceptor.get_executor(),
        [st = st_]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await st->acceptor.async_accept(asio::use_awaitable);
            // A small fixed buffer: a peer that stops reading is felt at once.
            s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
            // Spawned rather than awaited, so a `serve` that lingers on the control connection
            // does not stop the data connections of the same send from being accepted.
            asio::co_spawn(st->acceptor.get_executor(), run(st, std::move(s)), asio::detached);
          }
        },
        asio::detached);
  }
  ~FakePeer() {
    // Posted, not done here: the acceptor and `held` are used by coroutines on that executor,
    // while the destructor runs on the test's thread.
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      asio::error_code ec;
      st->acceptor.close(ec);
      for (auto& io : st->held) io->cancel();
    });
  }
  uint16_t port() const { return st_->acceptor.local_endpoint().port(); }

 private:
  struct State {
    // Port 0 lets the system pick a free port; `port()` reads the chosen one back from the
    // acceptor.
    explicit State(NetContext& net) : acceptor(NetFactory::listen(net.strand(), 0)) {}
    tcp::acceptor acceptor;
    // Must stay in the state while connections run: a coroutine lambda reads its captures from the
    // lambda object, not from its own frame, and `run` keeps the state alive through `st`.
    Serve serve;
    // Keeps each connection's WireIO alive after `serve` returns, so returning from `serve` does
    // not by itself drop the connection.
    std::vector<std::shared_ptr<WireIO>> held;
  };
  // Takes both arguments by value, since the coroutine goes on after the accept loop has moved to
  // its next socket. An exception from the handshake or from `serve` ends this connection only;
  // the peer goes on accepting.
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
  // Names and bits run parallel to the offered files, one entry each in the same order; each file
  // is accepted under the name it was offered with.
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
    sender.told->livePeer = [to](const std::string&) {
      auto p = to;
      p.lastSeen = Clock::now();
      return std::optional<PeerDevice>(p);
    };
    sender.center->startRetryTimer();
  }
};

TEST_F(PeerTest, AReceiverThatStopsReadingEndsTheSendInsteadOfHangingIt) {
  std::atomic<int> chunks{0};
  // The first message tells the connections apart: hello opens the control connection, and
  // whatever else comes first is treated as a data connection.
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
  // With a single data connection, no second one can carry chunks and hide the stall.
  sender.settings->setMaxConnections(1);
  // 70 MB is far more than the peer's 64 KiB receive buffer takes in, so the sender still has data
  // to write when the reading stops.
  send({write("stall.bin", 70'000'000, 1)}, at(stalls.port()));
  // Makes sure the stall begins in mid-transfer; otherwise a send that failed while connecting
  // could pass the checks below.
  ASSERT_TRUE(runUntil([&] { return chunks > 0; }, 20));
  // 30 s stands for "never"; the acknowledgement time-out is half a second.
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }, 30)) << sentRow()->detail;
  // Silence counts as an absent peer, not as a final failure.
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
}

TEST_F(PeerTest, APeerWithoutConfirmationIsNotOfferedAFinishedSendAgain) {
  // Such a peer saves the files after `finish` and then closes, which may
  // take longer than any time-out; it keeps no record of finished sessions.
  std::atomic<int> offers{0}, finishes{0};
  FakePeer slow(net, [&](std::shared_ptr<WireIO> io) -> asio::awaitable<void> {
    auto first = ControlMessage::decodeJSON((co_await io->receiveFrame(5)).payload);
    if (first.type() == ControlMessage::Type::hello) {
      // Counted at hello, before the offer is read, so a repeated attempt shows even if it gets no
      // further.
      ++offers;
      co_await greetAndAccept(*io, first, false);
      auto f = co_await io->receiveFrame(600, FirstByte::unbounded);
      if (ControlMessage::decodeJSON(f.payload).get<Finish>()) ++finishes;
      // Three seconds outlast the sender's 0.5 s control time-out plus the 1.5 s watched below, so
      // the peer is still busy throughout.
      asio::steady_timer saving(co_await asio::this_coro::executor, std::chrono::seconds(3));
      co_await saving.async_wait(asio::use_awaitable);
      co_return;
    }
    // Acknowledges chunks until a receive throws, which `run` catches.
    for (;;) {
      auto f = co_await io->receiveFrame(60);
      auto c = ChunkPacketView::decode(f.payload);
      auto ack = ChunkAck{c.fileIndex, c.chunkIndex, c.hashOk()}.encode();
      co_await io->sendFrame(FrameKind::chunkAck, ack);
    }
  });
  TransferConfig config;
  config.timeouts.control = 0.5;
  // At 50 ms a tick and with no throttle, the 1.5 s wait below leaves room for about 30 retries,
  // so a wrongly repeated offer would be counted.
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
  TransferHooks hooks;
  hooks.livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  auto second = TransferCenter::create(loop, net, *sender.settings, other, {}, hooks);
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
  testing::Side secondSide;  // only its hooks
  auto second = TransferCenter::create(loop, net, *sender.settings, other, {}, secondSide.hooks());
  second->restoreQueue();  // both processes now hold the entry in memory
  ASSERT_EQ(second->sendQueue().size(), 1u);
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return sentRow()->state == TransferState::completed; }));
  secondSide.told->livePeer = sender.told->livePeer;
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

// Whatever a peer writes in its refusal, the sender decides by the kind of
// answer: a refusal is final even when its words read like a network fault.
TEST_F(PeerTest, ARefusalThatReadsLikeANetworkFaultIsFinal) {
  struct Case {
    const char* name;
    bool atHello;
    const char* reason;
  };
  for (auto c : {Case{"hello", true, "连接超时"}, Case{"offer", false, "Connection refused"},
                 Case{"offer", false, "等待数据超时"}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.reason);
    // `c` is captured by copy because the peer's state can outlive this turn of the loop.
    FakePeer refuses(net, [c](std::shared_ptr<WireIO> io) -> asio::awaitable<void> {
      co_await io->receiveFrame(5);
      if (!c.atHello) {
        auto ok = ControlMessage::helloOk(Hello{"fake-id", "fake", 1, 0, "Linux", "1.0.0", std::nullopt, true});
        co_await io->sendJSON(ok);
        co_await io->receiveFrame(5);
      }
      auto no = ControlMessage::reject({"", c.reason});
      co_await io->sendJSON(no);
    });
    resetSender(TransferConfig{});
    send({write("refused.txt", 100, 7)}, at(refuses.port()));
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }, 20));
    // Had the words been matched, the row would be waitingPeer and the entry would still be queued
    // for a retry.
    EXPECT_EQ(sentRow()->state, TransferState::failed) << sentRow()->detail;
    EXPECT_NE(sentRow()->detail.find(c.reason), std::string::npos) << sentRow()->detail;
    EXPECT_TRUE(sender.center->sendQueue().empty());
  }
}

// Runs the classifier directly on exceptions, without sockets.
TEST(SendReachabilityTest, DecidesByCodeNeverByText) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool unreachable;
  };
  // Takes the exception by its own type, so the pointer holds exactly that type and nothing is
  // sliced to a base class.
  auto of = [](auto e) { return std::make_exception_ptr(e); };
  // Several rows are pairs that differ in code but not in meaning of text: a connectTimeout code
  // is unreachable, while peerRejected carrying the words for a connect time-out is not. System
  // errors appear in the generic, system and Asio categories, since the same kind of fault can
  // arrive in each. The null row matters because rethrowing a null exception_ptr is undefined.
  std::vector<Case> cases = {
      {"connect timeout", of(AppError(Errc::connectTimeout)), true},
      {"peer went silent", of(AppError(Errc::readTimeout)), true},
      {"closed by the peer", of(AppError(Errc::disconnected)), true},
      {"receiver lacks chunks", of(RetryLater("对方没有收全")), true},
      {"wire time-out", of(WireError::timeout()), true},
      {"wire disconnect", of(WireError::disconnected()), true},
      {"refused", of(std::system_error(ECONNREFUSED, std::generic_category())), true},
      {"no route", of(std::system_error(EHOSTUNREACH, std::system_category())), true},
      {"refused, as Asio says it", of(asio::system_error(asio::error::connection_refused)), true},
      {"reset, as Asio says it", of(asio::system_error(asio::error::connection_reset)), true},
      {"end of stream", of(asio::system_error(asio::error::eof)), false},
      {"a peer's words", of(AppError(Errc::peerRejected, "连接超时")), false},
      {"plain words", of(AppError("Connection reset by peer")), false},
      {"cancelled by the peer", of(PeerCancelled("对方取消了接收")), false},
      {"cancelled here", of(AppError(Errc::connectCancelled)), false},
      {"damaged chunks", of(AppError(Errc::checksumFailed, "分块多次校验失败：a")), false},
      {"old version", of(AppError(Errc::notTessora, "对方还是旧版Tessora")), false},
      {"bad magic", of(WireError::badMagic()), false},
      {"missing file", of(std::system_error(ENOENT, std::generic_category())), false},
      {"no error", nullptr, false},
  };
  for (auto& c : cases) EXPECT_EQ(SendReachability::isUnreachable(c.error), c.unreachable) << c.what;
}

}  // namespace
}  // namespace tessora
