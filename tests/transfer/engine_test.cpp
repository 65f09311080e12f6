#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "core/errors.h"
#include "engine_fixture.h"
#include "net/secure_pipe.h"
#include "persist/atomic_file.h"
#include "transfer/file_scanner.h"

namespace tessora {
namespace {

using testing::ChunkCounter;
using testing::EngineTest;
using testing::offerOf;
namespace fs = std::filesystem;

// Counts part files and chunk bitmaps at any depth; 0 after a transfer means that the receiver
// tidied up.
size_t leftovers(const fs::path& folder) {
  size_t n = 0;
  // The iterator would throw on a missing folder, and the receive folder may not exist before the
  // first file is made.
  if (!fs::exists(folder)) return 0;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (name.find(".tessorapart") != std::string::npos || name.find(".tessorabits") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(EngineTest, FolderTreeArrivesIntactAndIsRecorded) {
  write("相册/夕阳.JPG", 5'000'000, 1);
  write("相册/trip/empty.txt", 0, 2);
  write("相册/trip/small.bin", 1234, 3);
  write("相册/big.bin", 9'000'000, 4);  // two data connections
  send({home.root() / "src" / "相册"});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  ASSERT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  EXPECT_EQ(sentRow()->detail, "已送达");
  EXPECT_EQ(sentRow()->title, "4 个文件");
  // The sender's row can be completed before the receiver's is, so the receiver gets a wait of its
  // own before its files are compared.
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(receivedRow()->detail, "已保存到接收文件夹");
  EXPECT_EQ(receivedRow()->done, receivedRow()->total);
  for (auto rel : {"相册/夕阳.JPG", "相册/trip/empty.txt", "相册/trip/small.bin", "相册/big.bin"})
    EXPECT_EQ(contents(inbox() / rel), contents(home.root() / "src" / rel)) << rel;
  EXPECT_EQ(leftovers(inbox()), 0u);
  // The history entry is waited for separately, because the row may say completed before the entry
  // is there.
  ASSERT_TRUE(runUntil([&] { return !sender.history->items().empty(); }));
  EXPECT_EQ(sender.history->items()[0].kind, "send");
  // One entry stands for the whole folder, not one for each of its four files.
  ASSERT_EQ(receiver.history->items().size(), 1u);
  EXPECT_EQ(receiver.history->items()[0].kind, "recv");
  EXPECT_EQ(receiver.history->items()[0].peerName, "发送机");
  EXPECT_TRUE(sender.center->sendQueue().empty());
}

// Many small files stream: the offer is answered without making their part
// files, each is made as its chunk comes, and all are saved whole.
TEST_F(EngineTest, SmallFilesGetTheirPartFilesAsTheirChunksCome) {
  // Sizes run from 100 bytes for file 0 to 58,923 for file 59 (100 + 59 × 997), and each file has
  // its own seed, so mixed-up contents would show.
  for (int i = 0; i < 60; ++i) write("many/f" + std::to_string(i) + ".bin", 100 + size_t(i) * 997, uint8_t(i));
  // SIZE_MAX marks "never seen": if the hook never met file 0, the check for 0 below fails instead
  // of passing by default.
  std::atomic<size_t> partsAtFirstChunk{SIZE_MAX};
  TransferConfig config;
  config.chunkFault = [&](uint32_t file, uint32_t, int, Bytes&) {
    // The hook runs before the chunk goes out, so a count of 0 here shows that answering the offer
    // created no part files.
    if (file == 0) partsAtFirstChunk = leftovers(inbox());
  };
  resetSender(config);
  send({home.root() / "src" / "many"});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  ASSERT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  EXPECT_EQ(partsAtFirstChunk.load(), 0u);
  for (int i = 0; i < 60; ++i) {
    auto rel = "many/f" + std::to_string(i) + ".bin";
    EXPECT_EQ(contents(inbox() / rel), contents(home.root() / "src" / rel)) << rel;
  }
  EXPECT_EQ(leftovers(inbox()), 0u);
}

TEST_F(EngineTest, ExistingFilesAreNeverOverwritten) {
  auto src = write("report.pdf", 3000, 5);
  fs::create_directories(inbox());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // send begins.
  std::ofstream(inbox() / "report.pdf") << "the user's own file";
  send({src});
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(contents(inbox() / "report.pdf"), "the user's own file");
  // The number goes before the extension, and the row's title shows the name the file was saved
  // under, not the one offered.
  EXPECT_EQ(contents(inbox() / "report (1).pdf"), contents(src));
  EXPECT_EQ(receivedRow()->title, "report (1).pdf");
}

// The offer a sender makes of one file, as an earlier attempt made it.
TEST_F(EngineTest, ResumeSendsOnlyTheMissingChunks) {
  // 100,000,000 bytes: 24 chunks of 4 MiB. An earlier attempt left chunks 0-7 on disk.
  auto src = write("movie.bin", 100'000'000, 6);
  // The plan gives the bitmap its length: 100,000,000 / 4,194,304 is 23.8, so 24 chunks.
  auto plan = ChunkPlan::plan(100'000'000);
  fs::create_directories(inbox());
  auto part = inbox() / "movie.bin.tessorapart";
  // The part holds the whole source although only eight chunks are marked as held. The final
  // comparison therefore cannot tell what was sent again; the chunk counter does that.
  fs::copy_file(src, part);
  // Ties the part to this sender's key and this very offer. The offer includes the modification
  // time, so src must stay untouched from here until it is sent.
  markPartOrigin(part, senderPrincipal(), offerOf(src));
  ChunkBitmap held(plan.chunkCount());
  for (int i = 0; i < 8; ++i) held.insert(i);
  std::ofstream(inbox() / "movie.bin.tessorabits", std::ios::binary)
      .write(reinterpret_cast<const char*>(held.bytes().data()), std::streamsize(held.bytes().size()));
  ChunkCounter counter;
  TransferConfig config;
  config.chunkFault = counter.hook();
  resetSender(config);
  std::vector<std::string> receiverDetails;
  receiver.center->itemChanged.connect([&](const TransferItem& r) { receiverDetails.push_back(r.detail); });
  std::vector<std::string> senderDetails;
  // Connected after resetSender, because a connection belongs to the centre it was made on and
  // would be lost with the old one.
  sender.center->itemChanged.connect([&](const TransferItem& r) { senderDetails.push_back(r.detail); });
  send({src});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }, 60));
  ASSERT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  // 24 chunks less the 8 already held.
  EXPECT_EQ(counter.sent->load(), 16);
  ASSERT_FALSE(receiverDetails.empty());
  // The receiver must say so in its very first row change; the sender's wording only has to turn
  // up at some point, hence the search.
  EXPECT_EQ(receiverDetails.front(), "接着上次继续收");
  EXPECT_NE(std::find(senderDetails.begin(), senderDetails.end(), "断点续传中"), senderDetails.end());
  ASSERT_TRUE(runUntil([&] { return receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(contents(inbox() / "movie.bin"), contents(src));
}

TEST_F(EngineTest, NothingMissingOpensNoDataConnection) {
  auto src = write("done.bin", 3'000'000, 7);
  fs::create_directories(inbox());
  fs::copy_file(src, inbox() / "done.bin.tessorapart");
  markPartOrigin(inbox() / "done.bin.tessorapart", senderPrincipal(), offerOf(src));
  // 3 is binary 11, one bit for each chunk: 3,000,000 bytes make one full chunk of 2,097,152 and a
  // second of 902,848.
  std::ofstream(inbox() / "done.bin.tessorabits", std::ios::binary) << char(3);  // both 2 MiB chunks
  ChunkCounter counter;
  TransferConfig config;
  config.chunkFault = counter.hook();
  resetSender(config);
  send({src});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::completed);
  // The sender's row has wording of its own for this case, and the receiver still has to turn the
  // finished part into the real file.
  EXPECT_EQ(sentRow()->detail, "已完成（无需重传）");
  EXPECT_EQ(counter.sent->load(), 0);
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(contents(inbox() / "done.bin"), contents(src));
}

TEST_F(EngineTest, DamagedChunksAreRetriedUpToThreeTimes) {
  struct Case {
    int damagedTimes;
    bool delivered;
  };
  // Attempts count from 0. With 3, attempts 0 to 2 are damaged and attempt 3 arrives intact, so
  // the file is delivered; with 4, attempt 3 is damaged too and the send fails.
  for (Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.damagedTimes);
    // Each case has its own file name, so the second cannot meet what the first one left in the
    // receive folder.
    auto src = write("data" + std::to_string(c.damagedTimes) + ".bin", 300'000, 8);
    TransferConfig config;
    config.chunkFault = [n = c.damagedTimes](uint32_t, uint32_t, int attempt, Bytes& data) {
      // Flips a single bit in the middle of the chunk; the length stays the same, so only a check
      // of the contents can notice it.
      if (attempt < n) data[data.size() / 2] ^= 0x40;
    };
    resetSender(config);
    send({src});
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
    if (c.delivered) {
      EXPECT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
      ASSERT_TRUE(runUntil([&] { return receivedRow()->state == TransferState::completed; }));
      EXPECT_EQ(contents(inbox() / src.filename()), contents(src));
    } else {
      EXPECT_EQ(sentRow()->state, TransferState::failed);
      EXPECT_EQ(sentRow()->detail, "分块多次校验失败：" + src.filename().string());
      EXPECT_TRUE(sender.center->sendQueue().empty());  // final, never parked
    }
  }
}

TEST_F(EngineTest, PinAndPolicyRefusals) {
  auto src = write("a.txt", 10, 9);
  struct Case {
    std::string receiverPin, senderPin;
    ReceiveMode mode;
    std::string expected;
  };
  const Case cases[] = {
      {"2468", "", ReceiveMode::autoAccept, "口令不对"},
      {"2468", "1357", ReceiveMode::autoAccept, "口令不对"},
      {"", "", ReceiveMode::off, "用户拒绝"},
      {"2468", "2468", ReceiveMode::off, "用户拒绝"},
  };
  for (const auto& c : cases) {
    receiver.settings->setPin(c.receiverPin);
    receiver.settings->setReceiveMode(c.mode);
    sender.settings->setPin(c.senderPin);
    resetSender({});
    send({src});
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
    EXPECT_EQ(sentRow()->state, TransferState::failed);
    EXPECT_EQ(sentRow()->detail, c.expected);
    EXPECT_EQ(sentRow()->reason, TransferItem::Reason::refusedByPeer);
    EXPECT_TRUE(sender.center->sendQueue().empty());
  }
  // The right pin passes; a pin sent to a computer without one is ignored.
  for (std::string pin : {"2468", ""}) {
    receiver.settings->setPin(pin);
    receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
    sender.settings->setPin("2468");
    resetSender({});
    send({src});
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
    EXPECT_EQ(sentRow()->state, TransferState::completed) << pin;
  }
}

// A second offer never takes the place of the one the user sees: its sender
// hears "busy", keeps the send, and delivers it once the user is free.
TEST_F(EngineTest, AnOfferWaitingForTheUserIsNeverDisplacedAndTheSecondIsDeliveredLaterOnce) {
  // In this mode an offer waits in incoming() until acceptIncoming names its id or it lapses.
  receiver.settings->setReceiveMode(ReceiveMode::ask);
  TransferConfig noThrottle;
  // Without a throttle the flush further down may retry at once instead of waiting out the usual
  // pause.
  noThrottle.retryThrottle = std::chrono::seconds(0);
  // A third side with its own settings, identity and queue file, so its parked send is independent
  // of the first sender's.
  auto second = makeSide("sender2", noThrottle);
  auto a = write("invoice-alice.pdf", 10, 1);
  auto b = write("invoice-alice.pdf.exe", 10, 2);
  send({a});
  ASSERT_TRUE(runUntil([&] { return receiver.center->incoming().has_value(); }));
  // The id is copied, because incoming() will hold another offer later.
  auto asked = receiver.center->incoming()->id;
  second.center->send(peer(), {b});
  const TransferItem* parked = nullptr;
  ASSERT_TRUE(runUntil([&] {
    // Looked up again on each poll, since the row list may have changed while the loop ran.
    parked = second.center->items().empty() ? nullptr : &second.center->items().front();
    return parked && parked->state == TransferState::waitingPeer;
  }));
  EXPECT_EQ(second.center->sendQueue().size(), 1u);
  // Still the first offer, and an answer naming another one lands nowhere.
  ASSERT_TRUE(receiver.center->incoming());
  EXPECT_EQ(receiver.center->incoming()->id, asked);
  EXPECT_EQ(receiver.center->incoming()->files[0].relativePath, "invoice-alice.pdf");
  EXPECT_FALSE(receiver.center->acceptIncoming("some-other-session"));
  EXPECT_TRUE(receiver.center->acceptIncoming(asked));
  ASSERT_TRUE(runUntil([&] { return sentRow()->state == TransferState::completed; }));
  EXPECT_TRUE(fs::exists(inbox() / "invoice-alice.pdf"));
  // Accepting the first offer must not let the second one's file through.
  EXPECT_FALSE(fs::exists(inbox() / "invoice-alice.pdf.exe"));

  // The parked send comes again and is put to the user in its turn.
  second.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return receiver.center->incoming().has_value(); }));
  EXPECT_EQ(receiver.center->incoming()->files[0].relativePath, "invoice-alice.pdf.exe");
  EXPECT_TRUE(receiver.center->acceptIncoming(receiver.center->incoming()->id));
  ASSERT_TRUE(runUntil([&] { return second.center->items().front().state == TransferState::completed; }));
  EXPECT_TRUE(second.center->sendQueue().empty());
  int copies = 0;
  // A match on the start of the name, so a part file left behind under it would count as well and
  // push the total over 1.
  for (auto& e : fs::directory_iterator(inbox())) copies += e.path().filename().string().rfind("invoice-alice.pdf.exe", 0) == 0;
  EXPECT_EQ(copies, 1);
}

