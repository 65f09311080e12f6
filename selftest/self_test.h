// The headless "--selftest" run: every feature once, end to end, inside one
// process on the loopback interface; a heading per scenario, and a verdict
// line with exit status 0 or 1. The user's own settings keys are saved before
// the run and put back after it (see settings_backup.h); the run keeps its
// files in a private folder under the system temporary folder and its
// settings in a private domain, so a Tessora of the same user that runs
// meanwhile is left alone.
#pragma once

#include <ostream>

namespace tessora {

struct SelfTest {
  // The peer port of the run; the web channel listens one below, discovery one above.
  static constexpr unsigned short peerPort = 42123;
  // Test-only: the scenario of this name (its heading without the arrow)
  // fails on purpose once its work is done, to exercise the failure path.
  static constexpr const char* faultVariable = "TESSORA_TEST_SELFTEST_FAULT";

  // Runs every scenario and prints the verdict; returns the exit status.
  static int runAll(std::ostream& out, std::ostream& err);
  // Unbuffered output, the run, and the process exit with its status.
  [[noreturn]] static void runAndExit();
};

}  // namespace tessora
