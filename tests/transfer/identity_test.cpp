// Devices are their keys: a pinned favourite cannot be posed as, by a
// stranger with its id and another key, one without keys, or a man in the
// middle, and a sender never offers files to whoever answers for a pinned id
// with another key.
#include <gtest/gtest.h>

#include <future>

#include "engine_fixture.h"
#include "net/wire_io.h"

namespace tessora::testing {
namespace {

// A man in the middle: takes the sender's connection, runs the handshake
// with it itself, connects to the receiver and handshakes there too, then
// carries every frame across re-encrypted. With `strip` it removes the
// device proofs from the hellos, as one who cannot forge them would.
class Middle {
 public:
  Middle(NetContext& net, uint16_t target, bool strip)
      : net_(net), acceptor_(NetFactory::listen(net.strand(), 0)), target_(target), strip_(strip) {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  }
  ~Middle() {
    // On its own strand, where its accept waits.
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      asio::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(net_.strand(), asio::use_awaitable);
      asio::co_spawn(s.get_executor(), serve(std::move(s), target_, strip_), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket fromSender, uint16_t target, bool strip) {
    try {
      auto inner = co_await SecurePipe::handshake(fromSender, true);
      auto a = std::make_shared<WireIO>(std::move(fromSender), std::move(inner));
      auto toReceiver = co_await NetFactory::connect("127.0.0.1", target, NetFactory::tcp(false));
      auto outer = co_await SecurePipe::handshake(toReceiver, false);
      auto b = std::make_shared<WireIO>(std::move(toReceiver), std::move(outer));
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, pump(b, a, strip), asio::detached);
      co_await pump(a, b, strip);
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<WireIO> from, std::shared_ptr<WireIO> to, bool strip) {
    try {
      for (;;) {
        auto frame = co_await from->receiveFrame(600, FirstByte::unbounded);
        if (frame.kind == FrameKind::json && strip) {
          auto m = ControlMessage::decodeJSON(frame.payload);
          if (auto h = m.get<Hello>()) {
            Hello bare = *h;
            bare.publicKey.reset();
            bare.signature.reset();
            auto again = m.type() == ControlMessage::Type::hello ? ControlMessage::hello(bare)
                                                                  : ControlMessage::helloOk(bare);
            frame.payload = again.encodeJSON();
          }
        }
        co_await to->sendFrame(frame.kind, frame.payload);
      }
    } catch (const std::exception&) {
    }
    from->cancel();
    to->cancel();
  }

  NetContext& net_;
  tcp::acceptor acceptor_;
  uint16_t target_;
  bool strip_;
};

class IdentityTest : public EngineTest {
 protected:
  // Someone else's computer announcing the sender's id and name.
  Side impostor(const std::string& name) {
    auto s = makeSide(name, {});
    s.center.reset();
    s.identity = std::make_shared<LocalIdentity>(*s.settings, DeviceIdentity{"sender-id", "发送机"});
    TransferConfig config;
    config.queueFile = home.data() / (name + "-queue.json");
    config.deliveredFile = home.data() / (name + "-delivered.json");
    s.center = TransferCenter::create(loop, net, *s.settings, config, s.links());
    return s;
  }
  const TransferItem* rowOf(Side& s) { return s.center->items().empty() ? nullptr : &s.center->items().front(); }
  PeerDevice via(uint16_t p) {
    auto to = peer();
    to.port = p;
    return to;
  }
  // The receiver puts the offer to its user (never takes it by itself) and
  // warns that the identity changed; the user refuses.
  void expectAskedWithWarningThenRefuse(Side& from) {
    ASSERT_TRUE(runUntil([&] { return receiver.center->incoming().has_value(); }));
    auto offer = *receiver.center->incoming();
    EXPECT_TRUE(offer.identityChanged);
    EXPECT_NE(offer.trust.find(PeerTrust::changedText), std::string::npos) << offer.trust;
    EXPECT_NE(offer.trust.find(DeviceKey::fingerprint(sender.identity->deviceKey().publicKey())), std::string::npos)
        << offer.trust;
    EXPECT_TRUE(receiver.center->rejectIncoming(offer.id));
    ASSERT_TRUE(runUntil([&] { return rowOf(from) && rowOf(from)->state == TransferState::failed; }));
  }
};

TEST_F(IdentityTest, APinnedFavouriteCannotBePosedAsByAnotherKeyNoKeyOrAManInTheMiddle) {
  receiver.settings->setReceiveMode(ReceiveMode::fav);
  receiver.settings->setFavorites({FavoritePeer{"sender-id", "发送机", "127.0.0.1", 0}});
  auto real = write("real.txt", 100, 1);
  auto fake = write("fake.txt", 100, 2);

  // First contact: the favourite is taken without asking, and pinned.
  send({real});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::completed; }));
  auto pinned = receiver.known->find("sender-id");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->key, sender.identity->deviceKey().publicKey());
  ASSERT_EQ(receiver.settings->favorites().size(), 1u);
  EXPECT_EQ(receiver.settings->favorites()[0].publicKey, DeviceKey::encodePublic(pinned->key));
  fs::remove(inbox() / "real.txt");

  // Same id and name, another key.
  auto other = impostor("impostor");
  other.center->send(peer(), {fake});
  expectAskedWithWarningThenRefuse(other);

  // Same id and name, no key (a man in the middle who strips the proof).
  auto bare = impostor("bare");
  Middle stripping(net, port, true);
  bare.center->send(via(stripping.port()), {fake});
  expectAskedWithWarningThenRefuse(bare);

  // The real sender through a man in the middle who keeps the proof: it
  // cannot hold on a connection it did not make.
  resetSender({});
  Middle relaying(net, port, false);
  send({real}, via(relaying.port()));
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_NE(sentRow()->state, TransferState::completed);
  EXPECT_NE(sentRow()->detail.find("身份校验失败"), std::string::npos) << sentRow()->detail;
  EXPECT_FALSE(receiver.center->incoming());
  EXPECT_FALSE(fs::exists(inbox() / "real.txt"));
  EXPECT_FALSE(fs::exists(inbox() / "fake.txt"));

  // The favourite itself is still taken as before.
  resetSender({});
  send({real});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::completed; }));
  EXPECT_TRUE(fs::exists(inbox() / "real.txt"));
  EXPECT_EQ(receiver.known->find("sender-id")->key, sender.identity->deviceKey().publicKey());
}