// A sender that gives up while its question waits takes the question back,
// long before the two-minute time-out, so it blocks nobody else.
TEST_F(EngineTest, AQuestionWhoseSenderLeftIsWithdrawnAtOnce) {
  receiver.settings->setReceiveMode(ReceiveMode::ask);
  send({write("gone.txt", 10, 1)});
  ASSERT_TRUE(runUntil([&] { return receiver.center->incoming().has_value(); }));
  sender.center->cancel(sentRow()->id);
  // The limit of 10 s is far below the two-minute time-out, so the time-out cannot be what clears
  // the question.
  ASSERT_TRUE(runUntil([&] { return !receiver.center->incoming().has_value(); }, 10));
  EXPECT_FALSE(fs::exists(inbox() / "gone.txt"));
}

TEST_F(EngineTest, UnansweredOfferIsRefusedAfterTheTimeOut) {
  TransferConfig config;
  // Short enough to run out within the test, as nobody answers the question.
  config.offerTimeout = std::chrono::milliseconds(300);
  // Only the centre is replaced. The accept loop hands connections to the current one, and the
  // settings changed next are the ones it already uses.
  resetReceiverCenter(config);
  receiver.settings->setReceiveMode(ReceiveMode::ask);
  send({write("x.txt", 5, 1)});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  // The sender reads the same words as for a refusal by the user.
  EXPECT_EQ(sentRow()->detail, "用户拒绝");
  EXPECT_FALSE(receiver.center->incoming().has_value());
}

