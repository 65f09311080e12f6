/*
 * Checks WireIO, which carries frames as sealed records over a socket. Pair joins two WireIO ends
 * after a real handshake, while RawPeer sets one WireIO against a bare socket, so that a test can
 * send exact bytes, whole or cut short. Reads run as coroutines on the Loopback's threads, and the
 * test thread either blocks for the result or keeps a future and writes meanwhile. Both fixtures
 * stop those threads before their WireIO objects are destroyed. The budget tests also attach an
 * account that is charged for the bytes received.
 */
#include "net/wire_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/checksum.h"
#include "core/errors.h"
#include "net_test_util.h"

namespace tessora {
namespace {

using testing::errorText;
using testing::Loopback;

// lo is declared first and so destroyed last, after the sockets that belong to its context.
struct Pair {
  Loopback lo;
  std::unique_ptr<WireIO> server, client;

  Pair() {
    auto [a, c] = lo.pair();
    // The two handshakes have to overlap, as each waits for the other's hello. Run to the end one
    // after the other, the first would never get its answer.
    auto s = lo.spawn(SecurePipe::handshake(a, true));
    auto k = lo.run(SecurePipe::handshake(c, false));
    // s.get() is evaluated before the constructor takes the socket, so the handshake is finished
    // with it by the time it moves.
    server = std::make_unique<WireIO>(std::move(a), s.get());
    client = std::make_unique<WireIO>(std::move(c), std::move(k));
  }
  ~Pair() { lo.stop(); }
};

TEST(WireIO, ExchangesFramesInBothDirections) {
  Pair p;
  auto hello = ControlMessage::hello({"abc", "测试机", 41789, 41788, "Linux", "1.0.0", std::nullopt});
  p.lo.run(p.client->sendJSON(hello));
  auto f = p.lo.run(p.server->receiveFrame(5));
  EXPECT_EQ(f.kind, FrameKind::json);
  EXPECT_EQ(ControlMessage::decodeJSON(f.payload), hello);

  Bytes data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
  auto digest = Checksum::sha256(data);
  std::array<uint8_t, ChunkPacket::headerSize> head;
  ChunkPacket::writeHeader(1, 2, digest, head.data());
  // head and data are passed separately but arrive as one payload, which decode splits again.
  p.lo.run(p.server->sendFrame(FrameKind::chunk, head, data));
  p.lo.run(p.server->sendFrame(FrameKind::ping));
  auto chunk = p.lo.run(p.client->receiveFrame(5));
  ASSERT_EQ(chunk.kind, FrameKind::chunk);
  auto view = ChunkPacketView::decode(chunk.payload);
  EXPECT_EQ(view.chunkIndex, 2u);
  EXPECT_TRUE(view.hashOk());
  EXPECT_TRUE(std::equal(view.data.begin(), view.data.end(), data.begin(), data.end()));
  auto ping = p.lo.run(p.client->receiveFrame(5));
  EXPECT_EQ(ping.kind, FrameKind::ping);
  EXPECT_TRUE(ping.payload.empty());
}

TEST(WireIO, ConcurrentSendersKeepRecordsWholeAndInCounterOrder) {
  Pair p;
  constexpr int perSender = 40;
  auto sender = [&](uint8_t tag) -> asio::awaitable<void> {
    for (int i = 0; i < perSender; ++i) {
      // Every frame tells where it belongs: byte 0 holds its number i, the other bytes hold the
      // sender's tag, and the size is 200 KiB + i. The payload lives in the coroutine's frame, so
      // it stays valid while the send is suspended.
      Bytes payload(200 * 1024 + i, tag);
      payload[0] = uint8_t(i);
      co_await p.client->sendFrame(FrameKind::chunkAck, payload);
    }
  };
  // Both senders share the connection's strand, as the engine's do.
  auto strand = asio::make_strand(p.lo.net().io());
  auto a = asio::co_spawn(strand, sender(1), asio::use_future);
  auto b = asio::co_spawn(strand, sender(2), asio::use_future);
  // The number expected next from each sender, indexed by tag 1 or 2. Frames of the two senders
  // may mix in any way, but each sender's own must arrive in sequence.
  int next[3] = {0, 0, 0};
  for (int n = 0; n < 2 * perSender; ++n) {
    auto f = p.lo.run(p.server->receiveFrame(5));
    uint8_t tag = f.payload[1];
    ASSERT_TRUE(tag == 1 || tag == 2);
    EXPECT_EQ(f.payload[0], next[tag]);
    EXPECT_EQ(f.payload.size(), size_t(200 * 1024 + next[tag]));
    ++next[tag];
  }
  // Waits for both senders and rethrows an error from either.
  a.get();
  b.get();
}

// Writes raw bytes on one end and reads a frame with WireIO on the other.
struct RawPeer {
  Loopback lo;
  tcp::socket raw{lo.net().io()};
  std::unique_ptr<WireIO> io;
  SecureSession writer;

