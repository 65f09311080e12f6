/*
 * Runs folder scanning and positioned file access against real files under a temporary home. The
 * scan tests build a tree, pass its paths to FileScanner::collect and compare sorted relative
 * names, or go through scanError to compare the refusal text. The RandomAccessFile tests check
 * sizes on disk, bytes read back and error messages. No state passes between tests, but the steps
 * inside one build on files left by the steps before.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/errors.h"
#include "temp_home.h"
#include "transfer/file_scanner.h"
#include "transfer/random_access_file.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed before the path is returned and a scan
  // sees the final size. Empty content still leaves a file, of zero bytes.
  fs::path make(const fs::path& rel, const std::string& content = "x") {
    auto p = home.root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Directory iteration has no promised order, hence the sort. Expected lists must be written in
  // byte order: ".env" before "folder-link/p.png" before "shortcut.bin".
  static std::vector<std::string> relatives(const std::vector<ScannedFile>& list) {
    std::vector<std::string> out;
    for (auto& f : list) out.push_back(f.relative);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Catches AppError only; another exception type escapes and fails the test. The closing text
  // stands for a scan that went through.
  static std::string scanError(const std::vector<fs::path>& urls) {
    try {
      FileScanner::collect(urls);
    } catch (const AppError& e) {
      return e.what();
    }
    return "(no error)";
  }
  testing::TempHome home;
};

TEST_F(FileAccessTest, FolderScanKeepsTheTreeAndSkipsHiddenEntriesAndLinks) {
  make("Photos/a.jpg", "aaaa");
  make("Photos/trip/b.jpg", "");
  make("Photos/.hidden");
  make("Photos/.cache/inside.jpg");
  // The colon comes back as an underscore in the relative name, so this file is expected as
  // x_y.txt.
  make("Photos/trip/x:y.txt");
  make("outside.txt");
  fs::create_symlink(home.root() / "outside.txt", home.root() / "Photos" / "link.txt");
  // Points at an ancestor of Photos: a scan that followed it would come round to Photos again.
  fs::create_directory_symlink(home.root(), home.root() / "Photos" / "loop");
  auto list = FileScanner::collect({home.root() / "Photos"});
  EXPECT_EQ(relatives(list), (std::vector<std::string>{"Photos/a.jpg", "Photos/trip/b.jpg", "Photos/trip/x_y.txt"}));
  for (auto& f : list) {
    if (f.relative == "Photos/a.jpg") {
      EXPECT_EQ(f.size, 4u);
      EXPECT_GT(f.modified, 1.6e9);
      EXPECT_EQ(f.url, home.root() / "Photos" / "a.jpg");
    }
    if (f.relative == "Photos/trip/b.jpg") {
      EXPECT_EQ(f.size, 0u);
    }
  }
}

TEST_F(FileAccessTest, DroppedFilesAndLinksAreTakenByTheirNames) {
  auto hidden = make(".env", "secret-ish");
  auto target = make("data/real.bin", "12345");
  fs::create_symlink(target, home.root() / "shortcut.bin");
  auto folderLink = home.root() / "folder-link";
  make("Album/p.png");
  fs::create_directory_symlink(home.root() / "Album", folderLink);
  // The missing path is dropped without an error because other files were found; alone, it ends in
  // the error NothingToSend checks.
  auto list = FileScanner::collect({hidden, home.root() / "shortcut.bin", home.root() / "missing", folderLink});
  EXPECT_EQ(relatives(list), (std::vector<std::string>{".env", "folder-link/p.png", "shortcut.bin"}));
  for (auto& f : list) {
    if (f.relative == "shortcut.bin") {
      // Five bytes is the length of "12345", so the size comes from the link's target.
      EXPECT_EQ(f.size, 5u);
    }
  }
}

TEST_F(FileAccessTest, NothingToSend) {
  fs::create_directories(home.root() / "empty");
  make("only-hidden/.a");
  EXPECT_EQ(scanError({home.root() / "empty"}), "没有可发送的文件");
  EXPECT_EQ(scanError({home.root() / "only-hidden"}), "没有可发送的文件");
  EXPECT_EQ(scanError({home.root() / "nothing-here"}), "没有可发送的文件");
}

TEST_F(FileAccessTest, TwentyThousandFilesPassOneMoreFails) {
  auto dir = home.root() / "many";
  fs::create_directories(dir);
  // Each stream closes within its own iteration, so the loop does not pile up open descriptors.
  for (int i = 0; i < 20000; ++i) std::ofstream(dir / std::to_string(i));
  EXPECT_EQ(FileScanner::collect({dir}).size(), 20000u);
  std::ofstream(dir / "one-more");
  EXPECT_EQ(scanError({dir}), "一次最多发送 2 万个文件，请拆开再传");
  // The limit counts across everything dropped at once.
  fs::remove(dir / "one-more");
  // The folder is back at 20000, so the file outside it is number 20001.
  EXPECT_EQ(scanError({dir, make("extra.txt")}), "一次最多发送 2 万个文件，请拆开再传");
}

TEST_F(FileAccessTest, PositionedReadsAndWrites) {
  auto path = (home.root() / "sub" / "part.bin").string();
  {
    // The folder "sub" does not exist yet, so opening for writing has to create it. The full
    // length is there before the first write.
    RandomAccessFile w(RandomAccessFile::Writing{}, path, 10);
    EXPECT_EQ(fs::file_size(path), 10u);
    w.write(6, bytesOf("WXYZ"));
    // Written after the block at 6, since writes may come in any order. Offsets 3 to 5 are never
    // filled, and no check looks at them.
    w.write(0, bytesOf("ABC"));
    w.write(3, {});
  }
  {
    // Reopening for the same length keeps what was written (resume).
    RandomAccessFile w(RandomAccessFile::Writing{}, path, 10);
    RandomAccessFile r(RandomAccessFile::Reading{}, path);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r.read(0, 3), bytesOf("ABC"));
    // From offset 6 only 10 - 6 = 4 of the 100 bytes asked for exist.
    EXPECT_EQ(r.read(6, 100), bytesOf("WXYZ"));  // short at the end
    // A file that shrank after it was measured just gives less.
    fs::resize_file(path, 7);
    // Seven bytes leave offsets 0 to 6, so a read at 6 gets one byte; a read wholly past the end
    // gives an empty result and does not throw.
    EXPECT_EQ(r.read(6, 4), bytesOf("W"));
    EXPECT_TRUE(r.read(50, 4).empty());
  }
  {
    // Unlike reopening at the same length, a smaller one cuts the file, here from 10 bytes to 2.
    RandomAccessFile shrink(RandomAccessFile::Writing{}, path, 2);
    EXPECT_EQ(fs::file_size(path), 2u);
  }
  try {
    RandomAccessFile r(RandomAccessFile::Reading{}, (home.root() / "nope").string());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "无法打开文件：" + (home.root() / "nope").string());
  }
}

TEST_F(FileAccessTest, FullDiskIsReportedWhenReserving) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  auto mnt = home.root() / "small";
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here: " << strerror(errno);
  std::string message;
  try {
    // 4 MiB cannot fit in 1 MiB, and the error must come from the constructor, as nothing is
    // written here. Without a throw the message stays empty and the comparison fails. The 64 KiB
    // file afterwards must still fit.
    RandomAccessFile w(RandomAccessFile::Writing{}, (mnt / "big.bin").string(), 4 * 1024 * 1024);
  } catch (const AppError& e) {
    message = e.what();
  }
  { RandomAccessFile fits(RandomAccessFile::Writing{}, (mnt / "small.bin").string(), 64 * 1024); }
  // MNT_DETACH takes the mount out of the tree even if something still holds it busy.
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(message, "磁盘空间不足，无法预分配 4.0 MB");
}

}  // namespace
}  // namespace tessora
