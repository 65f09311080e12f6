#include "web/phone_outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "core/errors.h"
#include "temp_home.h"
#include "web/qr_code.h"
#include "test_bytes.h"

namespace tessora::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct ZipEntry {
  std::string bytes;
  uint16_t method;
};

std::map<std::string, ZipEntry> readZip(const fs::path& p) {
  std::map<std::string, ZipEntry> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    out[st.name] = {bytes, st.comp_method};
  }
  zip_close(z);
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path temp = home.root() / "tmp";
  fs::path src = home.root() / "src";
  void SetUp() override { fs::create_directories(temp); }
};

TEST_F(OutboxTest, OneFileGoesUnderItsOwnName) {
  PhoneOutbox box(temp);
  writeFile(src / "报告.pdf", "pdf");
  auto job = box.enqueue({src / "报告.pdf"});
  EXPECT_EQ(job.title, "报告.pdf");
  EXPECT_EQ(job.count, 1);
  EXPECT_EQ(job.size, 3u);
  EXPECT_EQ(job.localPath, (src / "报告.pdf").string());
  auto [files, texts] = box.snapshot("");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sessionId, job.sessionId);
  EXPECT_FALSE(files[0].tempZip);
  EXPECT_EQ(files[0].fromId, "");
}

TEST_F(OutboxTest, SeveralFilesAndAFolderBecomeOneArchive) {
  PhoneOutbox box(temp);
  auto photo = randomBytes(200000, 1);
  std::string text(100000, 'z');
  writeFile(src / "a" / "相片.jpg", photo);
  writeFile(src / "b" / "相片.jpg", "second of the same name");
  writeFile(src / "dir" / "x.txt", text);
  writeFile(src / "dir" / "sub" / "y.mp4", "video");
  writeFile(src / "dir" / "sub" / "deeper" / "z.bin", "zz");
  auto two = box.enqueue({src / "a" / "相片.jpg", src / "b" / "相片.jpg"});
  EXPECT_EQ(two.title, "2 个文件");
  EXPECT_EQ(two.count, 2);
  auto entries = readZip(two.localPath);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["相片.jpg"].bytes, photo);
  EXPECT_EQ(entries["相片.jpg"].method, ZIP_CM_STORE);  // compressed already: stored
  EXPECT_EQ(entries["相片 (1).jpg"].bytes, "second of the same name");

  auto folder = box.enqueue({src / "dir"});
  EXPECT_EQ(folder.title, "3 个文件");
  EXPECT_EQ(folder.count, 3);
  EXPECT_EQ(folder.size, fs::file_size(folder.localPath));
  entries = readZip(folder.localPath);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["dir/x.txt"].bytes, text);
  EXPECT_EQ(entries["dir/x.txt"].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries["dir/sub/y.mp4"].bytes, "video");
  EXPECT_EQ(entries["dir/sub/deeper/z.bin"].bytes, "zz");

  auto [files, texts] = box.snapshot("");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "Tessora文件.zip");
  EXPECT_TRUE(files[1].tempZip);
  EXPECT_EQ(files[1].path, fs::path(folder.localPath));
  // Cancelling the job removes its archive; the other stays.
  box.cancel(folder.sessionId);
  EXPECT_FALSE(fs::exists(folder.localPath));
  EXPECT_TRUE(fs::exists(two.localPath));
  EXPECT_EQ(box.file(files[1].id), std::nullopt);
}

TEST_F(OutboxTest, ScannerAndArchiveFailuresQueueNothing) {
  PhoneOutbox box(temp);
  EXPECT_THROW(box.enqueue({src / "missing"}), std::exception);
  writeFile(src / "ok.txt", "x");
  writeFile(src / "locked.txt", "y");
  fs::permissions(src / "locked.txt", fs::perms::none);
  if (::access((src / "locked.txt").c_str(), R_OK) != 0) {  // root reads anything
    try {
      box.enqueue({src / "ok.txt", src / "locked.txt"});
      ADD_FAILURE() << "an unreadable file was packed";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.what(), "打包到手机失败");
    }
  }
  EXPECT_TRUE(box.snapshot("").first.empty());
}

