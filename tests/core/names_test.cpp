#include "core/names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace tessora {
namespace {

namespace fs = std::filesystem;

// A table of texts through one guard: each comes out as given, or the
// failure names the text that went in.
template <class Out>
void expectEach(Out (*guard)(std::string_view), std::initializer_list<std::pair<std::string, Out>> cases) {
  for (const auto& [in, out] : cases) EXPECT_EQ(guard(in), out) << in;
}

TEST(PathGuard, SanitizeFileName) {
  expectEach(&PathGuard::sanitizeFileName, {
      {"a/b:c", "a_b_c"},
      {"  报告.pdf\n", "报告.pdf"},
      {"\u3000报告\u3000", "报告"},
      {"", "未命名"},
      {"   ", "未命名"},
      {"..", "_"},
      {".", "_"},
      {"...", "..."},
      {"a\\b*c?d\"e<f>g|h\ti", "a_b_c_d_e_f_g_h_i"},
      {"x\r\ny", "x__y"},
  });
}

TEST(PathGuard, ControlsAndDirectionMarksAreDropped) {
  expectEach(&PathGuard::sanitizeFileName, {
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"\u202A\u202B\u202C\u202D\u202Ea.txt", "a.txt"},
      {"\u2066b\u2067c\u2068d\u2069.txt", "bcd.txt"},
      {"e\u200E\u200Ff\u061C.txt", "ef.txt"},
      {std::string("g\0h", 3) + "\x01\x1b\x7f.txt", "gh.txt"},
      {"i\xC2\x85\xC2\x9Fj.txt", "ij.txt"},
      {"\u202E", "未命名"},
      {"\u202E..", "_"},
      {" \u202E 报告.pdf", "报告.pdf"},
      // Joiners and marks that belong to the text stay.
      {"👨\u200D👩.txt", "👨\u200D👩.txt"},
      {"עברית.txt", "עברית.txt"},
  });
  // Every path goes through the same names: a peer's offered folder too.
  EXPECT_EQ(PathGuard::sanitizeRelativePath("相册\u202E/\u2066夕阳.jpg"), "相册/夕阳.jpg");
}

TEST(PathGuard, UnhiddenComponents) {
  expectEach(&PathGuard::unhidden, {
      {".ssh/authorized_keys", "_ssh/authorized_keys"},
      {".config/autostart/x.desktop", "_config/autostart/x.desktop"},
      {"a/..b/.c.d/e.", "a/__b/_c.d/e."},
      {"photo.jpg", "photo.jpg"},
      {"相册/.DS", "相册/_DS"},
  });
}

TEST(PathGuard, NameLimitCountsCharactersNotBytes) {
  EXPECT_EQ(PathGuard::sanitizeFileName(std::string(200, 'a')), std::string(180, 'a'));
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "夕";
  std::string expect;
  for (int i = 0; i < 180; ++i) expect += "夕";
  EXPECT_EQ(PathGuard::sanitizeFileName(chinese), expect);
  // An emoji with a skin-tone modifier and a flag are one character each.
  std::string emoji;
  // 179 letters leave room for exactly one more character, so the emoji fits only if its code
  // points count together.
  for (int i = 0; i < 179; ++i) emoji += "a";
  EXPECT_EQ(PathGuard::sanitizeFileName(emoji + "👍🏽" + "zzz"), emoji + "👍🏽");
  EXPECT_EQ(PathGuard::sanitizeFileName(emoji + "🇨🇳" + "z"), emoji + "🇨🇳");
}

TEST(PathGuard, SanitizeRelativePath) {
  expectEach(&PathGuard::sanitizeRelativePath, {
      {"../etc/passwd", std::nullopt},
      {"a/../b", std::nullopt},
      {"相册/夕阳.JPG", "相册/夕阳.JPG"},
      {"a\\b/./c", "a/b/c"},
      {"/a//b/", "a/b"},
      {"docs/.DS_Store", std::nullopt},
      {"Thumbs.db", std::nullopt},
      {"thumbs.db", "thumbs.db"},
      {"", std::nullopt},
      {"./", std::nullopt},
      {"/./.", std::nullopt},
      {"x/ .. /y", "x/_/y"},
      {"a:b/c?d", "a_b/c_d"},
  });
}

class UniquePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here; the folder is left for uniquePath to create.
    root = fs::temp_directory_path() / ("tessora-names-" + makeUUID());
  }
  void TearDown() override { fs::remove_all(root); }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root;
};

TEST_F(UniquePathTest, CreatesParentsAndNumbersTakenNames) {
  auto first = PathGuard::uniquePath(root, "相册/夕阳.JPG");
  EXPECT_EQ(first, root / "相册" / "夕阳.JPG");
  EXPECT_TRUE(fs::is_directory(root / "相册"));
  EXPECT_FALSE(fs::exists(first));
  // uniquePath returns a free name without creating the file, so the name must be taken by hand
  // before the next call can give "(1)".
  touch(first);
  auto second = PathGuard::uniquePath(root, "相册/夕阳.JPG");
  EXPECT_EQ(second.filename(), "夕阳 (1).JPG");
  touch(second);
  EXPECT_EQ(PathGuard::uniquePath(root, "相册/夕阳.JPG").filename(), "夕阳 (2).JPG");

  touch(root / "README");
  EXPECT_EQ(PathGuard::uniquePath(root, "README").filename(), "README (1)");
  // A folder or a dangling link also occupies the name.
  fs::create_directories(root / "dir");
  EXPECT_EQ(PathGuard::uniquePath(root, "dir").filename(), "dir (1)");
  // The target does not exist, so a check that follows links would call this name free.
  fs::create_symlink(root / "missing", root / "link.txt");
  EXPECT_EQ(PathGuard::uniquePath(root, "link.txt").filename(), "link (1).txt");
}

TEST(MeetCode, SymmetricFourDigits) {
  EXPECT_EQ(MeetCode::of("b-id", "a-id"), MeetCode::of("a-id", "b-id"));
  int belowThousand = 0;
  // About one code in ten starts with 0, so 2000 ids are ample to meet one.
  for (int i = 0; i < 2000; ++i) {
    auto code = MeetCode::of("device-" + std::to_string(i), "peer");
    ASSERT_EQ(code.size(), 4u);
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9');
    if (code[0] == '0') ++belowThousand;
  }
  EXPECT_GT(belowThousand, 0);  // leading zeros are kept
  // FNV-1a of "a|b" from the offset basis: 0x5F2F1F5B... mod 10000, computed independently.
  uint32_t h = 2166136261u;
  for (unsigned char c : std::string("a|b")) h = (h ^ c) * 16777619u;
  char expect[8];
  std::snprintf(expect, sizeof expect, "%04u", h % 10000);
  // The ids are passed in reverse, yet the hash is over "a|b": the smaller id goes first, which
  // makes both sides agree.
  EXPECT_EQ(MeetCode::of("b", "a"), expect);
}

TEST(ByteFormat, SizeSpeedEta) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB and prints as 1024.0 KB. TB is
  // the last unit, so 2^52 becomes 4096.0 TB.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},         {1023, "1023 B"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},   {1048576, "1.0 MB"},        {1048575, "1024.0 KB"},
      {1ull << 40, "1.0 TB"}, {1ull << 52, "4096.0 TB"},
  };
  for (auto [n, text] : sizes) EXPECT_EQ(ByteFormat::size(n), text) << n;
  EXPECT_EQ(ByteFormat::speed(0.5), "0 B/s");
  EXPECT_EQ(ByteFormat::speed(1), "1 B/s");
  EXPECT_EQ(ByteFormat::speed(512.9), "512 B/s");
  EXPECT_EQ(ByteFormat::speed(1536), "1.5 KB/s");
  EXPECT_EQ(ByteFormat::speed(std::nan("")), "0 B/s");
  EXPECT_EQ(ByteFormat::eta(100, 0), "计算中");
  EXPECT_EQ(ByteFormat::eta(100, 1), "计算中");
  EXPECT_EQ(ByteFormat::eta(100, std::nan("")), "计算中");
  EXPECT_EQ(ByteFormat::eta(90, 2), "还剩 45 秒");
  EXPECT_EQ(ByteFormat::eta(606, 2), "还剩 5 分 3 秒");
  // 7500 / 2 is 3750 seconds, or 1 h 2 min 30 s; once hours are shown the seconds are left out.
  EXPECT_EQ(ByteFormat::eta(7500, 2), "还剩 1 小时 2 分");
}

}  // namespace
}  // namespace tessora
