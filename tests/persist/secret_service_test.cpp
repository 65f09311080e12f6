#include <gtest/gtest.h>

#include "core/names.h"
#include "persist/credential_store.h"
#include "persist/settings_store.h"
#include "temp_home.h"

namespace tessora {
namespace {

// Runs against a real Secret Service (CTest starts one on a private session
// bus); skipped where no bus offers one.
TEST(SecretService, StoresMigratesAndDeletesSecrets) {
  auto probe = CredentialStore::secretService("probe");
  if (!probe) GTEST_SKIP() << "no Secret Service on the session bus";
  testing::TempHome home;
  std::string domainName = "com.tessora.test-" + makeUUID();
  auto domain = SettingsDomain::open(domainName);
  domain->setString("pin", "4321");  // an old plain value
  {
    SettingsStore s(domain, CredentialStore::secretService(domainName));
    EXPECT_STREQ(s.credentials().backend(), "secret-service");
    EXPECT_EQ(s.pin(), "4321");
    EXPECT_FALSE(domain->has("pin"));
    s.setStoreWifiPassword("店里的密码");
  }
  auto direct = CredentialStore::secretService(domainName);
  EXPECT_EQ(direct->get("pin"), "4321");
  EXPECT_EQ(direct->get("storeWifiPassword"), "店里的密码");
  {
    SettingsStore s(domain, CredentialStore::secretService(domainName));
    EXPECT_EQ(s.storeWifiPassword(), "店里的密码");
    s.setPin("");
    s.setStoreWifiPassword("");
  }
  EXPECT_EQ(direct->get("pin"), std::nullopt);
  EXPECT_EQ(direct->get("storeWifiPassword"), std::nullopt);
}

}  // namespace
}  // namespace tessora