TEST_F(OutboxTest, LimitsPushOutTheOldest) {
  PhoneOutbox box(temp);
  writeFile(src / "1.txt", "1");
  writeFile(src / "2.txt", "2");
  auto archive = box.enqueue({src / "1.txt", src / "2.txt"});
  for (int i = 0; i < 40; ++i) {
    writeFile(src / ("up" + std::to_string(i)), "u");
    box.enqueueSaved(src / ("up" + std::to_string(i)), "pA");
  }
  auto [files, texts] = box.snapshot("");
  ASSERT_EQ(files.size(), 40u);
  EXPECT_EQ(files.front().name, "up0");
  EXPECT_FALSE(fs::exists(archive.localPath));  // the pushed-out archive is gone
  EXPECT_TRUE(fs::exists(src / "up0"));          // a phone's file is the user's: kept

  box.enqueueText(" \n\t ");
  EXPECT_TRUE(box.snapshot("").second.empty());
  for (int i = 0; i < 51; ++i) box.enqueueText(" t" + std::to_string(i) + "\n");
  auto all = box.snapshot("").second;
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().text, "t1");
  EXPECT_EQ(all.back().text, "t50");
  EXPECT_TRUE(box.snapshot("pA").first.empty());
}

TEST_F(OutboxTest, DownloadIsReportedOncePerComputerFile) {
  PhoneOutbox box(temp);
  writeFile(src / "a.txt", "a");
  auto job = box.enqueue({src / "a.txt"});
  box.enqueueSaved(src / "a.txt", "pA");
  auto [files, texts] = box.snapshot("");
  EXPECT_EQ(box.markDownloaded(files[0].id), job.sessionId);
  EXPECT_EQ(box.markDownloaded(files[0].id), std::nullopt);
  EXPECT_EQ(box.markDownloaded(files[1].id), std::nullopt);
  EXPECT_EQ(box.markDownloaded("nothing"), std::nullopt);
}

