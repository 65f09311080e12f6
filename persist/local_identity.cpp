#include "persist/local_identity.h"

#include "core/chunk_plan.h"
#include "core/names.h"
#include "persist/atomic_file.h"
#include "persist/file_lock.h"
#include "persist/settings_domain.h"
#include "persist/settings_store.h"

namespace tessora {

LocalIdentity::LocalIdentity(SettingsStore& settings)
    : settings_(settings), deviceId_(deviceIdOf(settings.domain())), key_(deviceKeyOf(settings.domain())) {}

LocalIdentity::LocalIdentity(SettingsStore& settings, DeviceIdentity sender)
    : settings_(settings),
      deviceId_(deviceIdOf(settings.domain())),
      sender_(std::move(sender)),
      key_(deviceKeyOf(settings.domain())) {}

DeviceKey LocalIdentity::deviceKeyOf(SettingsDomain& domain) {
  // A file of its own (0600) beside the settings rather than the keyring: a
  // service started before the keyring is unlocked must find the same key,
  // or every peer would take this computer for an impostor.
  if (domain.file().empty()) return DeviceKey::generate();  // a domain kept nowhere
  auto path = domain.file().string() + ".device-key";
  FileLock lock(path + ".lock");
  auto kept = [&]() -> std::optional<DeviceKey> {
    auto text = readWholeFile(path);
    auto raw = text ? base64Decode(*text) : std::nullopt;
    return raw ? DeviceKey::fromPrivate(*raw) : std::nullopt;
  };
  if (auto key = kept()) return *key;
  // Made under the lock and read back, so two first starts agree on one key.
  auto fresh = DeviceKey::generate();
  try {
    writeFileAtomically(path, base64Encode(fresh.privateBytes()), 0600);
  } catch (const std::exception&) {
    return fresh;  // not kept: this run still has a key
  }
  if (auto key = kept()) return *key;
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
