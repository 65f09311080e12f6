#include "transfer/delivered_log.h"
#include "transfer/recv_hub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "core/errors.h"
#include "core/names.h"
#include "persist/atomic_file.h"
#include "temp_home.h"
#include "transfer/reservation_book.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

// Bytes of a file that are on disk (reserved or written), not its length.
uint64_t allocated(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

ChunkBitmap storedBits(const fs::path& bits, int64_t chunks) {
  auto stored = readWholeFile(bits).value_or("");
  return ChunkBitmap(chunks, bytesOf(stored));
}

ChunkBitmap bitsOf(int64_t chunks, std::initializer_list<int64_t> marked) {
  ChunkBitmap b(chunks);
  for (auto i : marked) b.insert(i);
  return b;
}

std::string bytesAt(const fs::path& p, uint64_t offset, size_t n) {
  auto all = readWholeFile(p).value_or("");
  return offset >= all.size() ? "" : all.substr(offset, n);
}

constexpr uint64_t mib2 = 2097152;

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
  // A file of one chunk gets its part file with that chunk: none was made.
  EXPECT_FALSE(fs::exists(s->partURLs[0]));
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
  other->writeChunk(0, 0, bytesOf("other's"));
  first->writeChunk(0, 1, Bytes(2097152, 'b'));
  first->syncAll();
  hub.remove(first);  // its control connection ended
  auto resumed = prepare(offer({file}));
  EXPECT_EQ(resumed->partURLs[0], first->partURLs[0]);
  EXPECT_EQ(resumed->already, 2097152u);
  EXPECT_EQ(read(other->partURLs[0]), "other's");
}