TEST_F(EngineTest, OffersTooLargeOrTooManyAreRefusedBeforeAnyFileIsMade) {
  struct Case {
    size_t files;
    uint64_t size;
    std::string expectedPrefix;
  };
  // The first case is refused for its number of files, the second for its size: 2^52 bytes, or 4
  // PiB, in one file.
  const Case cases[] = {
      {20001, 1, "文件太多"},
      {1, uint64_t(1) << 52, "对方磁盘空间不足"},
  };
  for (const auto& c : cases) {
    // The list is made up and handed to beginFileSend directly, past the scanner. The files need
    // not exist, because the refusal comes before they are read.
    std::vector<ScannedFile> scanned;
    for (size_t i = 0; i < c.files; ++i)
      scanned.push_back({home.root() / "nowhere", "f" + std::to_string(i), c.size, 0});
    resetSender({});
    sender.center->beginFileSend(peer(), scanned, Snapshot(*sender.settings));
    ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
    EXPECT_EQ(sentRow()->state, TransferState::failed);
    // Only the start of the message is compared, so it may go on with details.
    EXPECT_EQ(sentRow()->detail.rfind(c.expectedPrefix, 0), 0u) << sentRow()->detail;
    // Both cases contain f0, so its part file would be the first sign of a receiver that started
    // too early.
    EXPECT_FALSE(fs::exists(inbox() / "f0.tessorapart"));
  }
}

