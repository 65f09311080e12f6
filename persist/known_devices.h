// The devices this user's computer has met with a key: device id → public
// key, pinned at the first verified contact, with where it was last seen and
// whether the user compared the meeting code. One file under the data folder,
// shared by every process of the user: each change re-reads it under a lock
// and replaces it whole. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/device_key.h"
#include "core/language.h"

namespace tessora {

struct KnownDevice {
  std::string id;
  PublicKey key{};
  std::string host;
  uint16_t port = 0;
  // The user saw the same meeting code on both screens.
  bool checked = false;
  double lastSeen = 0;
};

// What one connection's caller (or answerer) is, judged against the pins.
struct PeerTrust {
  enum class Standing {
    unverified,  // no key, and none on record for its id: a peer of an older kind
    verifiedNew,  // a valid key seen for the first time for this id
    verifiedKnown,  // the key on record for this id
    changed,  // another key, or no key, for an id pinned to a key
  };
  Standing standing = Standing::unverified;
  std::string deviceId;
  std::optional<PublicKey> key;  // proven on this connection
  std::optional<PublicKey> pinned;  // on record before, when it differs
  // The user compared this device's meeting code.
  bool checked = false;

  static constexpr const char* changedText = N_("这台设备的身份和上次不一样");
  // Is the device its id names (an unverified id with no pin counts, as before keys).
  bool sameDevice() const { return standing != Standing::changed; }
  bool verified() const { return key.has_value(); }
  // Whose part files, deliveries and favourite rights this caller gets:
  // the key when there is one, the id otherwise; a claim on a pinned id
  // gets a name of its own that nothing on record carries.
  std::string principal() const;
  // The principal of whoever proves `key`.
  static std::string principalOf(const PublicKey& key);
  std::string fingerprint() const;
  // One line for the terminal and the window: verified, known or new, with
  // the fingerprint; for a changed identity both fingerprints.
  std::string describe() const;
};

class KnownDevices {
 public:
  // Pins kept at most; beyond it nothing new is pinned and nothing pinned goes.
  static constexpr size_t capacity = 2000;
  // New pins one address may bring per window (IPv6 callers share one).
  static constexpr int pinsPerWindow = 16;
  static constexpr std::chrono::minutes pinWindow{60};
  explicit KnownDevices(std::filesystem::path file);

  std::optional<KnownDevice> find(const std::string& id) const;
  // The device last seen at this address (a hand-added address learns who answers there).
  std::optional<KnownDevice> findByAddress(const std::string& host, uint16_t port) const;
  // Judges a caller and pins its key at the first verified contact. `host`
  // and `port` are where it was reached or came from (empty host: unknown).
  PeerTrust judge(const std::string& deviceId, const std::optional<PublicKey>& key, const std::string& host,
                  uint16_t port);
  // The user compared the meeting codes; false when the id has no key on record.
  bool setChecked(const std::string& id, bool checked);
  // In this process, the latest contact that named this id showed another
  // key (or none) than the one on record. Cleared by a contact with the
  // pinned key and by forget.
  bool claimedOtherwise(const std::string& id) const;
  // The user takes the device's new identity: the old pin goes, and the next
  // verified contact pins again.
  void forget(const std::string& id);
  // The user takes the identity the changed-identity warning showed: exactly
  // that key is pinned (not whoever calls next). False when no other key was
  // seen for this id in this process.
  bool acceptClaim(const std::string& id);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::vector<KnownDevice> load() const;
  std::vector<KnownDevice> parse() const;
  bool mayPinFrom(const std::string& host);
  void save(const std::vector<KnownDevice>& list) const;
  // Runs `change` on the file's current list under the cross-process lock.
  template <class F>
  auto update(F change);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  // The file as last read, with its inode, size and modification time.
  struct Stamp {
    uint64_t inode = 0, size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  mutable std::optional<std::vector<KnownDevice>> cached_;
  mutable Stamp cachedStamp_;
  struct Arrivals {
    std::chrono::steady_clock::time_point since;
    int count = 0;
  };
  std::map<std::string, Arrivals> newPins_;
  // The other key each id was last claimed with (none: the caller had no key).
  std::map<std::string, std::optional<PublicKey>> claimedOtherwise_;
};

}  // namespace tessora
