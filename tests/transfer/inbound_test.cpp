#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include <asio/write.hpp>

#include "core/errors.h"
#include "coro_run.h"
#include "engine_fixture.h"
#include "net/record_reader.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "persist/atomic_file.h"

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
  void sendRaw(const Bytes& b) { run(sendData(io_ ? io_->socket() : *socket_, b)); }
  WireFrame read(double timeout = 5) { return run(io_->receiveFrame(timeout)); }
  // True when the receiver closed the connection (not when it stayed silent).
  bool closedByPeer(double timeout = 5) {
    try {
      read(timeout);
      return false;
    } catch (const AppError& e) {
      return e.message() != "等待数据超时";
    } catch (const std::exception&) {
      return true;
    }
  }
  ControlMessage readMessage() {
    auto frame = read();
    EXPECT_EQ(frame.kind, FrameKind::json);
    return ControlMessage::decodeJSON(frame.payload);
  }
  // hello and helloOk.
  void greet(const Hello& h) {
    connect();
    handshake();
    sendMessage(ControlMessage::hello(h));
    read();
  }
  void ping() { run(io_->sendFrame(FrameKind::ping)); }
  // A whole record as it would go on the wire, for a test to send in pieces.
  Bytes seal(FrameKind kind, Bytes payload) { return SecurePipe::seal(WireFrame{kind, std::move(payload)}.encode(), io_->session()); }
  void sendChunk(uint32_t file, uint32_t chunk, Bytes data) {
    auto payload = ChunkPacket(file, chunk, std::move(data)).encode();
    run(io_->sendFrame(FrameKind::chunk, payload));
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

// Bytes of a part file that are on disk (reserved or written), not its length.
uint64_t allocated(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

Hello hello(const std::string& pin = "", const std::string& id = "raw-id") {
  return Hello{id, "raw", 1, 0, "Linux", "1.0.0", pin.empty() ? std::nullopt : std::optional<std::string>(pin)};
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
  // Waits from a pumped client's thread for the receiver to reach a state.
  static bool waitFor(const std::function<bool()>& holds, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  size_t strangersHold() const { return receiver.center->intake().held(); }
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
    // Its time runs from the moment it is taken in, before the handshake.
    auto start = std::chrono::steady_clock::now();
    silent.connect();
    silent.handshake();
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

TEST_F(InboundTest, FinishSucceedsOnlyForTheConnectionsOwnCompleteSession) {
  pump([&] {
    RawClient owner(net, port);
    owner.greet(hello());
    owner.sendMessage(ControlMessage::offer({"s-1", "tok", {{0, "one.txt", 5, 0}}}));
    ASSERT_TRUE(owner.readMessage().as<OfferReply>().accepted);

    // The same send offered again while it is live elsewhere: that session
    // is left alone and this connection gets no answer.
    RawClient again(net, port);
    again.greet(hello());
    again.sendMessage(ControlMessage::offer({"s-1", "tok2", {{0, "one.txt", 5, 0}}}));
    EXPECT_TRUE(again.closedByPeer());

    // A finish for a session this connection does not hold, or for none, is refused.
    for (const char* id : {"s-1", "no-such-session"}) {
      RawClient stranger(net, port);
      stranger.greet(hello());
      stranger.sendMessage(ControlMessage::finish({id}));
      auto answer = stranger.readMessage();
      ASSERT_EQ(answer.type(), ControlMessage::Type::reject) << id;
      EXPECT_EQ(answer.as<Reject>().sessionId, id);
    }

    // The owner's finish before the chunk arrived: not a success, the files stay.
    RawClient data(net, port);
    data.connect();
    data.handshake();
    data.sendMessage(ControlMessage::join({"s-1", "tok", 0}));
    data.sendChunk(0, 0, bytesOf("hell"));  // one byte short: refused, connection closed
    EXPECT_TRUE(data.closedByPeer());
    owner.sendMessage(ControlMessage::finish({"s-1"}));
    auto answer = owner.readMessage();
    ASSERT_EQ(answer.type(), ControlMessage::Type::reject);
    EXPECT_NE(answer.as<Reject>().reason.find("没有收全"), std::string::npos);
  });
  EXPECT_FALSE(fs::exists(inbox() / "one.txt"));
  // Its one chunk never came whole, so its part file was never made.
  EXPECT_FALSE(fs::exists(inbox() / "one.txt.tessorapart"));

  // Offered again and completed: confirmed with finish, saved once; offered
  // once more after that (the sender never heard the answer): answered as
  // complete, nothing saved twice.
  for (int round = 0; round < 2; ++round) {
    pump([&] {
      RawClient owner(net, port);
      owner.greet(hello());
      owner.sendMessage(ControlMessage::offer({"s-1", "tok3", {{0, "one.txt", 5, 0}}}));
      auto reply = owner.readMessage().as<OfferReply>();
      ASSERT_TRUE(reply.accepted);
      if (round == 0) {
        RawClient data(net, port);
        data.connect();
        data.handshake();
        data.sendMessage(ControlMessage::join({"s-1", "tok3", 0}));
        data.sendChunk(0, 0, bytesOf("hello"));
        EXPECT_TRUE(ChunkAck::decode(data.read().payload).ok);
      } else {
        EXPECT_EQ(reply.resumeBits, std::vector<std::string>{"AQ=="});
        EXPECT_EQ(reply.saveNames, std::vector<std::string>{"one.txt"});
      }
      owner.sendMessage(ControlMessage::finish({"s-1"}));
      auto answer = owner.readMessage();
      ASSERT_EQ(answer.type(), ControlMessage::Type::finish) << round;
      EXPECT_EQ(answer.as<Finish>().sessionId, "s-1");
    });
  }
  EXPECT_EQ(contents(inbox() / "one.txt"), "hello");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(inbox())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(InboundTest, OnlyACallerThatPassedThePinBecomesAKnownDevice) {
  receiver.settings->setPin("2468");
  std::vector<std::string> recorded;
  receiver.told->discovered = [&](const PeerDevice& p) { recorded.push_back(p.id); };
  struct Case {
    std::string id, pin, reason;
  };
  for (auto c : {Case{"favourite-id", "", "口令不对"}, Case{"favourite-id", "1111", "口令不对"},
                 Case{"manual-127.0.0.1-41789", "2468", "设备标识不对"}, Case{"phone-web", "2468", "设备标识不对"},
                 Case{"favourite-id", "2468", ""}}) {
    pump([&] {
      RawClient c1(net, port);
      c1.connect();
      c1.handshake();
      c1.sendMessage(ControlMessage::hello(hello(c.pin, c.id)));
      auto answer = c1.readMessage();
      if (c.reason.empty()) {
        EXPECT_EQ(answer.type(), ControlMessage::Type::helloOk) << c.id;
      } else {
        ASSERT_EQ(answer.type(), ControlMessage::Type::reject) << c.id << " " << c.pin;
        EXPECT_EQ(answer.as<Reject>().reason, c.reason);
      }
    });
  }
  runUntil([] { return false; }, 0.2);
  EXPECT_EQ(recorded, std::vector<std::string>{"favourite-id"});
}

TEST_F(InboundTest, WhatAStrangerCanMakeTheReceiverHoldIsBounded) {
  TransferConfig config;
  config.connectionsPerAddress = 3;
  config.timeouts.control = 0.4;
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  pump([&] {
    // A first frame far larger than any hello or join is refused unread.
    RawClient big(net, port);
    big.connect();
    big.handshake();
    big.sendRaw(Bytes{0, 0x10, 0, 0});  // announces 1 MiB
    EXPECT_TRUE(big.closedByPeer());

    // Identified connections from one address are capped.
    RawClient a(net, port), b(net, port), c(net, port), d(net, port);
    a.greet(hello());
    b.greet(hello());
    c.greet(hello());
    EXPECT_THROW(d.greet(hello()), std::exception);

    // An idle control connection with no transfer is not held for ever.
    EXPECT_TRUE(a.closedByPeer(5));
  });
  stillServes("bounded.bin");

  // A huge text is shown whole but kept short in the history.
  std::string body(100'000, 'x');
  pump([&] {
    RawClient t(net, port);
    t.greet(hello());
    t.sendMessage(ControlMessage::text({"t", body}));
  });
  ASSERT_TRUE(runUntil([&] { return !receiver.history->items().empty(); }));
  EXPECT_EQ(receiver.center->incomingText()->body, body);
  EXPECT_LE(receiver.history->items()[0].text.size(), TransferCenter::historyTextLimit + 3);
}

TEST_F(InboundTest, ACancelOnThisSideHoldsForLaterOffersOfTheSameSend) {
  FileOffer f{0, "cancelled.bin", 5'000'000, 1.0};
  pump([&] {
    RawClient a(net, port);
    a.greet(hello());
    a.sendMessage(ControlMessage::offer({"s-cancel", "t1", {f}}));
    ASSERT_TRUE(a.readMessage().as<OfferReply>().accepted);
  });  // the sender's connection drops
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receiver.center->hub().size() == 0; }));
  receiver.center->cancel(receivedRow()->id);
  pump([&] {
    RawClient b(net, port);
    b.greet(hello());
    b.sendMessage(ControlMessage::offer({"s-cancel", "t2", {f}}));
    auto answer = b.readMessage();
    ASSERT_EQ(answer.type(), ControlMessage::Type::cancel);
    EXPECT_EQ(answer.as<Cancel>().reason, "接收方取消");
  });
  size_t receives = 0;
  for (auto& r : receiver.center->items()) receives += r.direction == TransferItem::Direction::receive;
  EXPECT_EQ(receives, 1u);
}

TEST_F(InboundTest, AnIdleOfferGivesItsSpaceBackAndStillCompletes) {
  TransferConfig config;
  config.reservationIdle = std::chrono::milliseconds(1500);
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  // Five chunks of 2 MiB, the last one shorter.
  constexpr uint64_t size = 10'000'000, chunk = 2097152;
  Bytes bytes(size);
  uint32_t x = 7;
  for (auto& b : bytes) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  auto piece = [&](uint32_t i) {
    return Bytes(bytes.begin() + i * chunk, bytes.begin() + std::min<uint64_t>(size, (i + 1) * chunk));
  };
  auto sendChunks = [&](RawClient& data, const std::vector<uint32_t>& which) {
    for (auto i : which) {
      data.sendChunk(0, i, piece(i));
      EXPECT_TRUE(ChunkAck::decode(data.read().payload).ok) << i;
    }
  };
  struct Case {
    const char* what;
    bool senderStays;  // silent, holding its connections; else gone
    std::vector<uint32_t> before, after;
  };
  int n = 0;
  for (const auto& c : {Case{"nothing came, sender gone", false, {}, {0, 1, 2, 3, 4}},
                        Case{"nothing came, sender holds on", true, {}, {0, 1, 2, 3, 4}},
                        Case{"two chunks came, sender gone", false, {0, 2}, {1, 3, 4}},
                        Case{"two chunks came, sender holds on", true, {0, 2}, {1, 3, 4}}}) {
    SCOPED_TRACE(c.what);
    auto name = "idle-" + std::to_string(++n) + ".bin";
    auto id = makeUUID();
    auto part = inbox() / (name + ".tessorapart"), bits = inbox() / (name + ".tessorabits");
    FileOffer file{0, name, size, 1.0};
    ChunkBitmap expected(5);
    for (auto i : c.before) expected.insert(i);
    RawClient control(net, port), data(net, port);
    pump([&] {
      control.greet(hello());
      control.sendMessage(ControlMessage::offer({id, "tok", {file}}));
      ASSERT_TRUE(control.readMessage().as<OfferReply>().accepted);
      data.connect();
      data.handshake();
      data.sendMessage(ControlMessage::join({id, "tok", 0}));
      sendChunks(data, c.before);
      if (!c.senderStays) {
        data.close();
        control.close();
      }
    });
    // Reserved whole on acceptance (the main loop, which starts the
    // releases, stands still while this is looked at).
    EXPECT_GE(allocated(part), size);
    ASSERT_TRUE(runUntil([&] { return c.before.empty() ? !fs::exists(part) : allocated(part) < size / 2; }));
    if (c.before.empty()) {
      EXPECT_FALSE(fs::exists(bits));
    } else {
      // Still resumable: full length, the chunks that came, and a bitmap saying so.
      EXPECT_EQ(fs::file_size(part), size);
      EXPECT_GE(allocated(part), 2 * chunk);
      EXPECT_LE(allocated(part), 2 * chunk + 64 * 1024);
      auto stored = readWholeFile(bits);
      ASSERT_TRUE(stored);
      EXPECT_EQ(ChunkBitmap(5, bytesOf(*stored)), expected);
    }
    // The rest comes after all: over the connections held, or as a resume of the same send.
    pump([&] {
      if (c.senderStays) {
        sendChunks(data, c.after);
        control.sendMessage(ControlMessage::finish({id}));
      } else {
        RawClient again(net, port), more(net, port);
        again.greet(hello());
        again.sendMessage(ControlMessage::offer({id, "tok2", {file}}));
        auto reply = again.readMessage().as<OfferReply>();
        ASSERT_TRUE(reply.accepted);
        EXPECT_EQ(reply.resumeBits, std::vector<std::string>{expected.base64()});
        // Accepted again, so reserved whole again: the holes as well.
        EXPECT_GE(allocated(part), size);
        more.connect();
        more.handshake();
        more.sendMessage(ControlMessage::join({id, "tok2", 0}));
        sendChunks(more, c.after);
        again.sendMessage(ControlMessage::finish({id}));
        EXPECT_EQ(again.readMessage().type(), ControlMessage::Type::finish);
        return;
      }
      EXPECT_EQ(control.readMessage().type(), ControlMessage::Type::finish);
    });
    EXPECT_TRUE(contents(inbox() / name) == std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(bits));
  }
}

TEST_F(InboundTest, PingsDoNotKeepAnIdleControlConnectionOpen) {
  TransferConfig config;
  config.timeouts.control = 0.5;
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  pump([&] {
    RawClient chatty(net, port);
    chatty.greet(hello());
    bool closed = false;
    // 50 pings stand for "for ever"; the idle bound is half a second.
    for (int i = 0; i < 50 && !closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      try {
        chatty.sendRaw(Bytes{});
        chatty.ping();
        closed = chatty.read(2).kind != FrameKind::pong;
      } catch (const std::exception&) {
        closed = true;
      }
    }
    EXPECT_TRUE(closed);
  });
}

TEST_F(InboundTest, OverTheStrangersBudgetTheNewestConnectionIsClosed) {
  TransferConfig config;
  config.intakeInAll = 300 * 1024;
  config.intakePerAddress = 300 * 1024;
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
  pump([&] {
    // A caller that said hello, part-way through a 200 KiB record.
    RawClient older(net, port);
    older.greet(hello());
    auto big = older.seal(FrameKind::ping, Bytes(200 * 1024, 1));
    const size_t part = 4 + WireFrame::headerSize + 60 * 1024;
    older.sendRaw(Bytes(big.begin(), big.begin() + part));
    ASSERT_TRUE(waitFor([&] { return strangersHold() == RecordReader::firstPiece; })) << strangersHold();

    // Two strangers after it, each half-way through a 60 KiB first message.
    auto greeting = ControlMessage::hello(hello()).encodeJSON();
    greeting.resize(60 * 1024, ' ');
    const size_t room = greeting.size() + SecurePipe::tagSize;
    RawClient middle(net, port), newest(net, port);
    Bytes rest[2];
    int n = 0;
    for (RawClient* c : {&middle, &newest}) {
      c->connect();
      c->handshake();
      auto record = c->seal(FrameKind::json, greeting);
      c->sendRaw(Bytes(record.begin(), record.begin() + 30 * 1024));
      rest[n] = Bytes(record.begin() + 30 * 1024, record.end());
      ++n;
      ASSERT_TRUE(waitFor([&] { return strangersHold() == RecordReader::firstPiece + n * room; })) << strangersHold();
    }

    // The older caller's record outgrows the budget: the newest makes room.
    older.sendRaw(Bytes(big.begin() + part, big.end()));
    EXPECT_EQ(older.read().kind, FrameKind::pong);
    EXPECT_TRUE(newest.closedByPeer());
    middle.sendRaw(rest[0]);
    EXPECT_EQ(middle.readMessage().type(), ControlMessage::Type::helloOk);
  });
  stillServes("budget.bin");
}

TEST_F(InboundTest, ARecordAnnouncedLargeButTrickledHoldsOnlyWhatCame) {
  pump([&] {
    RawClient slow(net, port);
    slow.greet(hello());
    Bytes announce(4);
    putU32(announce.data(), SecurePipe::maxRecordBody);
    slow.sendRaw(announce);
    const size_t sent = 100 * 1024;
    slow.sendRaw(Bytes(sent, 3));
    ASSERT_TRUE(waitFor([&] { return strangersHold() >= sent - WireFrame::headerSize; })) << strangersHold();
    EXPECT_LE(strangersHold(), 3 * sent);
    slow.close();
    EXPECT_TRUE(waitFor([&] { return strangersHold() == 0; })) << strangersHold();
  });
}

TEST_F(InboundTest, AJoinBeyondTheSessionsConnectionCountClosesTheOldest) {
  struct Case {
    uint64_t size;
    int connections;  // what the sender of such a file opens
  };
  for (auto c : {Case{10, 1}, Case{20'000'000, 2}}) {
    SCOPED_TRACE(c.size);
    pump([&] {
      RawClient control(net, port);
      control.greet(hello());
      auto id = "joins-" + std::to_string(c.size);
      control.sendMessage(ControlMessage::offer({id, "tok", {{0, id + ".bin", c.size, 0}}}));
      ASSERT_TRUE(control.readMessage().as<OfferReply>().accepted);
      std::vector<std::unique_ptr<RawClient>> data;
      for (int i = 0; i <= c.connections; ++i) {
        auto d = std::make_unique<RawClient>(net, port);
        d->connect();
        d->handshake();
        d->sendMessage(ControlMessage::join({id, "tok", i}));
        // Answered only once the join has its place.
        d->ping();
        EXPECT_EQ(d->read().kind, FrameKind::pong) << i;
        data.push_back(std::move(d));
      }
      EXPECT_TRUE(data[0]->closedByPeer());
      for (size_t i = 1; i < data.size(); ++i) {
        data[i]->ping();
        EXPECT_EQ(data[i]->read().kind, FrameKind::pong) << i;
      }
    });
  }
}

}  // namespace
}  // namespace tessora
