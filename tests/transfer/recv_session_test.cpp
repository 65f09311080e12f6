#include "transfer/recv_session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.h"
#include "core/names.h"
#include "persist/atomic_file.h"
#include "temp_home.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

class RecvSessionTest : public ::testing::Test {
 protected:
  Offer offer(std::vector<FileOffer> files, std::string id = makeUUID()) { return {id, "token", std::move(files)}; }
  fs::path folder() { return home.root() / "in"; }
  static std::string read(const fs::path& p) { return readWholeFile(p).value_or("<missing>"); }
  std::shared_ptr<RecvSession> prepare(const Offer& o, const std::string& sender = "sender-A") {
    return prepareRecv(o, sender, folder(), hub);
  }
  testing::TempHome home;
  RecvHub hub;
};

TEST_F(RecvSessionTest, ChunksOutsideThePlanAreRefusedWithoutWriting) {
  auto s = prepare(offer({{0, "a.bin", 10, 0}}));
  std::string expected;
  auto err = [&](uint32_t f, uint32_t c, size_t n) {
    try {
      s->writeChunk(f, c, Bytes(n, 'x'));
    } catch (const AppError& e) {
      return std::string(e.what());
    }
    return std::string("(written)");
  };
  EXPECT_EQ(err(1, 0, 10), "文件序号不对");
  EXPECT_EQ(err(0, 1, 10), "分块序号不对");
  // Exactly the plan's length: a short chunk would leave zeros taken for data.
  EXPECT_EQ(err(0, 0, 11), "分块长度不对");
  EXPECT_EQ(err(0, 0, 9), "分块长度不对");
  EXPECT_EQ(err(0, 0, 0), "分块长度不对");
  EXPECT_EQ(fs::file_size(s->partURLs[0]), 10u);
  EXPECT_EQ(s->missingChunks(), 1);
}

TEST_F(RecvSessionTest, IncompleteSessionKeepsItsProgressInsteadOfFinishing) {
  auto big = FileOffer{0, "big.bin", 5'000'000, 0};  // 3 chunks of 2 MiB
  auto s = prepare(offer({big}));
  s->writeChunk(0, 0, Bytes(2097152, 'a'));
  auto result = s->finalizeFiles();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.missing, 2);
  EXPECT_TRUE(fs::exists(s->partURLs[0]));
  EXPECT_TRUE(fs::exists(s->bitsURLs[0]));
  EXPECT_FALSE(fs::exists(folder() / "big.bin"));
  // The same offer later resumes from what was kept.
  hub.remove(s);
  auto again = prepare(offer({big}, s->id));
  EXPECT_EQ(again->already, 2097152u);
  EXPECT_EQ(again->resumeBits()[0], "AQ==");
}

TEST_F(RecvSessionTest, FinalizePicksAFreeNameWhenOneAppearedMeanwhile) {
  auto s = prepare(offer({{0, "note.txt", 4, 0}}));
  s->writeChunk(0, 0, bytesOf("mine"));
  std::ofstream(folder() / "note.txt") << "someone else's";
  auto result = s->finalizeFiles();
  ASSERT_TRUE(result.complete);
  EXPECT_EQ(read(folder() / "note.txt"), "someone else's");
  EXPECT_EQ(result.firstFinal, folder() / "note (1).txt");
  EXPECT_EQ(read(folder() / "note (1).txt"), "mine");
  EXPECT_EQ(s->saveNames[0], "note (1).txt");
  EXPECT_FALSE(fs::exists(s->partURLs[0]));
  EXPECT_FALSE(fs::exists(s->bitsURLs[0]));
}

TEST_F(RecvSessionTest, LiveSessionsNeverShareAPartFile) {
  auto a = prepare(offer({{0, "same.txt", 3, 0}, {1, "same.txt", 3, 0}}));
  auto b = prepare(offer({{0, "same.txt", 3, 0}}));
  std::set<fs::path> parts{a->partURLs[0], a->partURLs[1], b->partURLs[0]};
  EXPECT_EQ(parts.size(), 3u);
  a->writeChunk(0, 0, bytesOf("a0-"));
  a->writeChunk(1, 0, bytesOf("a1-"));
  b->writeChunk(0, 0, bytesOf("b0-"));
  ASSERT_TRUE(a->finalizeFiles().complete);
  ASSERT_TRUE(b->finalizeFiles().complete);
  std::multiset<std::string> contents;
  for (auto& e : fs::directory_iterator(folder())) contents.insert(read(e.path()));
  EXPECT_EQ(contents, (std::multiset<std::string>{"a0-", "a1-", "b0-"}));
}