TEST_F(EngineTest, CancelStopsTheSendAndTellsTheReceiver) {
  auto src = write("long.bin", 60'000'000, 3);
  // Chunk 0 passes at once and gives the receiver something to keep; the later chunks wait in the
  // hook until this is set.
  std::atomic<bool> go{false};
  TransferConfig config;
  // Hold the chunks back until the cancel is in, so the cancel lands mid-transfer.
  config.chunkFault = [&go](uint32_t, uint32_t c, int, Bytes&) {
    while (c > 0 && !go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  resetSender(config);
  send({src});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::transferring; }));
  sender.center->cancel(sentRow()->id);
  // Set only after the cancel. The hook holds network threads until then, so without it the
  // transfer could not wind down.
  go = true;
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::cancelled; }))
      << (receivedRow() ? receivedRow()->detail : "no row") << " / " << sentRow()->detail;
  EXPECT_EQ(receivedRow()->detail, "发送方取消");
  // Both rows end as cancelled, but only the receiver's detail says which side did it.
  EXPECT_EQ(sentRow()->state, TransferState::cancelled);
  // No history for a cancelled send; the partial receive keeps its files.
  mainIo.run_for(std::chrono::milliseconds(200));
  // That something does not happen cannot be waited for, so the loop ran a little longer to give a
  // late entry the chance to appear.
  EXPECT_TRUE(sender.history->items().empty());
  EXPECT_GT(leftovers(inbox()), 0u);
}

TEST_F(EngineTest, OfflinePeerParksTheSendAndTheQueueDeliversItLater) {
  auto src = write("later.txt", 100, 4);
  auto offline = peer();
  offline.lastSeen = Clock::now() - std::chrono::hours(1);
  send({src}, offline);
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
  EXPECT_EQ(sentRow()->detail, TransferCenter::parkedDetail);
  SendQueueFile file(home.data() / "sender-queue.json");
  ASSERT_EQ(file.load().size(), 1u);
  EXPECT_FALSE(receivedRow());  // no connection was tried

  // The peer comes back: the queue delivers.
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return sentRow()->state == TransferState::completed; }));
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(contents(inbox() / "later.txt"), contents(src));
  EXPECT_TRUE(file.load().empty());
}

TEST_F(EngineTest, UnreachablePeerIsParkedAndThrottled) {
  auto src = write("retry.txt", 100, 4);
  auto gone = peer();
  // Nobody listens on that port any more; closed on its own strand, where its accept waits.
  std::promise<void> closed;
  asio::post(acceptor->get_executor(), [&] {
    acceptor->close();
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<TransferState> states;
  sender.center->itemChanged.connect([&](const TransferItem& r) { states.push_back(r.state); });
  send({src}, gone);
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::waitingPeer; }));
  ASSERT_EQ(sender.center->sendQueue().size(), 1u);
  // Retried at once, the entry waits out its 20 s.
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  states.clear();
  sender.center->flushPending();
  mainIo.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(sender.center->sendQueue().size(), 1u);
}

TEST_F(EngineTest, RetriedFolderLandsWhereTheFirstAttemptLeftItsParts) {
  write("Album/one.bin", 2'500'000, 1);
  write("Album/sub/two.bin", 100, 2);
  auto offline = peer();
  offline.lastSeen = {};
  send({home.root() / "src" / "Album"}, offline);
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  auto queued = sender.center->sendQueue().at(0);
  auto sorted = queued.relativePaths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Album/one.bin", "Album/sub/two.bin"}));
  // A restart: a new centre reads the queue file back.
  resetSender({});
  sender.center->restoreQueue();
  ASSERT_EQ(sender.center->sendQueue().size(), 1u);
  EXPECT_EQ(sender.center->sendQueue()[0].relativePaths, queued.relativePaths);
  ASSERT_TRUE(sentRow());
  EXPECT_EQ(sentRow()->id, queued.itemId);
  EXPECT_EQ(sentRow()->state, TransferState::waitingPeer);
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return sentRow()->state == TransferState::completed; }));
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_TRUE(fs::exists(inbox() / "Album" / "sub" / "two.bin"));
  EXPECT_TRUE(fs::exists(inbox() / "Album" / "one.bin"));
}

TEST_F(EngineTest, QueueFileLoadingRules) {
  auto path = home.data() / "q.json";
  fs::create_directories(path.parent_path());
  std::string valid = makeUUID();
  // The first entry is good, and its "\/a" is JSON for "/a". The second has an itemId that is not
  // a UUID, and it is dropped without taking the first one with it.
  std::ofstream(path) << R"([{"itemId":")" + valid +
                             R"(","sessionId":"s","peerId":"p","peerName":"n","host":"h","port":1,"paths":["\/a"],"text":"","title":"t","total":5,"fileCount":1},)"
                             R"({"itemId":"abc","sessionId":"s","peerId":"p","peerName":"n","host":"h","port":1,"paths":[],"text":"x","title":"t","total":0,"fileCount":0}])";
  SendQueueFile file(path);
  auto list = file.load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].paths, std::vector<std::string>{"/a"});
  EXPECT_TRUE(list[0].relativePaths.empty());  // an older file without them still loads
  // A file that cannot be parsed loads as an empty list and does not throw.
  std::ofstream(path) << "[{broken";
  EXPECT_TRUE(file.load().empty());
  // Saving replaces the broken file, and a loaded list must equal the saved one field by field.
  file.save(list);
  EXPECT_EQ(file.load(), list);
}