TEST_F(RecvSessionTest, OneChunkFilesGetTheirPartFileWithTheirChunk) {
  auto files = std::vector<FileOffer>{{0, "a/one.txt", 3, 0}, {1, "a/two.txt", 3, 0}, {2, "a/empty.txt", 0, 0},
                                      {3, "a/big.bin", 5'000'000, 0}};
  fs::create_directories(folder() / "a");
  // A bitmap some earlier receive left, claiming the whole of two.txt.
  writeFileAtomically(folder() / "a" / ("two.txt" + std::string(RecvSession::bitsSuffix)), std::string(1, '\x01'));
  auto o = offer(files);
  auto s = prepare(o);
  // Files of several chunks are made and reserved at once; the rest wait for their chunk.
  EXPECT_EQ(fs::file_size(s->partURLs[3]), 5'000'000u);
  for (int i : {0, 1, 2}) EXPECT_FALSE(fs::exists(s->partURLs[i])) << i;
  s->writeChunk(1, 0, bytesOf("two"));
  // Made with its chunk; the old bitmap went with it, and a bitmap of one
  // chunk is not written on its own.
  EXPECT_EQ(read(s->partURLs[1]), "two");
  EXPECT_FALSE(fs::exists(s->bitsURLs[1]));
  s->writeChunk(2, 0, {});
  EXPECT_EQ(fs::file_size(s->partURLs[2]), 0u);
  EXPECT_FALSE(fs::exists(s->partURLs[0]));

  // Cut off here: what arrived resumes, what did not is asked for again.
  s->syncAll();
  hub.remove(s);
  auto again = prepare(o);
  EXPECT_EQ(again->partURLs[1], s->partURLs[1]);
  EXPECT_EQ(again->already, 3u);
  EXPECT_EQ(again->missingChunks(), 1 + 3);
  again->writeChunk(0, 0, bytesOf("one"));
  for (uint32_t c = 0; c < 3; ++c) {
    auto range = again->plans[3].byteRange(c);
    again->writeChunk(3, c, Bytes(range.length(), uint8_t('0' + c)));
  }
  auto result = again->finalizeFiles();
  ASSERT_TRUE(result.complete) << result.error;
  EXPECT_EQ(read(folder() / "a/one.txt"), "one");
  EXPECT_EQ(read(folder() / "a/two.txt"), "two");
  EXPECT_EQ(read(folder() / "a/empty.txt"), "");
  EXPECT_EQ(fs::file_size(folder() / "a/big.bin"), 5'000'000u);
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(folder()))
    if (e.is_regular_file() && e.path().extension() != ".txt" && e.path().extension() != ".bin")
      left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(RecvSessionTest, AnOlderBitmapNeverReplacesANewerOne) {
  // 24 chunks of 4 MiB. A writer that took its picture after three chunks
  // and is slow to write it comes after the one that wrote eight.
  auto s = prepare(offer({{0, "movie.bin", 100'000'000, 0}}));
  Bytes chunk(4194304, 7);
  for (uint32_t i = 0; i < 3; ++i) s->writeChunk(0, i, chunk);
  auto slow = s->bitsPicture(0);
  for (uint32_t i = 3; i < 8; ++i) s->writeChunk(0, i, chunk);
  ASSERT_EQ(storedBits(s->bitsURLs[0], 24).receivedCount(), 8);
  s->writeBitsPicture(slow);
  EXPECT_EQ(storedBits(s->bitsURLs[0], 24).receivedCount(), 8);
  // A later one is written.
  s->writeChunk(0, 8, chunk);
  s->writeBitsPicture(s->bitsPicture(0));
  EXPECT_EQ(storedBits(s->bitsURLs[0], 24).receivedCount(), 9);
  hub.remove(s);
  EXPECT_EQ(prepare(offer({{0, "movie.bin", 100'000'000, 0}}, s->id))->already, 9u * 4194304u);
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
           {"report.pdf.tessorabits.tmp", "report.pdf_tessorabits.tmp"},
           {"report.pdf.tessorapart.tessoraorigin.TMP/x", "report.pdf.tessorapart_tessoraorigin.TMP/x"},
           // Nor marks that reorder or hide what the name says.
           {"invoice\u202Efdp.exe", "invoicefdp.exe"},
           {"\u2066a\u2069/b\u200F\x01.txt", "a/b.txt"},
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

TEST_F(RecvSessionTest, GivingBackSpaceNeverTouchesAPartFileANewerSessionWrites) {
  auto book = std::make_shared<ReservationBook>(fs::path(), std::chrono::hours(1));
  hub.attachBook(book);
  auto file = FileOffer{0, "shared.bin", 10'000'000, 3.0};  // five chunks
  auto first = prepare(offer({file}, "s-same"));
  first->writeChunk(0, 0, Bytes(mib2, 'a'));
  // Its connection ends; the same send is offered again at once and goes on.
  first->syncAll();
  hub.remove(first);
  auto second = prepare(offer({file}, "s-same"));
  auto part = second->partURLs[0];
  ASSERT_EQ(part, first->partURLs[0]);
  second->writeChunk(0, 3, Bytes(mib2, 'd'));
  // The first has been idle for the whole idle time; the second has just written.
  book->releaseIdle(hub, first->lastChunkAt() + book->idle());
  EXPECT_GE(allocated(part), file.size);
  EXPECT_EQ(bytesAt(part, 3 * mib2, mib2), std::string(mib2, 'd'));
  EXPECT_EQ(book->size(), 1u);
  // The first is done with: a late chunk of it is not written.
  EXPECT_THROW(first->writeChunk(0, 1, Bytes(mib2, 'b')), AppError);
  EXPECT_EQ(bytesAt(part, mib2, 1), std::string(1, '\0'));

  // Once the second is idle as well, its own unwritten rest goes.
  book->releaseIdle(hub, second->lastChunkAt() + book->idle());
  EXPECT_EQ(fs::file_size(part), file.size);
  EXPECT_LE(allocated(part), 2 * mib2 + 64 * 1024);
  EXPECT_EQ(storedBits(second->bitsURLs[0], 5), bitsOf(5, {0, 3}));
  EXPECT_EQ(bytesAt(part, 0, mib2), std::string(mib2, 'a'));
  EXPECT_EQ(bytesAt(part, 3 * mib2, mib2), std::string(mib2, 'd'));
  // Chunks that come after that reserve their range again and finish the file.
  for (uint32_t i : {1, 2, 4}) second->writeChunk(0, i, Bytes(i == 4 ? file.size - 4 * mib2 : mib2, char('a' + i)));
  ASSERT_TRUE(second->finalizeFiles().complete);
  std::string whole;
  for (uint32_t i = 0; i < 5; ++i) whole += std::string(i == 4 ? file.size - 4 * mib2 : mib2, char('a' + i));
  EXPECT_TRUE(read(folder() / "shared.bin") == whole);
}

TEST_F(RecvSessionTest, AnOlderSessionNeverGivesBackWhatANewerOneWroteAfterBothLeft) {
  auto book = std::make_shared<ReservationBook>(fs::path(), std::chrono::hours(1));
  hub.attachBook(book);
  struct Case {
    const char* name;
    bool firstWrote;  // without a chunk, a release of the first would remove the part file
  };
  for (auto c : {Case{"some.bin", true}, Case{"none.bin", false}}) {
    SCOPED_TRACE(c.name);
    auto file = FileOffer{0, c.name, 10'000'000, 3.0};  // five chunks
    auto first = prepare(offer({file}, c.name));
    if (c.firstWrote) first->writeChunk(0, 0, Bytes(mib2, 'a'));
    first->syncAll();
    hub.remove(first);
    auto second = prepare(offer({file}, c.name));
    auto part = second->partURLs[0];
    ASSERT_EQ(part, first->partURLs[0]);
    second->writeChunk(0, 3, Bytes(mib2, 'd'));
    // The resumed send's connection drops too, long before the first is idle.
    second->syncAll();
    hub.remove(second);
    auto expected = c.firstWrote ? bitsOf(5, {0, 3}) : bitsOf(5, {3});
    book->releaseIdle(hub, first->lastChunkAt() + book->idle());
    EXPECT_EQ(bytesAt(part, 3 * mib2, mib2), std::string(mib2, 'd'));
    EXPECT_EQ(storedBits(second->bitsURLs[0], 5), expected);
    // The second's own release keeps its chunk, and a resume starts from it.
    book->releaseIdle(hub, second->lastChunkAt() + book->idle());
    EXPECT_EQ(bytesAt(part, 3 * mib2, mib2), std::string(mib2, 'd'));
    EXPECT_EQ(storedBits(second->bitsURLs[0], 5), expected);
    auto third = prepare(offer({file}, c.name));
    EXPECT_EQ(third->partURLs[0], part);
    EXPECT_EQ(third->already, (c.firstWrote ? 2 : 1) * mib2);
  }
}

TEST_F(RecvSessionTest, ASessionReplacedByANewerOneOfTheSameSendTouchesNothing) {
  auto file = FileOffer{0, "same.bin", 10'000'000, 3.0};
  auto first = prepare(offer({file}, "s-again"));
  first->writeChunk(0, 0, Bytes(mib2, 'a'));
  first->syncAll();
  // Offered again while the first still holds its names.
  auto second = prepare(offer({file}, "s-again"));
  ASSERT_EQ(second->partURLs[0], first->partURLs[0]);
  second->writeChunk(0, 3, Bytes(mib2, 'd'));
  second->syncAll();
  first->syncAll();  // its older view of the file
  EXPECT_EQ(storedBits(second->bitsURLs[0], 5), bitsOf(5, {0, 3}));
  EXPECT_THROW(first->writeChunk(0, 1, Bytes(mib2, 'b')), AppError);
  EXPECT_EQ(bytesAt(second->partURLs[0], mib2, 1), std::string(1, '\0'));
}

TEST_F(RecvSessionTest, AnOfferWhoseReservationCannotBeRecordedIsRefusedUntouched) {
  auto blocker = home.root() / "not-a-folder";
  std::ofstream(blocker) << "x";
  hub.attachBook(std::make_shared<ReservationBook>(blocker / "reservations", std::chrono::hours(1)));
  auto file = FileOffer{0, "kept.bin", 10'000'000, 3.0};
  try {
    prepare(offer({file}));
    ADD_FAILURE() << "prepared without a record";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), make_error_code(Errc::localFile));
  }
  EXPECT_FALSE(fs::exists(folder() / "kept.bin.tessorapart"));
  // Its name is free again once the record can be written.
  fs::remove(blocker);
  auto s = prepare(offer({file}));
  EXPECT_EQ(s->partURLs[0], folder() / "kept.bin.tessorapart");
  EXPECT_EQ(fs::file_size(s->partURLs[0]), file.size);
}

