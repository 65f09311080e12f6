/*
 * Runs the self check with TMPDIR pointed at a fresh, empty folder and requires that it neither
 * throws nor leaves an entry there.
 */
#include "core/core_self_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/names.h"

namespace tessora {
namespace {

TEST(CoreSelfCheck, PassesAndLeavesNothingInTheTemporaryFolder) {
  namespace fs = std::filesystem;
  auto tmp = fs::temp_directory_path() / ("tessora-check-" + makeUUID());
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_NO_THROW(CoreSelfCheck::run());
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tessora