// A process may be killed the moment its user (or the command line watching
// its rows) sees a send begin or be kept: by then the queue file holds it.
TEST_F(EngineTest, ASendIsInTheQueueFileBeforeItsRowShows) {
  auto src = write("kept.bin", 3000, 5);
  auto offline = peer();
  offline.id = "away-id";
  offline.online = false;
  offline.lastSeen = {};
  struct Case {
    const char* what;
    std::function<void()> start;
    TransferState end;
  } cases[] = {
      {"files for a device online", [&] { send({src}); }, TransferState::completed},
      {"files for a device away", [&] { send({src}, offline); }, TransferState::waitingPeer},
      {"a text for a device away", [&] { sender.center->sendText(offline, "晚点看"); }, TransferState::waitingPeer},
  };
  SendQueueFile file(home.data() / "sender-queue.json");
  for (auto& c : cases) {
    std::set<std::string> earlier;
    for (auto& r : sender.center->items()) earlier.insert(r.id);
    std::map<std::string, bool> keptWhenShown;
    auto link = sender.center->itemChanged.connect([&](const TransferItem& r) {
      if (earlier.count(r.id) || keptWhenShown.count(r.id)) return;
      auto list = file.load();
      keptWhenShown[r.id] = std::any_of(list.begin(), list.end(), [&](auto& q) { return q.itemId == r.id; });
    });
    c.start();
    ASSERT_TRUE(runUntil([&] { return !keptWhenShown.empty(); })) << c.what;
    sender.center->itemChanged.disconnect(link);
    ASSERT_EQ(keptWhenShown.size(), 1u) << c.what;
    EXPECT_TRUE(keptWhenShown.begin()->second) << c.what;
    // Nothing of it still runs when the next case starts, or when the test ends.
    auto id = keptWhenShown.begin()->first;
    ASSERT_TRUE(runUntil([&] { return sender.center->item(id) && sender.center->item(id)->state == c.end; }))
        << c.what;
  }
}

TEST_F(EngineTest, TextsAreShownWhateverTheReceiveMode) {
  receiver.settings->setReceiveMode(ReceiveMode::off);
  std::vector<std::string> doneTexts;
  auto told = [&](TransferCenter::TextOutcome outcome, const std::string& e, const std::string&) {
    doneTexts.push_back(outcome == TransferCenter::TextOutcome::delivered ? "ok" : e);
  };
  sender.center->sendText(peer(), "验证码 123456", told);
  sender.center->sendText(peer(), "第二条", told);
  ASSERT_TRUE(runUntil([&] { return receiver.history->items().size() == 2; }));
  EXPECT_TRUE(receiver.center->incomingText().has_value());
  std::set<std::string> bodies{receiver.history->items()[0].text, receiver.history->items()[1].text};
  EXPECT_EQ(bodies, (std::set<std::string>{"验证码 123456", "第二条"}));
  EXPECT_EQ(receiver.history->items()[0].peerName, "发送机");
  EXPECT_TRUE(sender.center->items().empty());  // a direct text has no row
  // The sender's own end of each text (written out, connection closed) and
  // the receiver's keeping it come in either order.
  ASSERT_TRUE(runUntil([&] { return doneTexts.size() >= 2; }));
  EXPECT_EQ(doneTexts, (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(EngineTest, TextFailuresAndParking) {
  receiver.settings->setPin("1111");
  sender.center->sendText(peer(), "no pin");
  // A direct text gets a row only when it fails; a delivered one leaves none.
  ASSERT_TRUE(runUntil([&] { return sentRow() != nullptr; }));
  EXPECT_EQ(sentRow()->state, TransferState::failed);
  EXPECT_EQ(sentRow()->detail, "文字没发出去");
  EXPECT_TRUE(sender.center->sendQueue().empty());

  auto offline = peer();
  // An id of its own keeps these parked texts apart from the receiver the failed one was meant
  // for.
  offline.id = "other";
  offline.lastSeen = {};
  std::string forty;
  // Each of these characters takes three bytes in UTF-8, so a title cut by bytes would end far
  // earlier than one cut after 36 characters.
  for (int i = 0; i < 40; ++i) forty += "字";
  sender.center->sendText(offline, forty);
  std::string expected;
  for (int i = 0; i < 36; ++i) expected += "字";
  // Read without running the loop: a text for a peer that is away is parked within the call
  // itself.
  EXPECT_EQ(sender.center->items()[0].title, expected + "…");
  EXPECT_EQ(sender.center->items()[0].state, TransferState::waitingPeer);
  // Exactly 36 characters fit, so no ellipsis is added; 40 were cut to 36 and got one.
  sender.center->sendText(offline, expected);
  EXPECT_EQ(sender.center->items()[0].title, expected);
  // Cancelling a parked text removes it from the queue.
  sender.center->cancel(sender.center->items()[0].id);
  // Two texts were parked, and cancelling the newer one leaves the other.
  EXPECT_EQ(sender.center->sendQueue().size(), 1u);
}

TEST_F(EngineTest, ATextIsInTheSendersHistoryOnceItArrived) {
  // Refused: not recorded.
  receiver.settings->setPin("1111");
  sender.center->sendText(peer(), "no pin");
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::failed; }));
  EXPECT_TRUE(sender.history->items().empty());
  // Cleared, so that the later texts are accepted.
  receiver.settings->setPin("");

  // Parked for a peer that is away: recorded when the queue delivers it, once.
  auto away = peer();
  away.lastSeen = {};
  away.online = false;
  sender.center->sendText(away, "等你上线");
  ASSERT_EQ(sender.center->sendQueue().size(), 1u);
  // Parking alone records nothing; the entry appears on delivery.
  EXPECT_TRUE(sender.history->items().empty());
  sender.center->flush(peer());
  ASSERT_TRUE(runUntil([&] { return sender.history->items().size() == 1; }));
  // A copy, because the list grows when the next text arrives and the id is compared after that.
  auto first = sender.history->items()[0];
  EXPECT_EQ(first.kind, "send");
  EXPECT_EQ(first.title, "等你上线");
  EXPECT_EQ(first.text, "等你上线");
  EXPECT_EQ(first.peerName, "接收机");
  EXPECT_TRUE(first.path.empty());

  // Sent straight away: recorded once it got there, the parked one not again.
  sender.center->sendText(peer(), "直接到");
  ASSERT_TRUE(runUntil([&] { return receiver.history->items().size() == 2; }));
  ASSERT_TRUE(runUntil([&] { return sender.history->items().size() == 2; }));
  EXPECT_EQ(sender.history->items()[0].text, "直接到");
  // The newest entry comes first, so the parked text has moved to the second place. Its unchanged
  // id and the total of 2 show that it was not recorded again.
  EXPECT_EQ(sender.history->items()[1].id, first.id);
  // The file holds what the list holds.
  EXPECT_EQ(HistoryStore(sender.history->url()).items(), sender.history->items());
}

