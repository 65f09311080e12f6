#include "persist/local_identity.h"

#include "core/chunk_plan.h"
#include "core/names.h"
#include "persist/credential_store.h"
#include "persist/settings_store.h"

namespace tessora {

LocalIdentity::LocalIdentity(SettingsStore& settings)
    : settings_(settings), deviceId_(deviceIdOf(settings.domain())), key_(deviceKeyOf(settings.credentials())) {}

LocalIdentity::LocalIdentity(SettingsStore& settings, DeviceIdentity sender)
    : settings_(settings),
      deviceId_(deviceIdOf(settings.domain())),
      sender_(std::move(sender)),
      key_(deviceKeyOf(settings.credentials())) {}

DeviceKey LocalIdentity::deviceKeyOf(CredentialStore& store) {
  if (auto kept = store.get("deviceKey")) {
    auto raw = base64Decode(*kept);
    if (auto key = raw ? DeviceKey::fromPrivate(*raw) : std::nullopt) return *key;
  }
  auto fresh = DeviceKey::generate();
  store.set("deviceKey", base64Encode(fresh.privateBytes()));
  return fresh;
}

DeviceIdentity LocalIdentity::sender() const {
  if (sender_) return *sender_;
  return {deviceId_, settings_.deviceName()};
}

std::string LocalIdentity::deviceIdOf(SettingsDomain& d) {
  auto id = d.string("deviceId");
  if (id && !id->empty()) return *id;
  auto fresh = makeUUID();
  d.setString("deviceId", fresh);
  return fresh;
}

}  // namespace tessora