TEST_F(RecvSessionTest, ALateChunkNeverMakesOrWritesAPartFileItsSessionNoLongerHolds) {
  auto book = std::make_shared<ReservationBook>(fs::path(), std::chrono::hours(1));
  hub.attachBook(book);
  // Delivered after its space was given back: a chunk sent twice comes late.
  auto done = prepare(offer({{0, "done.bin", 10, 1.0}}));
  done->writeChunk(0, 0, Bytes(10, 'x'));
  book->releaseIdle(hub, done->lastChunkAt() + book->idle());
  ASSERT_TRUE(done->finalizeFiles().complete);
  hub.remove(done);
  EXPECT_THROW(done->writeChunk(0, 0, Bytes(10, 'y')), AppError);
  EXPECT_EQ(read(folder() / "done.bin"), std::string(10, 'x'));
  EXPECT_FALSE(fs::exists(folder() / "done.bin.tessorapart"));
  EXPECT_FALSE(fs::exists(folder() / "done.bin.tessorabits"));

  // Left the registry; another send of the same file takes its part file over.
  auto file = FileOffer{0, "reused.bin", 10'000'000, 3.0};
  auto gone = prepare(offer({file}));
  gone->writeChunk(0, 0, Bytes(mib2, 'a'));
  gone->syncAll();
  hub.remove(gone);
  auto other = prepareRecv(offer({file}), "sender-A", folder(), hub);
  ASSERT_EQ(other->partURLs[0], gone->partURLs[0]);
  EXPECT_THROW(gone->writeChunk(0, 1, Bytes(mib2, 'b')), AppError);
  EXPECT_EQ(bytesAt(other->partURLs[0], mib2, 1), std::string(1, '\0'));
}