// Keeps the order of items(), newest first. The pointers go into the centre's own list, so use
// them before the loop runs again.
std::vector<const TransferItem*> rowsOf(TransferCenter& c, TransferItem::Direction d) {
  std::vector<const TransferItem*> out;
  for (auto& r : c.items())
    if (r.direction == d) out.push_back(&r);
  return out;
}

TEST_F(EngineTest, ARunningSendIsNeverStartedASecondTime) {
  // A long send is in the queue file while it runs; the queue's retries come
  // every few milliseconds with no throttle, and a second send to the same
  // peer ends meanwhile.
  auto big = write("big.bin", 20'000'000, 1);
  auto small = write("small.txt", 100, 2);
  TransferConfig config;
  config.retryInterval = std::chrono::milliseconds(20);
  config.retryThrottle = std::chrono::seconds(0);
  std::atomic<bool> smallDone{false};
  config.chunkFault = [&smallDone](uint32_t, uint32_t, int, Bytes&) {
    if (!smallDone) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  resetSender(config);
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->startRetryTimer();
  send({big});
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::transferring; }));
  auto bigRow = sentRow()->id;
  send({small});
  ASSERT_TRUE(runUntil([&] {
    auto rows = rowsOf(*sender.center, TransferItem::Direction::send);
    return rows.size() == 2 && rows[0]->state == TransferState::completed;
  }));
  runUntil([] { return false; }, 0.3);  // several retry ticks while the big send runs
  smallDone = true;
  ASSERT_TRUE(runUntil([&] { return sender.center->item(bigRow)->state == TransferState::completed; }, 60))
      << sender.center->item(bigRow)->detail;
  ASSERT_TRUE(runUntil([&] {
    auto rows = rowsOf(*receiver.center, TransferItem::Direction::receive);
    return std::all_of(rows.begin(), rows.end(), [](auto* r) { return r->state == TransferState::completed; });
  }));
  // One offer each, one copy each, nothing left behind, an empty queue.
  EXPECT_EQ(rowsOf(*receiver.center, TransferItem::Direction::receive).size(), 2u);
  EXPECT_EQ(contents(inbox() / "big.bin"), contents(big));
  EXPECT_EQ(contents(inbox() / "small.txt"), contents(small));
  EXPECT_FALSE(fs::exists(inbox() / "big (1).bin"));
  EXPECT_EQ(leftovers(inbox()), 0u);
  EXPECT_TRUE(sender.center->sendQueue().empty());
  EXPECT_TRUE(SendQueueFile(home.data() / "sender-queue.json").load().empty());
}

TEST_F(EngineTest, TheQueueFileIsSettledBeforeTheRowSaysDelivered) {
  auto src = write("once.txt", 100, 3);
  // Empty means that completed was never announced, which differs from a queue found empty. Only
  // the first announcement is recorded.
  std::optional<size_t> queuedWhenDone;
  // Runs at the moment the row changes. An entry still in the file then could be sent a second
  // time if the program ended right there.
  sender.center->itemChanged.connect([&](const TransferItem& r) {
    if (r.state == TransferState::completed && !queuedWhenDone)
      queuedWhenDone = SendQueueFile(home.data() / "sender-queue.json").load().size();
  });
  send({src});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  ASSERT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  ASSERT_TRUE(queuedWhenDone);
  EXPECT_EQ(*queuedWhenDone, 0u);
}

TEST_F(EngineTest, AFileThatShrinksWhileSentFailsAndIsNotSaved) {
  auto src = write("shrinks.bin", 9'000'000, 5);
  TransferConfig config;
  // 9,000,000 bytes make five chunks of 2 MiB. Cut to 5,000,000, chunk 2 (from 4,194,304) ends
  // early and chunks 3 and 4 start beyond the end. The path is captured by value because the hook
  // runs on other threads.
  config.chunkFault = [src](uint32_t, uint32_t chunk, int, Bytes&) {
    if (chunk == 0) fs::resize_file(src, 5'000'000);
  };
  resetSender(config);
  send({src});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::failed);
  EXPECT_EQ(sentRow()->detail, "文件在发送过程中被改动：shrinks.bin");
  // The failure is final: the send is not kept for a retry.
  EXPECT_TRUE(sender.center->sendQueue().empty());
  EXPECT_FALSE(fs::exists(inbox() / "shrinks.bin"));
}

TEST_F(EngineTest, AFileThatGrowsWhileSentArrivesAsOffered) {
  auto src = write("grows.log", 9'000'000, 6);  // two connections, five chunks
  // Taken before the send, because src itself is longer by the time the results are compared.
  auto offered = contents(src);
  TransferConfig config;
  config.chunkFault = [src](uint32_t, uint32_t chunk, int attempt, Bytes&) {
    // Limited to the first attempt at chunk 0, so the file grows once, to 9,100,000 bytes, even if
    // that chunk is retried.
    if (chunk == 0 && attempt == 0) std::ofstream(src, std::ios::app) << std::string(100'000, 'z');
  };
  resetSender(config);
  send({src});
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  ASSERT_EQ(sentRow()->state, TransferState::completed) << sentRow()->detail;
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->state == TransferState::completed; }));
  EXPECT_EQ(contents(inbox() / "grows.log"), offered);
}

