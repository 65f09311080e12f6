// The headless "--selftest" run: every feature once, end to end, inside one
// process on the loopback interface; a heading per scenario, and a verdict
// line with exit status 0 or 1. The run keeps its files in a private folder
// under the system temporary folder and its settings in a private domain, so
// a Tessora of the same user that runs meanwhile is left alone; should it
// have to write the user's settings, it undoes only its own writes (see
// settings_backup.h). Runs of one user take turns: they share the port.
#pragma once

#include <ostream>

namespace tessora {

class SettingsDomain;

struct SelfTest {
  // The peer port of the run; the web channel listens one below, discovery one above.
  static constexpr unsigned short peerPort = 42123;
  // Test-only: the scenario of this name (its heading without the arrow)
  // fails on purpose once its work is done, to exercise the failure path.
  static constexpr const char* faultVariable = "TESSORA_TEST_SELFTEST_FAULT";
  // Test-only: when set, the run behaves as if its private settings domain
  // could not be opened and works in the user's own one.
  static constexpr const char* userDomainVariable = "TESSORA_TEST_SELFTEST_USER_DOMAIN";
  // In the settings folder: held by the run for its whole life.
  static constexpr const char* lockFileName = "tessora-selftest.lock";
  // How long a run waits for another one to end; the variable (seconds) is test-only.
  static constexpr int lockWaitSeconds = 120;
  static constexpr const char* lockWaitVariable = "TESSORA_TEST_SELFTEST_LOCK_WAIT";

  // At the start of every process, on the user's own settings: the names and
  // ports that only a self-check gives its settings go back to the defaults,
  // should a run (of any version) have left them there.
  static void scrubLeftovers(SettingsDomain& userDomain);
  // The same on the user's standard domain, unless a run is alive: a run in
  // the user's own settings owns those values then, and its backup puts the
  // user's back. Holds the runs' lock while it works, so none starts meanwhile.
  static void scrubUserLeftovers();

  // Runs every scenario and prints the verdict; returns the exit status.
  static int runAll(std::ostream& out, std::ostream& err);
  // Unbuffered output, the run, and the process exit with its status.
  [[noreturn]] static void runAndExit();
};

}  // namespace tessora
