// Every user setting, loaded once from the settings domain and written back
// the moment it changes; the two secrets live in the credential store.
// Observable (willChange fires before each change). Main thread only; other
// threads work from a Snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/language.h"
#include "core/signal.h"
#include "persist/credential_store.h"
#include "persist/settings_domain.h"

namespace tessora {

enum class ReceiveMode { ask, autoAccept, fav, off };
enum class DiscoverMode { everyone, favorites, off };

const char* rawValue(ReceiveMode m);
const char* label(ReceiveMode m);
std::optional<ReceiveMode> parseReceiveMode(const std::string& raw);
const char* rawValue(DiscoverMode m);
const char* label(DiscoverMode m);
std::optional<DiscoverMode> parseDiscoverMode(const std::string& raw);

struct FavoritePeer {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  // The device key (Base64) taken at the first verified contact; from then
  // on only that key is this favourite.
  std::optional<std::string> publicKey;
  bool operator==(const FavoritePeer&) const = default;
};

// An address the user typed, kept until the user removes it. `deviceId` is
// the device that answered there first (empty until then); `name` its name
// then, shown while it is away.
struct ManualPeer {
  std::string host;
  uint16_t port = 0;
  std::string deviceId;
  std::string name;
  bool operator==(const ManualPeer&) const = default;
};

// The typed addresses as stored, and back: elements that are not a usable
// address are skipped one by one, repeated addresses kept once.
nlohmann::ordered_json encodeManualPeers(const std::vector<ManualPeer>& list);
std::vector<ManualPeer> decodeManualPeers(const nlohmann::ordered_json& stored);

// A caller as far as this computer can tell: the id it announced, the key it
// proved (if any), and whether that id is this very device (not a claim on
// an id pinned to another key).
struct CallerIdentity {
  std::string id;
  std::optional<std::string> publicKey;
  bool sameDevice = true;
};

// JSON array of favourites; nothing when any element lacks a key or has the wrong type.
std::string encodeFavorites(const std::vector<FavoritePeer>& list);
std::optional<std::vector<FavoritePeer>> decodeFavorites(std::string_view json);

enum class AutoDecision { accept, refuse, ask };

// Start-at-login through an XDG autostart entry.
class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(std::filesystem::path autostartFolder = {});
  // Writes or removes the entry; a failure is logged, never thrown.
  void setEnabled(bool on);
  bool isEnabled() const;
  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
};

class SettingsStore {
 public:
  static constexpr uint16_t defaultPort = 41789;
  static constexpr int64_t defaultMaxConnections = 8;
  // What one store code may take in all, and the free space uploads leave.
  static constexpr int64_t defaultStoreCodeByteLimit = int64_t(4) << 30;
  static constexpr int64_t defaultUploadFreeReserve = int64_t(1) << 30;
  // Typed addresses kept at most: the list is the user's own, never a stranger's.
  static constexpr size_t maxManualPeers = 256;

  // `credentials` defaults to the credential store of the domain.
  explicit SettingsStore(std::shared_ptr<SettingsDomain> domain,
                std::unique_ptr<CredentialStore> credentials = nullptr,
                std::unique_ptr<LaunchAtLogin> launch = nullptr);

  // Fires before each change, with the property's key.
  Signal<const std::string&> willChange;