// A loopback listener of a test's own that keeps every connection it took
// open until it goes; closed on its strand, where its accept waits.
class HoldingListener {
 public:
  explicit HoldingListener(NetContext& net) : state_(std::make_shared<State>(net)) {}
  ~HoldingListener() {
    std::promise<void> closed;
    asio::post(state_->acceptor.get_executor(), [&] {
      asio::error_code ec;
      state_->acceptor.close(ec);
      for (auto& s : state_->held) s->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  int accepted() const { return state_->accepted; }

 protected:
  struct State {
    explicit State(NetContext& net) : acceptor(NetFactory::listen(net.strand(), 0)) {}
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::atomic<int> accepted{0};
    std::atomic<bool> stalled{false};
  };
  std::shared_ptr<State> state_;
};

// Accepts connections and never says a word, or only completes the handshake.
class SilentHost : public HoldingListener {
 public:
  SilentHost(NetContext& net, bool handshake) : HoldingListener(net) {
    asio::co_spawn(
        state_->acceptor.get_executor(),
        [st = state_, handshake]() -> asio::awaitable<void> {
          for (;;) {
            auto s = std::make_shared<tcp::socket>(co_await st->acceptor.async_accept(asio::use_awaitable));
            st->held.push_back(s);
            ++st->accepted;
            if (handshake) co_await SecurePipe::handshake(*s, true, 5);
          }
        },
        asio::detached);
  }
};

TEST_F(EngineTest, AHostThatSaysNothingIsParkedNotWaitedOnForEver) {
  TransferConfig config;
  // Each limit serves one pass: the first when the host is silent from the start, the second when
  // it goes quiet after the handshake. At 0.3 s both are well within the 10 s allowed below.
  config.timeouts.handshake = 0.3;
  config.timeouts.helloReply = 0.3;
  resetSender(config);
  for (bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "silent after the handshake" : "silent from the start");
    SilentHost host(net, handshake);
    auto to = peer();
    to.port = host.port();
    auto src = write(handshake ? "b.txt" : "a.txt", 10, 6);
    send({src}, to);
    // The title is checked because the second pass still finds the row of the first, which is
    // already parked and would satisfy sendEnded at once.
    ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->title == src.filename().string() && sendEnded(); }, 10));
    EXPECT_EQ(sentRow()->state, TransferState::waitingPeer) << sentRow()->detail;
  }
}

// A kill while a parked text is tried again must not lose it: it stays in the
// queue file until it is out.
TEST_F(EngineTest, AQueuedTextStaysInTheQueueFileWhileItIsTried) {
  TransferConfig config;
  config.timeouts.handshake = 1;
  config.timeouts.helloReply = 1;
  resetSender(config);
  SilentHost host(net, false);
  auto away = peer();
  away.id = "away-id";
  away.port = host.port();
  away.online = false;
  away.lastSeen = {};
  sender.center->sendText(away, "等你上线");
  ASSERT_EQ(sender.center->sendQueue().size(), 1u);
  auto id = sender.center->sendQueue()[0].itemId;
  SendQueueFile file(home.data() / "sender-queue.json");
  auto kept = [&] {
    auto list = file.load();
    return std::any_of(list.begin(), list.end(), [&](auto& q) { return q.itemId == id; });
  };
  int changes = 0;
  sender.center->itemChanged.connect([&](const TransferItem& r) { changes += r.id == id; });
  auto back = away;
  back.online = true;
  back.lastSeen = Clock::now();
  sender.center->flush(back);
  // The host took the connection and says nothing: the text is on its way.
  ASSERT_TRUE(runUntil([&] { return host.accepted() > 0; }, 10));
  EXPECT_TRUE(kept()) << "taken out of the queue file while it was being tried";
  // Unanswered: parked again, and still kept.
  ASSERT_TRUE(runUntil([&] { return changes > 0; }, 10));
  EXPECT_EQ(sender.center->item(id)->state, TransferState::waitingPeer);
  EXPECT_TRUE(kept());
  EXPECT_EQ(sender.center->sendQueue().size(), 1u);
}

// Passes a connection on to the receiver, but stops reading from the sender
// after `limit` bytes and keeps its socket open: a receiver that took the
// hello and went still.
class StallingProxy : public HoldingListener {
 public:
  StallingProxy(NetContext& net, uint16_t target, size_t limit) : HoldingListener(net) {
    asio::co_spawn(
        state_->acceptor.get_executor(),
        [st = state_, target, limit]() -> asio::awaitable<void> {
          for (;;) {
            auto a = std::make_shared<tcp::socket>(co_await st->acceptor.async_accept(asio::use_awaitable));
            auto b = std::make_shared<tcp::socket>(a->get_executor());
            co_await b->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), asio::use_awaitable);
            st->held.push_back(a);
            st->held.push_back(b);
            auto ex = a->get_executor();
            asio::co_spawn(
                ex,
                [a, b]() -> asio::awaitable<void> {
                  std::array<char, 4096> buf;
                  for (;;) {
                    auto n = co_await b->async_read_some(asio::buffer(buf), asio::use_awaitable);
                    co_await asio::async_write(*a, asio::buffer(buf.data(), n), asio::use_awaitable);
                  }
                },
                asio::detached);
            asio::co_spawn(
                ex,
                [a, b, limit, st]() -> asio::awaitable<void> {
                  std::array<char, 4096> buf;
                  size_t passed = 0;
                  while (passed < limit) {
                    auto n = co_await a->async_read_some(asio::buffer(buf.data(), std::min(buf.size(), limit - passed)),
                                                         asio::use_awaitable);
                    passed += n;
                    co_await asio::async_write(*b, asio::buffer(buf.data(), n), asio::use_awaitable);
                  }
                  st->stalled = true;
                },
                asio::detached);
          }
        },
        asio::detached);
  }
  bool stalled() const { return state_->stalled; }
};

