// What a self-check may leave in the user's own settings goes back to the
// defaults at the next start; everything else the user chose stays.
#include "selftest/self_test.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persist/paths.h"
#include "persist/settings_domain.h"
#include "persist/settings_store.h"
#include "temp_home.h"

namespace tessora {
namespace {

TEST(ScrubLeftovers, OnlyTheRunsOwnNamesAndPortsGo) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<int64_t> port;
    std::optional<std::string> nameAfter;  // nothing: the default name
    std::optional<int64_t> portAfter;
  };
  testing::TempHome home;
  const auto fallback = SettingsStore::defaultDeviceName();
  const Case cases[] = {
      {"the run's receiver", "自检接收端", 42123, std::nullopt, 41789},
      {"the persistence check", "持久化测试机", 41999, std::nullopt, 41789},
      {"another run port", "客厅电脑", 42181, "客厅电脑", 41789},
      {"the user's own", "客厅电脑", 50000, "客厅电脑", 50000},
      {"a name that only contains it", "自检接收端二号", 41789, "自检接收端二号", 41789},
      {"nothing set", std::nullopt, std::nullopt, std::optional<std::string>(), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = "scrub" + std::to_string(n++);
    {
      auto domain = SettingsDomain::open(name, home.config());
      if (c.name) domain->setString("deviceName", *c.name);
      if (c.port) domain->setInteger("port", *c.port);
      SelfTest::scrubLeftovers(*domain);
    }
    // Read back from the file.
    auto again = SettingsDomain::open(name, home.config());
    if (!c.name) {
      EXPECT_FALSE(again->string("deviceName"));
    } else {
      EXPECT_EQ(again->string("deviceName"), c.nameAfter.value_or(fallback));
    }
    EXPECT_EQ(again->integer("port"), c.portAfter);
  }
}

// A run in the user's own settings owns its values while it lives; its
// backup puts the user's back. Only without a live run is anything scrubbed.
TEST(ScrubLeftovers, TheUsersSettingsWaitWhileARunLives) {
  for (bool runAlive : {true, false}) {
    SCOPED_TRACE(runAlive ? "a run holds the lock" : "no run");
    testing::TempHome home;
    {
      auto domain = SettingsDomain::open(SettingsDomain::standardName);
      domain->setString("deviceName", "自检接收端");
      domain->setInteger("port", 42123);
    }
    std::filesystem::create_directories(paths::settingsFolder());
    int fd = ::open((paths::settingsFolder() / SelfTest::lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (runAlive) ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    SelfTest::scrubUserLeftovers();
    ::close(fd);
    auto after = SettingsDomain::open(SettingsDomain::standardName);
    EXPECT_EQ(after->integer("port"), runAlive ? 42123 : 41789);
    EXPECT_EQ(after->string("deviceName"),
              runAlive ? std::string("自检接收端") : SettingsStore::defaultDeviceName());
  }
}

}  // namespace
}  // namespace tessora