TEST_F(RecvSessionTest, AStartUpSweepTakesOnlyWhatNoLiveProcessHolds) {
  auto records = home.data() / "reservations";
  constexpr uint64_t size = 10'000'000;  // five chunks, the last one 1,611,392 bytes
  const uint64_t last = size - 4 * mib2;
  auto none = FileOffer{0, "none.bin", size, 1.0};    // accepted, nothing came
  auto some = FileOffer{1, "some.bin", size, 1.0};    // two chunks came
  auto taken = FileOffer{2, "taken.bin", size, 1.0};  // another process resumed it
  std::vector<fs::path> parts;
  {
    // A process that ends (or is killed) with all three reserved.
    RecvHub dead;
    dead.attachBook(std::make_shared<ReservationBook>(records, std::chrono::hours(1)));
    auto s = prepareRecv(offer({none, some, taken}), "sender-A", folder(), dead);
    s->writeChunk(1, 0, Bytes(mib2, 'x'));
    s->writeChunk(1, 2, Bytes(mib2, 'y'));
    s->syncAll();
    parts = s->partURLs;
  }
  for (auto& p : parts) EXPECT_GE(allocated(p), size) << p;
  auto live = std::make_unique<RecvHub>();
  live->attachBook(std::make_shared<ReservationBook>(records, std::chrono::hours(1)));
  auto writer = prepareRecv(offer({{0, "taken.bin", size, 1.0}}), "sender-A", folder(), *live);
  ASSERT_EQ(writer->partURLs[0], parts[2]);
  writer->writeChunk(0, 4, Bytes(last, 'z'));

  ReservationBook starting(records, std::chrono::hours(1));
  EXPECT_EQ(starting.releaseLeftovers(), 2u);
  EXPECT_FALSE(fs::exists(parts[0]));
  EXPECT_FALSE(fs::exists(bitsPathOf(parts[0])));
  EXPECT_EQ(fs::file_size(parts[1]), size);
  EXPECT_GE(allocated(parts[1]), 2 * mib2);
  EXPECT_LE(allocated(parts[1]), 2 * mib2 + 64 * 1024);
  EXPECT_EQ(storedBits(bitsPathOf(parts[1]), 5), bitsOf(5, {0, 2}));
  EXPECT_EQ(bytesAt(parts[1], 2 * mib2, mib2), std::string(mib2, 'y'));
  // The live process's file keeps its reservation and its chunk.
  EXPECT_GE(allocated(parts[2]), size);
  EXPECT_EQ(bytesAt(parts[2], 4 * mib2, last), std::string(last, 'z'));
  size_t recordsLeft = 0;
  for (auto& e : fs::directory_iterator(records)) recordsLeft += e.path().extension() == ".json";
  EXPECT_EQ(recordsLeft, 1u);

  // That process ends too: the next start gives back what it held.
  writer->syncAll();
  writer.reset();
  live.reset();
  ReservationBook next(records, std::chrono::hours(1));
  EXPECT_EQ(next.releaseLeftovers(), 1u);
  EXPECT_LE(allocated(parts[2]), last + 64 * 1024);
  EXPECT_EQ(bytesAt(parts[2], 4 * mib2, last), std::string(last, 'z'));
  EXPECT_EQ(next.releaseLeftovers(), 0u);
}

