#include "persist/local_identity.h"

#include "core/names.h"
#include "persist/settings_store.h"

namespace tessora {

LocalIdentity::LocalIdentity(SettingsStore& settings)
    : settings_(settings), deviceId_(deviceIdOf(settings.domain())) {}

LocalIdentity::LocalIdentity(SettingsStore& settings, DeviceIdentity sender)
    : settings_(settings), deviceId_(deviceIdOf(settings.domain())), sender_(std::move(sender)) {}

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