// A receiver that stops reading a text holds neither it nor the sends queued
// behind it for that device: the text is cut, kept, and the next one goes.
TEST_F(EngineTest, AReceiverThatStopsReadingATextDoesNotHoldTheQueue) {
  TransferConfig config;
  config.timeouts.chunkAck = 1;
  resetSender(config);
  StallingProxy proxy(net, port, 64 * 1024);
  auto away = peer();
  away.port = proxy.port();
  away.online = false;
  away.lastSeen = {};
  std::string big(12 * 1024 * 1024, 'a');
  sender.center->sendText(away, big);
  sender.center->sendText(away, "second");
  ASSERT_EQ(sender.center->sendQueue().size(), 2u);
  auto back = away;
  back.online = true;
  back.lastSeen = Clock::now();
  sender.center->flush(back);
  ASSERT_TRUE(runUntil([&] { return proxy.stalled(); }, 20));
  ASSERT_TRUE(runUntil([&] {
    for (auto& h : receiver.history->items())
      if (h.text == "second") return true;
    return false;
  }, 20));
  ASSERT_TRUE(runUntil([&] { return sender.center->sendQueue().size() == 1; }));
  EXPECT_EQ(sender.center->sendQueue()[0].text, big);
}

TEST_F(EngineTest, AFailedScanTouchesNoOtherRow) {
  auto parked = write("parked.txt", 10, 7);
  auto offline = peer();
  offline.lastSeen = {};
  send({parked}, offline);
  ASSERT_TRUE(runUntil([&] { return sentRow() && sentRow()->state == TransferState::waitingPeer; }));
  auto parkedId = sentRow()->id;
  send({home.root() / "no-such-file"});
  // A scan that finds nothing still gets a row, so the user sees the failure.
  ASSERT_TRUE(runUntil([&] { return rowsOf(*sender.center, TransferItem::Direction::send).size() == 2; }));
  auto failed = rowsOf(*sender.center, TransferItem::Direction::send)[0];
  EXPECT_EQ(failed->state, TransferState::failed);
  EXPECT_EQ(failed->detail, "没有可发送的文件");
  // Looked up by id, since the failed send now stands first in the list.
  EXPECT_EQ(sender.center->item(parkedId)->state, TransferState::waitingPeer);
  EXPECT_EQ(sender.center->sendQueue().size(), 1u);
}

TEST_F(EngineTest, AReceiverCancelEndsTheSendForGood) {
  auto src = write("stopped.bin", 20'000'000, 8);
  TransferConfig config;
  config.retryInterval = std::chrono::milliseconds(20);
  config.retryThrottle = std::chrono::seconds(0);
  config.chunkFault = [](uint32_t, uint32_t, int, Bytes&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  resetSender(config);
  sender.told->livePeer = [&](const std::string&) { return std::optional<PeerDevice>(peer()); };
  sender.center->startRetryTimer();
  send({src});
  ASSERT_TRUE(runUntil([&] { return receivedRow() && receivedRow()->done > 0; }));
  receiver.center->cancel(receivedRow()->id);
  ASSERT_TRUE(runUntil([&] { return sendEnded(); }));
  EXPECT_EQ(sentRow()->state, TransferState::cancelled);
  EXPECT_EQ(sentRow()->detail, "对方取消了接收");
  EXPECT_EQ(sentRow()->reason, TransferItem::Reason::cancelledByPeer);
  // Auto-accept would take a new offer: none comes.
  runUntil([] { return false; }, 0.5);
  EXPECT_EQ(rowsOf(*receiver.center, TransferItem::Direction::receive).size(), 1u);
  EXPECT_EQ(receivedRow()->state, TransferState::cancelled);
  EXPECT_TRUE(sender.center->sendQueue().empty());
  EXPECT_FALSE(fs::exists(inbox() / "stopped.bin"));
}

TEST_F(EngineTest, TwoCentresSharingAQueueFileKeepEachOthersEntries) {
  auto file = home.data() / "shared-queue.json";
  TransferConfig config;
  config.queueFile = file;
  // Both centres get the same file through config, and each keeps its own list in memory.
  auto a = TransferCenter::create(loop, net, *sender.settings, config);
  auto b = TransferCenter::create(loop, net, *sender.settings, config);
  auto entry = [](const std::string& id) {
    return QueuedSend{id, "s-" + id, "peer", "P", "127.0.0.1", 1, {"/x"}, {"x"}, "", "x", 1, 1, {}};
  };
  // Real UUIDs, because loading drops entries whose itemId is not one.
  std::string id1 = makeUUID(), id2 = makeUUID(), id3 = makeUUID();
  a->enqueue(entry(id1));
  b->enqueue(entry(id2));  // b never saw id1
  // At this point a knows only id1 and id3. Writing just its own list would lose id2, so each
  // change has to be merged with what the file holds.
  a->enqueue(entry(id3));  // a never saw id2
  auto ids = [&] {
    // Loaded from disk on each call, so the checks see the shared file and neither centre's
    // memory.
    std::set<std::string> out;
    for (auto& q : SendQueueFile(file).load()) out.insert(q.itemId);
    return out;
  };
  EXPECT_EQ(ids(), (std::set<std::string>{id1, id2, id3}));
  // Dropping must merge too: b takes out id2 alone, although it never saw the others being added.
  b->dropQueued(id2);
  a->dropQueued(id1);
  EXPECT_EQ(ids(), std::set<std::string>{id3});
}

}  // namespace
}  // namespace tessora