// The same receive folder may be written two ways ("/home/u//in" by one
// process, "/home/u/in" by another): a dead process's record must still be
// seen to name the file a live process writes.
TEST_F(RecvSessionTest, AStartUpSweepKnowsALiveFileHoweverItsFolderIsSpelt) {
  auto records = home.data() / "reservations";
  constexpr uint64_t size = 10'000'000;  // five chunks, the last one 1,611,392 bytes
  const uint64_t last = size - 4 * mib2;
  auto taken = FileOffer{0, "taken.bin", size, 1.0};
  fs::path part;
  {
    RecvHub dead;
    dead.attachBook(std::make_shared<ReservationBook>(records, std::chrono::hours(1)));
    auto s = prepareRecv(offer({taken}), "sender-A", folder(), dead);
    s->syncAll();
    part = s->partURLs[0];
  }
  auto live = std::make_unique<RecvHub>();
  live->attachBook(std::make_shared<ReservationBook>(records, std::chrono::hours(1)));
  fs::path spelt = home.root().string() + "//in";
  auto writer = prepareRecv(offer({taken}), "sender-A", spelt, *live);
  ASSERT_TRUE(fs::equivalent(writer->partURLs[0], part));
  writer->writeChunk(0, 4, Bytes(last, 'z'));

  ReservationBook starting(records, std::chrono::hours(1));
  starting.releaseLeftovers();
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(bytesAt(part, 4 * mib2, last), std::string(last, 'z'));
}

// Needs a nearly full disk: tests/transfer/small_disk.sh runs it on a small
// file system in a mount namespace of its own.
TEST(SmallDisk, AChunkIntoGivenBackSpaceOnAFullDiskIsRefusedWhole) {
  const char* disk = std::getenv("TESSORA_TEST_SMALL_DISK");
  if (!disk) GTEST_SKIP() << "needs a small file system of its own (small_disk.sh)";
  auto folder = fs::path(disk) / makeUUID();
  RecvHub hub;
  constexpr uint64_t size = 20'000'000;  // ten chunks of 2 MiB
  auto s = prepareRecv({makeUUID(), "t", {{0, "big.bin", size, 1.0}}}, "sender-A", folder, hub);
  auto part = s->partURLs[0];
  s->writeChunk(0, 0, Bytes(mib2, 'a'));
  ASSERT_TRUE(s->releaseSpace(hub, std::chrono::steady_clock::now(), false));
  auto held = allocated(part);
  EXPECT_LE(held, mib2 + 64 * 1024);
  // Something else takes the disk.
  auto filler = fs::path(disk) / "filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Bytes block(1 << 20, 0x55);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  try {
    s->writeChunk(0, 1, Bytes(mib2, 'b'));
    FAIL() << "written on a full disk";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("磁盘空间不足"), std::string::npos) << e.what();
  }
  // Nothing half-written is taken for data.
  EXPECT_EQ(s->missingChunks(), 9);
  s->syncAll();
  EXPECT_EQ(storedBits(s->bitsURLs[0], 10), bitsOf(10, {0}));
  EXPECT_EQ(bytesAt(part, 0, mib2), std::string(mib2, 'a'));
  // With room again, the same chunk goes in.
  fs::remove(filler);
  s->writeChunk(0, 1, Bytes(mib2, 'b'));
  EXPECT_EQ(bytesAt(part, mib2, mib2), std::string(mib2, 'b'));
  EXPECT_EQ(s->missingChunks(), 8);
}

