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
  testing::TempHome home;
  RecvHub hub;
};

TEST_F(RecvSessionTest, ChunksOutsideThePlanAreRefusedWithoutWriting) {
  auto s = prepareRecv(offer({{0, "a.bin", 10, 0}}), folder(), hub);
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
  EXPECT_EQ(err(0, 0, 11), "分块序号不对");
  EXPECT_EQ(fs::file_size(s->partURLs[0]), 10u);
  EXPECT_EQ(s->missingChunks(), 1);
}

TEST_F(RecvSessionTest, IncompleteSessionKeepsItsProgressInsteadOfFinishing) {
  auto big = FileOffer{0, "big.bin", 5'000'000, 0};  // 3 chunks of 2 MiB
  auto s = prepareRecv(offer({big}), folder(), hub);
  s->writeChunk(0, 0, Bytes(2097152, 'a'));
  auto result = s->finalizeFiles();
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.missing, 2);
  EXPECT_TRUE(fs::exists(s->partURLs[0]));
  EXPECT_TRUE(fs::exists(s->bitsURLs[0]));
  EXPECT_FALSE(fs::exists(folder() / "big.bin"));
  // The same offer later resumes from what was kept.
  hub.remove(s);
  auto again = prepareRecv(offer({big}, s->id), folder(), hub);
  EXPECT_EQ(again->already, 2097152u);
  EXPECT_EQ(again->resumeBits()[0], "AQ==");
}

TEST_F(RecvSessionTest, FinalizePicksAFreeNameWhenOneAppearedMeanwhile) {
  auto s = prepareRecv(offer({{0, "note.txt", 4, 0}}), folder(), hub);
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
  auto a = prepareRecv(offer({{0, "same.txt", 3, 0}, {1, "same.txt", 3, 0}}), folder(), hub);
  auto b = prepareRecv(offer({{0, "same.txt", 3, 0}}), folder(), hub);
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
  auto first = prepareRecv(offer({file}), folder(), hub);
  // Another sender offers a different file of the same name while the first is live.
  auto other = prepareRecv(offer({{0, "clip.bin", 7, 0}}), folder(), hub);
  EXPECT_NE(other->partURLs[0], first->partURLs[0]);
  first->writeChunk(0, 1, Bytes(2097152, 'b'));
  first->syncAll();
  hub.remove(first);  // its control connection ended
  auto resumed = prepareRecv(offer({file}), folder(), hub);
  EXPECT_EQ(resumed->partURLs[0], first->partURLs[0]);
  EXPECT_EQ(resumed->already, 2097152u);
  EXPECT_EQ(fs::file_size(other->partURLs[0]), 7u);
}

TEST_F(RecvSessionTest, BitmapsArePersistedEveryEighthChunk) {
  // 100,000,000 bytes: 24 chunks of 4 MiB; after 10 written, 8 are on disk.
  auto s = prepareRecv(offer({{0, "movie.bin", 100'000'000, 0}}), folder(), hub);
  Bytes chunk(4194304, 7);
  for (uint32_t i = 0; i < 10; ++i) s->writeChunk(0, i, chunk);
  auto stored = readWholeFile(s->bitsURLs[0]);
  ASSERT_TRUE(stored);
  ChunkBitmap bits(24, ByteView(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
  EXPECT_EQ(bits.receivedCount(), 8);
  hub.remove(s);
  auto again = prepareRecv(offer({{0, "movie.bin", 100'000'000, 0}}, s->id), folder(), hub);
  EXPECT_EQ(again->already, 8u * 4194304u);

  // A part file of another size is not resumed.
  hub.remove(again);
  auto resized = prepareRecv(offer({{0, "movie.bin", 99'999'999, 0}}), folder(), hub);
  EXPECT_EQ(resized->already, 0u);
  EXPECT_EQ(fs::file_size(resized->partURLs[0]), 99'999'999u);
}

TEST_F(RecvSessionTest, RefusedPathsFailTheWholeOffer) {
  try {
    prepareRecv(offer({{0, "ok.txt", 1, 0}, {1, "../../etc/passwd", 1, 0}}), folder(), hub);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "文件名不合法：../../etc/passwd");
  }
  EXPECT_EQ(hub.size(), 0u);
  // The names it had claimed are free again.
  auto s = prepareRecv(offer({{0, "ok.txt", 1, 0}}), folder(), hub);
  EXPECT_EQ(s->finalURLs[0], folder() / "ok.txt");
}

}  // namespace
}  // namespace tessora
