#include "selftest/self_test.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/core_self_check.h"
#include "persist/paths.h"
#include "persist/settings_store.h"
#include "selftest/self_test_run.h"
#include "core/language.h"

namespace tessora {

using namespace selftest;
using namespace std::chrono_literals;

namespace {

// One self-check at a time per user: runs share the peer port and the
// private settings domain.
class RunLock {
 public:
  RunLock() = default;
  // Not copyable: a second owner would close the same descriptor, and closing it is what releases
  // the lock.
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits while another run holds the lock; false when it still does after
  // the bound. Without a lock file to be had the run goes on unguarded.
  bool acquire(const fs::path& folder, std::ostream& out) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fd_ = ::open((folder / SelfTest::lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || tryLock()) return true;
    if (errno != EWOULDBLOCK) return true;
    out << tr("等另一个自检结束…") << '\n' << std::flush;
    auto deadline = Steady::now() + std::chrono::seconds(waitSeconds());
    while (Steady::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      if (tryLock()) return true;
      if (errno != EWOULDBLOCK) return true;
    }
    return false;
  }

 private:
  // Does not wait. On false, errno still tells why, and acquire reads it at once, so nothing may
  // be put between the two.
  bool tryLock() {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  // Takes the variable only when the whole text is a number from 0 to 3600. "10s" stops at the 's'
  // and "" has no digits, so both give the default; "0" makes acquire give up after its first
  // attempt.
  static int waitSeconds() {
    if (const char* text = std::getenv(SelfTest::lockWaitVariable)) {
      char* end = nullptr;
      long v = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && v >= 0 && v <= 3600) return int(v);
    }
    return SelfTest::lockWaitSeconds;
  }

  // Stays negative when no lock file could be opened; the destructor then has nothing to release.
  int fd_ = -1;
};

}  // namespace

// Changes a value only when it is one a self-check writes: a port of 41999 goes back to 41789, any
// other name or port stays as it is.
void SelfTest::scrubLeftovers(SettingsDomain& domain) {
  auto name = domain.string("deviceName");
  if (name && (*name == kDeviceName || *name == kPersistName))
    domain.setString("deviceName", SettingsStore::defaultDeviceName());
  if (auto port = domain.integer("port"))
    for (uint16_t p : kRunPorts)
      if (*port == p) domain.setInteger("port", SettingsStore::defaultPort);
}

void SelfTest::scrubUserLeftovers() {
  auto folder = paths::settingsFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  int fd = ::open((folder / lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The same lock file as RunLock uses. If a self-check holds it, the values found may be in use
  // by that run, so nothing is touched.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    try {
      scrubLeftovers(*SettingsDomain::open(SettingsDomain::standardName));
    } catch (const std::exception&) {
      // Settings that cannot be opened are reported by whatever opens them next.
    }
  }
  ::close(fd);
}

int SelfTest::runAll(std::ostream& out, std::ostream& err) {
  auto folder = paths::settingsFolder();
  RunLock lock;
  if (!lock.acquire(folder, out)) {
    err << tr("自检失败：另一个自检还在运行") << '\n' << std::flush;
    return 1;
  }
  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto root = temp / ("tessora-selftest-" + makeUUID());
  // Before anything else: the file that records the run's folder and any
  // write into the user's settings, so that a kill is mended at the next start.
  auto backup = SettingsBackup::save(folder, root);

  std::string error;
  try {
    heading(out, N_("→ 协议与安全路径"));
    CoreSelfCheck::run();
    checkFault(verbatim("协议与安全路径"));
    Run run(out, root, *backup);
    error = run.execute();
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = N_("未知错误");
  }
  try {
    backup->restore();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  if (error.empty()) {
    out << tr("自检通过：全部功能正常") << '\n' << std::flush;
    return 0;
  }
  err << tr("自检失败：{0}", display(error)) << '\n' << std::flush;
  return 1;
}

void SelfTest::runAndExit() {
  // Unbuffered, like the stream below, so that lines appear at once and none is lost if the
  // process dies midway.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  int status = runAll(std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // exit does not unwind this stack, which is fine here: runAll has returned, so its lock, backup
  // and engine are already released.
  std::exit(status);
}

}  // namespace tessora