// The small file system is a tmpfs: a file there is not zero-filled ahead
// of its chunks, which then each find a full disk themselves, in any order.
TEST(SmallDisk, AFileInRamIsReservedByItsChunksAndStillFindsAFullDisk) {
  const char* disk = std::getenv("TESSORA_TEST_SMALL_DISK");
  if (!disk) GTEST_SKIP() << "needs a small file system of its own (small_disk.sh)";
  auto folder = fs::path(disk) / makeUUID();
  RecvHub hub;
  constexpr uint64_t size = 20'000'000;  // ten chunks of 2 MiB, the last shorter
  auto s = prepareRecv({makeUUID(), "t", {{0, "big.bin", size, 1.0}}}, "sender-A", folder, hub);
  auto part = s->partURLs[0];
  EXPECT_EQ(fs::file_size(part), size);
  EXPECT_LE(allocated(part), 64u * 1024) << "zero-filled before any chunk";
  auto chunk = [&](int64_t i) {
    auto range = s->plans[0].byteRange(i);
    return Bytes(range.length(), uint8_t('a' + i));
  };
  for (int64_t i = 9; i >= 0; --i)
    if (i != 5) s->writeChunk(0, uint32_t(i), chunk(i));
  auto filler = fs::path(disk) / "filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Bytes block(1 << 16, 0x55);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  try {
    s->writeChunk(0, 5, chunk(5));
    FAIL() << "written on a full disk";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("磁盘空间不足"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s->missingChunks(), 1);
  EXPECT_FALSE(s->finalizeFiles().complete);
  fs::remove(filler);
  s->writeChunk(0, 5, chunk(5));
  auto result = s->finalizeFiles();
  ASSERT_TRUE(result.complete) << result.error;
  std::string expected;
  for (int64_t i = 0; i < 10; ++i) {
    auto c = chunk(i);
    expected.append(c.begin(), c.end());
  }
  EXPECT_EQ(readWholeFile(folder / "big.bin").value_or(""), expected);
  EXPECT_FALSE(fs::exists(part));
}

// Two sends into one folder in RAM, each fitting the free space alone but not
// both: files there are not reserved, so the second is refused for what the
// first still needs, and the one accepted never meets a full disk.
TEST(SmallDisk, TwoSendsIntoRamThatCannotBothFitAreNotBothAccepted) {
  const char* disk = std::getenv("TESSORA_TEST_SMALL_DISK");
  if (!disk) GTEST_SKIP() << "needs a small file system of its own (small_disk.sh)";
  RecvHub hub;
  // Earlier tests left files here: each send takes 60 % of what is free now.
  struct statvfs room;
  ASSERT_EQ(::statvfs(disk, &room), 0);
  const uint64_t size = uint64_t(room.f_bavail) * room.f_frsize * 6 / 10;
  ASSERT_GE(size, 4u * 1024 * 1024);
  auto a = prepareRecv({makeUUID(), "t", {{0, "a.bin", size, 1.0}}}, "sender-A", fs::path(disk) / makeUUID(), hub);
  EXPECT_EQ(hub.unwrittenInRam(), size);
  bool refused = false;
  std::shared_ptr<RecvSession> b;
  try {
    b = prepareRecv({makeUUID(), "t", {{0, "b.bin", size, 1.0}}}, "sender-B", fs::path(disk) / makeUUID(), hub);
  } catch (const AppError& e) {
    refused = std::string(e.what()).find("磁盘空间不足") != std::string::npos;
  }
  EXPECT_TRUE(refused) << "both sends accepted though only one fits";
  int failed = 0;
  for (auto* s : {a.get(), b.get()}) {
    if (!s) continue;
    for (int64_t i = 0; i < s->plans[0].chunkCount(); ++i) {
      auto range = s->plans[0].byteRange(i);
      try {
        s->writeChunk(0, uint32_t(i), Bytes(range.length(), 'x'));
      } catch (const AppError&) {
        ++failed;
      }
    }
  }
  EXPECT_EQ(failed, 0) << "chunks of an accepted send failed on a full disk";
  // Written, the first owes nothing: the same send now fits again.
  EXPECT_EQ(hub.unwrittenInRam(), 0u);
  ASSERT_TRUE(a->finalizeFiles().complete);
  fs::remove(a->finalURLs[0]);
  auto c = prepareRecv({makeUUID(), "t", {{0, "c.bin", size, 1.0}}}, "sender-C", fs::path(disk) / makeUUID(), hub);
  EXPECT_EQ(hub.unwrittenInRam(), size);
  hub.remove(c);
  EXPECT_EQ(hub.unwrittenInRam(), 0u) << "a closed session still holds its promise";
}

}  // namespace
}  // namespace tessora