TEST_F(OutboxTest, PartsThatCoverTheFileCountAsADownload) {
  PhoneOutbox box(temp);
  writeFile(src / "a.mp4", std::string(100, 'a'));
  writeFile(src / "b.mp4", std::string(100, 'b'));
  auto jobA = box.enqueue({src / "a.mp4"});
  auto jobB = box.enqueue({src / "b.mp4"});
  box.enqueueSaved(src / "a.mp4", "pA");
  auto [files, texts] = box.snapshot("");
  auto a = files[0].id, b = files[1].id, phones = files[2].id;
  // A download cut at 90 %, then resumed: in out of order, overlapping, touching.
  EXPECT_EQ(box.markDelivered(a, "v1", 50, 40, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(a, "v1", 10, 45, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(a, "v1", 90, 10, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(a, "v1", 0, 10, 100), jobA.sessionId);
  EXPECT_EQ(box.markDelivered(a, "v1", 0, 100, 100), std::nullopt);  // once
  // A cut answer's part never completes a download, however much it brought;
  // it counts once another answer arrives.
  EXPECT_EQ(box.markDelivered(b, "v0", 0, 100, 100, true), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v0", 0, 90, 100, true), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v0", 90, 10, 100), jobB.sessionId);
  box.cancel(jobB.sessionId);
  jobB = box.enqueue({src / "b.mp4"});
  b = box.snapshot("").first.back().id;
  // Parts of an older version do not add to the new one's.
  EXPECT_EQ(box.markDelivered(b, "v1", 0, 60, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v2", 60, 40, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v2", 0, 59, 100), std::nullopt);  // one byte short
  // Nonsense parts change nothing.
  EXPECT_EQ(box.markDelivered(b, "v2", 50, 60, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v2", 0, 0, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered(b, "v2", 59, 1, 100), jobB.sessionId);
  // A phone's file is never reported; nor an unknown one.
  EXPECT_EQ(box.markDelivered(phones, "v1", 0, 100, 100), std::nullopt);
  EXPECT_EQ(box.markDelivered("nothing", "v1", 0, 100, 100), std::nullopt);
}

TEST_F(OutboxTest, PartsOfTwoBrowsersNeverMakeADownload) {
  PhoneOutbox box(temp);
  writeFile(src / "v.mp4", std::string(100, 'v'));
  auto job = box.enqueue({src / "v.mp4"});
  auto id = box.snapshot("").first[0].id;
  // One phone's download cut at 90 %; another phone's player fetches the rest.
  EXPECT_EQ(box.markDelivered(id, "v1", 0, 90, 100, true, "phoneA"), std::nullopt);
  EXPECT_EQ(box.markDelivered(id, "v1", 90, 10, 100, false, "phoneB"), std::nullopt);
  // The first phone resumes: now it has the whole file.
  EXPECT_EQ(box.markDelivered(id, "v1", 90, 10, 100, false, "phoneA"), job.sessionId);
  // Past the bound of browsers, a new one earns nothing.
  writeFile(src / "w.mp4", std::string(100, 'w'));
  auto job2 = box.enqueue({src / "w.mp4"});
  auto w = box.snapshot("").first[1].id;
  for (size_t i = 0; i < PhoneOutbox::maxDownloaders; ++i)
    EXPECT_EQ(box.markDelivered(w, "v1", 0, 10, 100, false, "b" + std::to_string(i)), std::nullopt);
  EXPECT_EQ(box.markDelivered(w, "v1", 0, 100, 100, true, "late"), std::nullopt);
  EXPECT_EQ(box.markDelivered(w, "v1", 10, 90, 100, false, "late"), std::nullopt);
  // One of those it kept completes.
  EXPECT_EQ(box.markDelivered(w, "v1", 10, 90, 100, false, "b3"), job2.sessionId);
}

TEST_F(OutboxTest, ScatteredPartsAreBounded) {
  PhoneOutbox box(temp);
  writeFile(src / "c.bin", std::string(1000, 'c'));
  auto job = box.enqueue({src / "c.bin"});
  auto id = box.snapshot("").first[0].id;
  // Every other byte until the runs are at their bound: one more earns nothing.
  const uint64_t edge = 2 * PhoneOutbox::maxRuns;
  for (uint64_t i = 0; i < edge; i += 2) EXPECT_EQ(box.markDelivered(id, "v", i, 1, 1000), std::nullopt);
  EXPECT_EQ(box.markDelivered(id, "v", edge, 1, 1000), std::nullopt);
  // All but that byte: still missing.
  EXPECT_EQ(box.markDelivered(id, "v", 1, edge - 1, 1000), std::nullopt);
  EXPECT_EQ(box.markDelivered(id, "v", edge + 1, 1000 - edge - 1, 1000), std::nullopt);
  EXPECT_EQ(box.markDelivered(id, "v", edge, 1, 1000), job.sessionId);
}

TEST_F(OutboxTest, ArchivesOfEndedRunsAreRemovedAtStart) {
  // A run still going (its lock is held) and two that ended.
  ArchiveFolder live(temp);
  auto liveZip = live.path() / "Tessora文件-1.zip";
  writeFile(liveZip, "zip");
  auto root = ArchiveFolder::userRoot(temp);
  writeFile(root / "outbox-dead0001" / ".lock", "");
  writeFile(root / "outbox-dead0001" / "Tessora文件-2.zip", "zip");
  writeFile(root / "outbox-dead0002" / "Tessora文件-3.zip", "zip");
  writeFile(root / "unrelated" / "keep.txt", "x");
  PhoneOutbox next(temp);
  EXPECT_TRUE(fs::exists(liveZip));
  EXPECT_FALSE(fs::exists(root / "outbox-dead0001"));
  EXPECT_FALSE(fs::exists(root / "outbox-dead0002"));
  EXPECT_TRUE(fs::exists(root / "unrelated" / "keep.txt"));
}

TEST_F(OutboxTest, ArchiveFolderIsPrivate) {
  // Someone else's folder in a shared temporary folder is not used.
  auto root = ArchiveFolder::userRoot(temp);
  fs::create_directories(root);
  fs::permissions(root, fs::perms::all);
  ArchiveFolder folder(temp);
  EXPECT_THROW(folder.path(), std::system_error);
}

TEST_F(OutboxTest, ArchiveOverFourGiB) {
  // A sparse 4.1 GiB file of a stored kind: the archive needs zip64.
  auto big = src / "big.mp4";
  fs::create_directories(src);
  struct statvfs vfs{};
  if (::statvfs(home.root().c_str(), &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < (uint64_t(6) << 30))
    GTEST_SKIP() << "needs 6 GiB free for a 4.1 GiB archive";
  uint64_t size = (uint64_t(41) << 30) / 10;
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, off_t(size - 3)), 3);
    ::close(fd);
  }
  writeFile(src / "small.txt", "small");
  auto out = home.root() / "big.zip";
  PhoneOutbox::makeZip(
      {{big, "big.mp4", size, 0}, {src / "small.txt", "small.txt", 5, 0}}, out);
  EXPECT_GT(fs::file_size(out), size);
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "big.mp4", 0, &st), 0);
  EXPECT_EQ(st.size, size);
  zip_file_t* f = zip_fopen(z, "small.txt", 0);
  char buf[8] = {};
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "small");
  zip_fclose(f);
  // The tail of the big entry is right: stored, so it can be read at its offset.
  zip_file_t* b = zip_fopen(z, "big.mp4", 0);
  ASSERT_EQ(zip_fseek(b, zip_int64_t(size - 3), SEEK_SET), 0);
  char tail[4] = {};
  EXPECT_EQ(zip_fread(b, tail, 3), 3);
  EXPECT_STREQ(tail, "end");
  zip_fclose(b);
  zip_close(z);
}

