// The headless "--selftest" run: every scenario once, a heading per scenario,
// and a verdict line with exit status 0 or 1.
#pragma once

#include <ostream>

namespace tessora {

struct SelfTest {
  // Runs every scenario and prints the verdict; returns the exit status.
  static int runAll(std::ostream& out, std::ostream& err);
};

}  // namespace tessora