  // There is no handshake here: writer and reader get the same fixed key and both start at counter
  // 1. Records sealed with writer therefore open in io, as long as they are written in the order
  // they were sealed.
  RawPeer() {
    auto [a, c] = lo.pair();
    raw = std::move(c);
    SecureSession reader;
    writer.writeKey.fill(5);
    reader.readKey.fill(5);
    io = std::make_unique<WireIO>(std::move(a), std::move(reader));
  }
  ~RawPeer() { lo.stop(); }
  void write(ByteView b) { asio::write(raw, asio::buffer(b.data(), b.size())); }
  std::string readError(double timeout = 5) {
    return errorText<std::exception>([&] { lo.run(io->receiveFrame(timeout)); });
  }
};

TEST(WireIO, RecordLengthOutsideLimitsFailsBeforeReadingMore) {
  // 0 and 15 are too short for the 16-byte tag, and the other two lie above the upper limit. Only
  // the 4 length bytes are sent and the connection stays open, so a reader that went on to wait
  // for a body would report a timeout instead.
  for (uint32_t L : {0u, 15u, 16777281u, 0xFFFFFFFFu}) {
    RawPeer p;
    Bytes len(4);
    putU32(len.data(), L);
    p.write(len);
    EXPECT_EQ(p.readError(), "加密数据包过大（" + std::to_string(L) + " 字节）");
  }
}

TEST(WireIO, FrameInsideRecordIsCheckedAgainstItsHeader) {
  // Builds a frame whose 10-byte header announces one payload size while another follows, so the
  // two can disagree.
  auto frameWith = [](uint32_t announced, size_t actual) {
    Bytes f(10 + actual, 0xAA);
    WireFrame::writeHeader(FrameKind::json, announced, f.data());
    return f;
  };
  {
    RawPeer p;
    p.write(SecurePipe::seal(frameWith(100, 99), p.writer));
    EXPECT_EQ(p.readError(), "数据头不完整");
  }
  {
    RawPeer p;
    p.write(SecurePipe::seal(frameWith(100, 101), p.writer));
    auto f = p.lo.run(p.io->receiveFrame(5));
    // The header decides: of 101 bytes the announced 100 are the payload, and the extra one is
    // dropped without an error.
    EXPECT_EQ(f.payload, Bytes(100, 0xAA));
  }
  {
    RawPeer p;
    // One byte less than the 10-byte frame header.
    p.write(SecurePipe::seal(Bytes(9, 'T'), p.writer));
    EXPECT_EQ(p.readError(), "数据头不完整");
  }
  {
    RawPeer p;  // an empty plaintext opens, then fails as an incomplete header
    p.write(SecurePipe::seal({}, p.writer));
    EXPECT_EQ(p.readError(), "数据头不完整");
  }
  {
    RawPeer p;
    auto bad = frameWith(0, 0);
    bad[0] = 'X';
    p.write(SecurePipe::seal(bad, p.writer));
    EXPECT_EQ(p.readError(), "协议不匹配，对方可能不是Tessora");
  }
  {
    RawPeer p;  // a record sealed with another key
    // other starts at counter 1, as the reader expects, so the key is the only thing that doesn't
    // match.
    SecureSession other;
    other.writeKey.fill(6);
    p.write(SecurePipe::seal(frameWith(0, 0), other));
    EXPECT_NE(p.readError().find("加密数据校验失败"), std::string::npos);
  }
}

TEST(WireIO, EachReadHasItsOwnDeadlineOnceTheRecordBegan) {
  RawPeer p;
  auto record = SecurePipe::seal(WireFrame{FrameKind::ping, {}}.encode(), p.writer);
  auto pending = p.lo.spawn(p.io->receiveFrame(0.6, FirstByte::unbounded));
  p.write(ByteView(record).first(4));
  // The body follows 400 ms after the length, which is within the 0.6 s deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  p.write(ByteView(record).subspan(4));
  EXPECT_EQ(pending.get().kind, FrameKind::ping);
}

TEST(WireIO, StalledRecordBodyTimesOut) {
  RawPeer p;
  auto record = SecurePipe::seal(WireFrame{FrameKind::ping, {}}.encode(), p.writer);
  // Six bytes are the whole length field and two bytes of the body, so the read stalls inside the
  // body.
  p.write(ByteView(record).first(6));
  EXPECT_EQ(p.readError(0.2), "等待数据超时");
}

TEST(WireIO, SilentConnectionTimesOutBeforeAnyByte) {
  RawPeer p;
  // Without FirstByte::unbounded the deadline also covers the wait for the first byte.
  EXPECT_EQ(p.readError(0.1), "等待数据超时");
}

TEST(WireIO, UnboundedFirstByteWaitsUntilCancelled) {
  RawPeer p;
  auto pending = p.lo.spawn(p.io->receiveFrame(0.05, FirstByte::unbounded));
  // 300 ms is six times the timeout of 0.05 s, so a deadline on the first byte would have ended
  // the read by now.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // cancel is posted to the strand the read runs on, so the two never use the socket at the same
  // moment.
  p.lo.post([&] { p.io->cancel(); });
  EXPECT_THROW(pending.get(), std::exception);
}

// Waits (at most 10 s) for the reader on the other threads to reach a state.
template <class F>
bool eventually(F holds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds succeeds without a sleep.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(WireIO, ARecordTakesRoomAsItsBytesComeNotAsAnnounced) {
  RawPeer p;
  auto budget = std::make_shared<IntakeBudget>(size_t(64) << 20, size_t(64) << 20);
  p.io->chargeTo(IntakeBudget::open(budget, asio::ip::make_address("127.0.0.1"), {}));
  Bytes announce(4);
  putU32(announce.data(), SecurePipe::maxRecordBody);
  auto pending = p.lo.spawn(p.io->receiveFrame(10));
  p.write(announce);
  const size_t sent = 100 * 1024;
  p.write(Bytes(sent, 7));
  // The charge is made on another thread, so it is waited for. The lower bound leaves a frame
  // header's worth of slack below the bytes sent.
  ASSERT_TRUE(eventually([&] { return budget->held() >= sent - WireFrame::headerSize; })) << budget->held();
  // Room for what came (and some), not for the 16 MiB announced.
  EXPECT_LE(budget->held(), 3 * sent);
  p.raw.close();
  EXPECT_THROW(pending.get(), AppError);
  // The WireIO owns the account, so destroying it gives the room back. The threads stop first,
  // because reset() runs here and not on the strand.
  p.lo.stop();
  p.io.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(WireIO, ARecordBeyondItsBudgetEndsTheRead) {
  RawPeer p;
  // One address may hold 1 MiB of the 64 MiB in all, so the address limit is the one that decides
  // here.
  auto budget = std::make_shared<IntakeBudget>(size_t(64) << 20, size_t(1) << 20);
  p.io->chargeTo(IntakeBudget::open(budget, asio::ip::make_address("127.0.0.1"), {}));
  // Each call seals with the writer's next counter, so records have to be written in the order
  // they are made.
  auto record = [&](size_t size) { return SecurePipe::seal(WireFrame{FrameKind::ping, Bytes(size, 1)}.encode(), p.writer); };
  // Smaller records come and go within the budget; each gives its room back.
  for (int i = 0; i < 3; ++i) {
    auto read = p.lo.spawn(p.io->receiveFrame(5));
    p.write(record(600 * 1024));
    EXPECT_EQ(read.get().payload.size(), size_t(600 * 1024));
  }
  auto read = p.lo.spawn(p.io->receiveFrame(5));
  // Written from a thread of its own: the reader stops taking bytes half-way.
  std::thread writer([&, big = record(2 << 20)] {
    try {
      p.write(big);
    } catch (const std::exception&) {
    }
  });
  try {
    read.get();
    ADD_FAILURE() << "a 2 MiB record passed a 1 MiB budget";
  } catch (const AppError& e) {
    EXPECT_EQ(e.errc(), Errc::tooMany);
  }
  EXPECT_LE(budget->held(), size_t(1) << 20);
  // The writer may be blocked on full socket buffers with nobody reading, so cancel comes before
  // join to let its write end.
  p.lo.post([&] { p.io->cancel(); });
  writer.join();
}

TEST(WireIO, ARecycledPayloadCarriesTheNextRecordWithoutNewMemory) {
  Pair p;
  Bytes data(2 * 1024 * 1024 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // The read starts before the send, so that something drains the socket while the 2 MiB pass
  // through.
  auto read = p.lo.spawn(p.server->receiveFrame(5));
  p.lo.run(p.client->sendFrame(FrameKind::chunk, data));
  auto first = read.get();
  ASSERT_EQ(first.payload, data);
  const uint8_t* room = first.payload.data();
  // Moving the vector keeps its storage, so room still points at the buffer that recycle receives.
  p.server->recycle(std::move(first.payload));
  // The second record has the same size but other contents, so bytes left over from the first
  // can't pass for it.
  std::reverse(data.begin(), data.end());
  read = p.lo.spawn(p.server->receiveFrame(5));
  p.lo.run(p.client->sendFrame(FrameKind::chunk, data));
  auto second = read.get();
  EXPECT_EQ(second.payload, data);
  EXPECT_EQ(second.payload.data(), room);
}

TEST(WireIO, PeerClosingMidStreamIsDisconnected) {
  RawPeer p;
  // The length announces 40 bytes of body, and only 2 follow before the peer closes.
  p.write(Bytes{0, 0, 0, 40, 1, 2});
  p.raw.close();
  EXPECT_EQ(p.readError(), "连接已断开");
}

}  // namespace
}  // namespace tessora