TEST(QrCode, TerminalDrawingIsTheMatrix) {
  auto qr = makeQr("http://192.168.1.20:41788");
  ASSERT_GE(qr.size, 21);
  auto text = terminalQr(qr, 2, false);
  // Read the half blocks back: each line holds two module rows.
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    auto e = text.find('\n', p);
    lines.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  int width = qr.size + 4;
  ASSERT_EQ(int(lines.size()), (width + 1) / 2);
  for (int row = 0; row < int(lines.size()); ++row) {
    std::string_view line = lines[size_t(row)];
    int x = 0;
    size_t i = 0;
    while (i < line.size()) {
      bool top, bottom;
      if (line[i] == ' ') {
        top = bottom = false;
        i += 1;
      } else {
        auto glyph = line.substr(i, 3);
        top = glyph == "█" || glyph == "▀";
        bottom = glyph == "█" || glyph == "▄";
        i += 3;
      }
      EXPECT_EQ(top, qr.at(x - 2, row * 2 - 2)) << row << "," << x;
      EXPECT_EQ(bottom, qr.at(x - 2, row * 2 - 1)) << row << "," << x;
      ++x;
    }
    EXPECT_EQ(x, width);
  }
}

TEST(QrCode, ScannerReadsTheCode) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg missing";
  std::string url = "http://10.0.0.7:41788";
  auto qr = makeQr(url);
  // A plain PGM image, 4 pixels per module, 4 modules of quiet zone.
  int scale = 4, quiet = 4, side = (qr.size + 2 * quiet) * scale;
  TempHome home;
  auto image = home.root() / "qr.pgm";
  std::ofstream out(image, std::ios::binary);
  out << "P5\n" << side << " " << side << "\n255\n";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) out.put(qr.at(x / scale - quiet, y / scale - quiet) ? char(0) : char(255));
  out.close();
  std::string cmd = "/usr/bin/zbarimg --raw -q " + image.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), url + "\n");
}

}  // namespace
}  // namespace tessora::testing