TEST_F(RecvSessionTest, AnInterruptedFileStillResumesUnderItsName) {
  auto file = FileOffer{0, "clip.bin", 5'000'000, 0};
  auto first = prepare(offer({file}));
  // Another sender offers a different file of the same name while the first is live.
  auto other = prepare(offer({{0, "clip.bin", 7, 0}}));
  EXPECT_NE(other->partURLs[0], first->partURLs[0]);
  first->writeChunk(0, 1, Bytes(2097152, 'b'));
  first->syncAll();
  hub.remove(first);  // its control connection ended
  auto resumed = prepare(offer({file}));
  EXPECT_EQ(resumed->partURLs[0], first->partURLs[0]);
  EXPECT_EQ(resumed->already, 2097152u);
  EXPECT_EQ(fs::file_size(other->partURLs[0]), 7u);
}

TEST_F(RecvSessionTest, BitmapsArePersistedEveryEighthChunk) {
  // 100,000,000 bytes: 24 chunks of 4 MiB; after 10 written, 8 are on disk.
  auto s = prepare(offer({{0, "movie.bin", 100'000'000, 0}}));
  Bytes chunk(4194304, 7);
  for (uint32_t i = 0; i < 10; ++i) s->writeChunk(0, i, chunk);
  auto stored = readWholeFile(s->bitsURLs[0]);
  ASSERT_TRUE(stored);
  ChunkBitmap bits(24, ByteView(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
  EXPECT_EQ(bits.receivedCount(), 8);
  hub.remove(s);
  auto again = prepare(offer({{0, "movie.bin", 100'000'000, 0}}, s->id));
  EXPECT_EQ(again->already, 8u * 4194304u);

  // A part file of another size is not resumed.
  hub.remove(again);
  auto resized = prepare(offer({{0, "movie.bin", 99'999'999, 0}}));
  EXPECT_EQ(resized->already, 0u);
  EXPECT_EQ(fs::file_size(resized->partURLs[0]), 99'999'999u);
}

TEST_F(RecvSessionTest, RefusedPathsFailTheWholeOffer) {
  try {
    prepare(offer({{0, "ok.txt", 1, 0}, {1, "../../etc/passwd", 1, 0}}));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "文件名不合法：../../etc/passwd");
  }
  EXPECT_EQ(hub.size(), 0u);
  // The names it had claimed are free again.
  auto s = prepare(offer({{0, "ok.txt", 1, 0}}));
  EXPECT_EQ(s->finalURLs[0], folder() / "ok.txt");
}

TEST_F(RecvSessionTest, APartFileResumesOnlyForTheSameFileFromTheSameSender) {
  // 100,000,000 bytes: the first 8 of 24 chunks are on disk after an interruption.
  auto file = FileOffer{0, "movie.bin", 100'000'000, 1700000000.25};
  struct Case {
    const char* what;
    std::string sender;
    double modified;
    uint64_t size;
    bool resumes;
  };
  for (auto c : {Case{"another sender", "sender-B", file.modified, file.size, false},
                 Case{"another version of the file", "sender-A", file.modified + 1, file.size, false},
                 Case{"a small file of the same name", "sender-B", file.modified, 3'000'000, false},
                 Case{"the same file again", "sender-A", file.modified, file.size, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    auto first = prepare(offer({file}), "sender-A");
    for (uint32_t i = 0; i < 8; ++i) first->writeChunk(0, i, Bytes(4194304, 1));
    hub.remove(first);
    auto other = file;
    other.modified = c.modified;
    other.size = c.size;
    auto next = prepare(offer({other}), c.sender);
    EXPECT_EQ(next->already, c.resumes ? 8u * 4194304u : 0u);
    // Another file never takes over the interrupted one: it gets a name of
    // its own, and the first can still resume.
    EXPECT_EQ(next->partURLs[0] == first->partURLs[0], c.resumes);
    hub.remove(next);
    if (!c.resumes) {
      auto again = prepare(offer({file}), "sender-A");
      EXPECT_EQ(again->already, 8u * 4194304u);
      hub.remove(again);
    }
  }
}

TEST_F(RecvSessionTest, APlantedFolderNamedLikeAPartFileBlocksNothing) {
  auto planted = prepare(offer({{0, "report.pdf.tessorapart/x.txt", 1, 1.0}}), "stranger");
  EXPECT_EQ(planted->finalURLs[0], folder() / "report.pdf_tessorapart" / "x.txt");
  hub.remove(planted);
  // Even a folder that is there already only moves the file to another name.
  fs::create_directories(folder() / "memo.txt.tessorapart");
  auto legit = prepare(offer({{0, "report.pdf", 1000, 2.0}, {1, "memo.txt", 10, 2.0}}), "friend");
  EXPECT_EQ(legit->finalURLs[0], folder() / "report.pdf");
  EXPECT_NE(legit->finalURLs[1], folder() / "memo.txt");
}

TEST_F(RecvSessionTest, OfferedNamesNeverTakeTheEndingsOfWorkingFiles) {
  for (auto [offered, saved] : std::vector<std::pair<std::string, std::string>>{
           {"report.pdf.tessorapart", "report.pdf_tessorapart"},
           {"a/report.pdf.TessoraBits", "a/report.pdf_TessoraBits"},
           {"report.pdf.tessoraorigin", "report.pdf_tessoraorigin"},
           {"x.tessorapart/inner.txt", "x_tessorapart/inner.txt"},
           {"plain.txt", "plain.txt"}})
    EXPECT_EQ(savedRelative(offered).value_or("<refused>"), saved) << offered;
  // A planted pair is saved as two ordinary files and does not become a resume.
  auto planted = prepare(offer({{0, "doc.bin.tessorapart", 3, 0}, {1, "doc.bin.tessorabits", 1, 0}}), "stranger");
  planted->writeChunk(0, 0, bytesOf("bad"));
  planted->writeChunk(1, 0, Bytes{0xFF});
  ASSERT_TRUE(planted->finalizeFiles().complete);
  EXPECT_FALSE(fs::exists(folder() / "doc.bin.tessorapart"));
  auto real = prepare(offer({{0, "doc.bin", 3, 0}}), "stranger");
  EXPECT_EQ(real->already, 0u);
}

TEST_F(RecvSessionTest, ASessionIdIsHeldByOneOfferAtATime) {
  EXPECT_TRUE(hub.reserve("s1"));
  EXPECT_FALSE(hub.reserve("s1"));
  hub.unreserve("s1");
  auto live = prepare(offer({{0, "a.txt", 1, 0}}, "s1"));
  EXPECT_FALSE(hub.reserve("s1"));
  hub.remove(live);
  EXPECT_TRUE(hub.reserve("s1"));
}

TEST_F(RecvSessionTest, DeliveredSessionsAreRememberedAndUnfinishedRenamesCompleted) {
  auto logFile = home.data() / "received.json";
  auto s = prepare(offer({{0, "a.txt", 2, 0}, {1, "b.txt", 2, 0}}, "s-done"));
  s->writeChunk(0, 0, bytesOf("aa"));
  s->writeChunk(1, 0, bytesOf("bb"));
  struct Killed {};
  {
    DeliveredLog log(logFile);
    // The process dies right after the delivery was put on record.
    try {
      s->finalizeFiles([&](const std::vector<fs::path>& finals, bool renamed) {
        log.record(s->id, "sender-A", finals, renamed);
        throw Killed{};
      });
    } catch (const Killed&) {
    }
  }
  EXPECT_FALSE(fs::exists(folder() / "a.txt"));
  hub.remove(s);
  DeliveredLog reopened(logFile);
  reopened.completePending();  // as the receiving process does at start
  EXPECT_EQ(read(folder() / "a.txt"), "aa");
  EXPECT_EQ(read(folder() / "b.txt"), "bb");
  for (auto& e : fs::directory_iterator(folder()))
    EXPECT_EQ(e.path().string().find(".tessora"), std::string::npos) << e.path();
  EXPECT_FALSE(reopened.find("s-done", "someone-else"));
  EXPECT_FALSE(reopened.find("s-other", "sender-A"));
  auto finals = reopened.find("s-done", "sender-A");
  ASSERT_TRUE(finals);
  EXPECT_EQ(*finals, (std::vector<fs::path>{folder() / "a.txt", folder() / "b.txt"}));

  // The user deletes a.txt (its inode number is free again); another send's
  // a.txt is interrupted. Neither a restart nor an offer of the old session
  // touches that unfinished file.
  fs::remove(folder() / "a.txt");
  auto other = prepare(offer({{0, "a.txt", 5'000'000, 0}}, "s-next"), "sender-B");
  other->writeChunk(0, 0, Bytes(2097152, 'z'));
  other->syncAll();
  hub.remove(other);
  DeliveredLog again(logFile);
  again.completePending();
  EXPECT_FALSE(again.find("s-done", "sender-A"));  // not all of it is where it was saved
  EXPECT_FALSE(fs::exists(folder() / "a.txt"));
  EXPECT_EQ(prepare(offer({{0, "a.txt", 5'000'000, 0}}, "s-next"), "sender-B")->already, 2097152u);
}

TEST_F(RecvSessionTest, ACancelHereIsRememberedAcrossRestarts) {
  auto logFile = home.data() / "received.json";
  DeliveredLog(logFile).recordCancel("s-no");
  DeliveredLog reopened(logFile);
  EXPECT_TRUE(reopened.isCancelled("s-no"));
  EXPECT_FALSE(reopened.isCancelled("s-yes"));
  EXPECT_FALSE(reopened.find("s-no", ""));
}

}  // namespace
}  // namespace tessora
