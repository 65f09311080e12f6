// Test helper: loads the standard settings from the folder given as argv[1]
// and prints every value as JSON, so a test can read them from a second process.
#include <iostream>

#include <nlohmann/json.hpp>

#include "persist/settings_store.h"

int main(int argc, char** argv) {
  using namespace tessora;
  if (argc < 2) return 2;
  auto domain = SettingsDomain::open(SettingsDomain::standardName, argv[1]);
  SettingsStore s(domain, CredentialStore::fileStore(SettingsDomain::standardName, argv[1]));
  nlohmann::ordered_json j;
  j["deviceName"] = s.deviceName();
  j["receiveFolder"] = s.receiveFolder().string();
  j["autoAccept"] = s.autoAccept();
  j["receiveMode"] = rawValue(s.receiveMode());
  j["favorites"] = encodeFavorites(s.favorites());
  j["pin"] = s.pin();
  j["port"] = s.port();
  j["maxConnections"] = s.maxConnections();
  j["storeCodeByteLimit"] = s.storeCodeByteLimit();
  j["uploadFreeReserve"] = s.uploadFreeReserve();
  j["discoverMode"] = rawValue(s.discoverMode());
  j["autoCopyText"] = s.autoCopyText();
  j["storeRelayURL"] = s.storeRelayURL();
  j["storePublicURL"] = s.storePublicURL();
  j["storeWifiName"] = s.storeWifiName();
  j["storeWifiPassword"] = s.storeWifiPassword();
  j["manualPeers"] = encodeManualPeers(s.manualPeers());
  std::cout << j.dump() << std::endl;
  return 0;
}