  const std::string& deviceName() const { return deviceName_; }
  const std::filesystem::path& receiveFolder() const { return receiveFolder_; }
  bool autoAccept() const { return autoAccept_; }
  ReceiveMode receiveMode() const { return receiveMode_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::vector<FavoritePeer>& favorites() const { return favorites_; }
  const std::vector<ManualPeer>& manualPeers() const { return manualPeers_; }
  const std::string& pin() const { return pin_; }
  uint16_t port() const { return port_; }
  int64_t maxConnections() const { return maxConnections_; }
  DiscoverMode discoverMode() const { return discoverMode_; }
  bool autoCopyText() const { return autoCopyText_; }
  const std::string& storeRelayURL() const { return storeRelayURL_; }
  const std::string& storePublicURL() const { return storePublicURL_; }
  const std::string& storeWifiName() const { return storeWifiName_; }
  const std::string& storeWifiPassword() const { return storeWifiPassword_; }
  int64_t storeCodeByteLimit() const { return storeCodeByteLimit_; }
  int64_t uploadFreeReserve() const { return uploadFreeReserve_; }
  LanguageChoice language() const { return language_; }

  void setDeviceName(const std::string& v);
  void setReceiveFolder(const std::filesystem::path& v);
  void setAutoAccept(bool v);
  void setReceiveMode(ReceiveMode v);
  void setLaunchAtLogin(bool v);
  void setFavorites(std::vector<FavoritePeer> v);
  void setManualPeers(std::vector<ManualPeer> v);
  void setPin(const std::string& v);
  void setPort(uint16_t v);
  void setMaxConnections(int64_t v);
  void setDiscoverMode(DiscoverMode v);
  void setAutoCopyText(bool v);
  void setStoreRelayURL(const std::string& v);
  void setStorePublicURL(const std::string& v);
  void setStoreWifiName(const std::string& v);
  void setStoreWifiPassword(const std::string& v);
  void setStoreCodeByteLimit(int64_t v);
  void setUploadFreeReserve(int64_t v);
  void setLanguage(LanguageChoice v);

  // Values for this run only, never written back (command-line options).
  void overrideReceiveFolder(const std::filesystem::path& v) { receiveFolder_ = v; }
  void overridePort(uint16_t v) { port_ = v; }
  void overrideStoreRelayURL(const std::string& v) { storeRelayURL_ = v; }
  void overrideStorePublicURL(const std::string& v) { storePublicURL_ = v; }
  void overrideReceiveMode(ReceiveMode v) {
    receiveMode_ = v;
    autoAccept_ = v == ReceiveMode::autoAccept;
  }

  AutoDecision shouldAutoAccept(const CallerIdentity& caller) const;
  // A favourite by id, and by key once the favourite has one.
  bool isTrustedFavorite(const CallerIdentity& caller) const;
  // The favourite with this id takes the key, unless it has one already.
  void bindFavoriteKey(const std::string& id, const std::string& publicKey);
  // The favourite takes the next key it proves (the device was set up again).
  void clearFavoriteKey(const std::string& id);
  bool isFavorite(const std::string& id) const;
  // Adds the peer (from its current record) or removes it; the phone placeholder is never added.
  void toggleFavorite(const FavoritePeer& peer);
  void saveFavorites();

  SettingsDomain& domain() { return *domain_; }
  CredentialStore& credentials() { return *credentials_; }

  static std::string defaultDeviceName();
  static std::filesystem::path defaultReceiveFolder();

 private:
  std::string loadSecret(const char* key);
  void storeSecret(const char* key, const std::string& value);
  template <class T>
  void put(const char* key, T& field, const T& value);

  std::shared_ptr<SettingsDomain> domain_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<LaunchAtLogin> launch_;

  std::string deviceName_;
  std::filesystem::path receiveFolder_;
  bool autoAccept_ = false;
  ReceiveMode receiveMode_ = ReceiveMode::ask;
  bool launchAtLogin_ = false;
  std::vector<FavoritePeer> favorites_;
  std::vector<ManualPeer> manualPeers_;
  std::string pin_;
  uint16_t port_ = defaultPort;
  int64_t maxConnections_ = defaultMaxConnections;
  DiscoverMode discoverMode_ = DiscoverMode::everyone;
  bool autoCopyText_ = true;
  std::string storeRelayURL_, storePublicURL_, storeWifiName_, storeWifiPassword_;
  int64_t storeCodeByteLimit_ = defaultStoreCodeByteLimit;
  int64_t uploadFreeReserve_ = defaultUploadFreeReserve;
  LanguageChoice language_ = LanguageChoice::system;
};

// The plain copy of the settings a transfer works from.
struct Snapshot {
  std::string deviceName;
  std::filesystem::path receiveFolder;
  bool autoAccept = false;
  std::string pin;
  uint16_t port = SettingsStore::defaultPort;
  int64_t maxConnections = SettingsStore::defaultMaxConnections;

  Snapshot() = default;
  explicit Snapshot(const SettingsStore& s);
};

}  // namespace tessora
