// Who this computer is to other computers: the device id kept in the
// settings domain (made once, at first use), the name from the settings, and
// the device key in a file only the user may read (made once, never shown).
// The engine owns the one instance that every service introduces itself
// with. Main loop only (it reads the settings).
#pragma once

#include <optional>
#include <string>

#include "core/device_key.h"

namespace tessora {

class SettingsStore;
class SettingsDomain;

struct DeviceIdentity {
  std::string deviceId;
  std::string deviceName;
  bool operator==(const DeviceIdentity&) const = default;
};

class LocalIdentity {
 public:
  explicit LocalIdentity(SettingsStore& settings);
  // Sends introduce themselves as `sender` instead of this computer (a
  // second sender inside one process, as the self-check and tests have).
  LocalIdentity(SettingsStore& settings, DeviceIdentity sender);

  // This computer's id: what discovery announces and receives answer with.
  const std::string& deviceId() const { return deviceId_; }
  // Who a send says it comes from, with the name as the settings have it now.
  DeviceIdentity sender() const;
  // Signs this computer's hellos. Immutable once made, so any thread may use it.
  const DeviceKey& deviceKey() const { return key_; }

  // The id kept in `domain`, made and written there when missing.
  static std::string deviceIdOf(SettingsDomain& domain);
  // The key kept beside `domain`'s file, made and kept there when missing.
  static DeviceKey deviceKeyOf(SettingsDomain& domain);

 private:
  SettingsStore& settings_;
  std::string deviceId_;
  std::optional<DeviceIdentity> sender_;
  DeviceKey key_;
};

}  // namespace tessora