// The sender's side of the same: whoever answers for a pinned id with
// another key (or none) is offered nothing, and the send waits for the
// real device.
TEST_F(IdentityTest, ASendToAPinnedDeviceAnsweredByAnotherIdentityIsKeptAndNothingIsOffered) {
  auto receiverId = receiver.identity->deviceId();
  sender.known->judge(receiverId, DeviceKey::generate().publicKey(), "127.0.0.1", port);
  auto to = peer();
  to.id = receiverId;
  send({write("secret.txt", 100, 3)}, to);
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
  EXPECT_EQ(sender.center->sendQueue().size(), 1u);
  EXPECT_FALSE(receiver.center->incoming());
  EXPECT_TRUE(!fs::exists(inbox()) || fs::is_empty(inbox()));

  // Through a man in the middle who strips the proofs: the same.
  sender.known->forget(receiverId);
  resetSender({});
  send({write("first.txt", 100, 4)}, to);
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::completed; }));
  EXPECT_EQ(sender.known->find(receiverId)->key, receiver.identity->deviceKey().publicKey());
  resetSender({});
  Middle stripping(net, port, true);
  to.port = stripping.port();
  send({write("second.txt", 100, 5)}, to);
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
  EXPECT_FALSE(fs::exists(inbox() / "second.txt"));
}

// Part files belong to the key that began them: a claim on the id with the
// very same file (name, size, time) does not write into them, and the
// device itself still resumes.
TEST_F(IdentityTest, AClaimOnAPinnedIdNeverWritesIntoTheDevicesPartFile) {
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  // Two chunks of 2 MiB; an earlier attempt of the real sender left the first.
  auto src = write("done.bin", 4 * 1024 * 1024, 8);
  auto forged = write("x/done.bin", 4 * 1024 * 1024, 9);
  fs::last_write_time(forged, fs::last_write_time(src));
  fs::create_directories(inbox());
  auto part = inbox() / "done.bin.tessorapart";
  fs::copy_file(src, part);
  markPartOrigin(part, senderPrincipal(), offerOf(src));
  std::ofstream(inbox() / "done.bin.tessorabits", std::ios::binary) << char(1);
  receiver.known->judge("sender-id", sender.identity->deviceKey().publicKey(), "127.0.0.1", 0);
  auto before = contents(part);

  auto other = impostor("impostor");
  other.center->send(peer(), {forged});
  ASSERT_TRUE(runUntil([&] { return rowOf(other) && rowOf(other)->state == TransferState::completed; }));
  ASSERT_TRUE(receivedRow());
  EXPECT_FALSE(receivedRow()->resumed);
  EXPECT_EQ(contents(part), before);
  EXPECT_TRUE(fs::exists(inbox() / "done.bin.tessorabits"));
  EXPECT_EQ(contents(inbox() / "done (1).bin"), contents(forged));

  // The device itself picks up where it stopped: only the missing chunk goes.
  ChunkCounter counter;
  TransferConfig config;
  config.chunkFault = counter.hook();
  resetSender(config);
  send({src});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::completed; }));
  EXPECT_EQ(counter.sent->load(), 1);
  EXPECT_EQ(contents(inbox() / "done.bin"), contents(src));
}

}  // namespace
}  // namespace tessora::testing
