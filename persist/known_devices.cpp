#include "persist/known_devices.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/json_fields.h"
#include "persist/atomic_file.h"
#include "persist/file_lock.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Two lowercase digits per byte, high half first: 0xA7 gives 10 and 7, so "a7".
std::string hexOf(const PublicKey& k) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string PeerTrust::principalOf(const PublicKey& key) { return "key:" + hexOf(key); }

// A caller with a key is named by that key, whatever id it claims. One without a key that uses a
// pinned id gets the "claim:" prefix, so it does not pass under the bare id, which is left to
// unverified callers.
std::string PeerTrust::principal() const {
  if (key) return principalOf(*key);
  if (standing == Standing::changed) return "claim:" + deviceId;
  return deviceId;
}

std::string PeerTrust::fingerprint() const { return key ? DeviceKey::fingerprint(*key) : std::string(); }

std::string PeerTrust::describe() const {
  switch (standing) {
    case Standing::verifiedKnown:
      return wireText("身份已验证（{0}，指纹 {1}）", checked ? N_("见面码核对过的设备") : N_("以前连过的设备"),
                      fingerprint());
    case Standing::verifiedNew: return wireText("身份已验证（第一次来的设备，指纹 {0}）", fingerprint());
    case Standing::unverified: return N_("身份未验证（对方的版本不带身份）");
    case Standing::changed:
      return key ? wireText("{0}：上次指纹 {1}，这次指纹 {2}", changedText,
                            pinned ? DeviceKey::fingerprint(*pinned) : "?", fingerprint())
                 : wireText("{0}：上次指纹 {1}，这次没有身份", changedText,
                            pinned ? DeviceKey::fingerprint(*pinned) : "?");
  }
  return {};
}

KnownDevices::KnownDevices(fs::path file) : file_(std::move(file)) {}

// The caller holds mutex_, because this const method writes the cached list and its stamp.
std::vector<KnownDevice> KnownDevices::load() const {
  // Read again only when the file changed: the window asks on every repaint.
  struct stat st {};
  bool present = ::stat(file_.c_str(), &st) == 0;
  // save renames a new file into place, which normally changes the inode; size and time also catch
  // edits made in place. The time is in nanoseconds: 5 s and 20 ns give 5000000020. A missing file
  // has the stamp of three zeros, so its empty list is cached as well.
  Stamp stamp{present ? uint64_t(st.st_ino) : 0, present ? uint64_t(st.st_size) : 0,
              present ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0};
  if (cached_ && cachedStamp_ == stamp) return *cached_;
  // Read after the stamp was taken: if the file is replaced in between, the older stamp no longer
  // matches and the next call reads again.
  auto out = parse();
  cached_ = out;
  cachedStamp_ = stamp;
  return out;
}

std::vector<KnownDevice> KnownDevices::parse() const {
  std::vector<KnownDevice> out;
  auto text = readWholeFile(file_);
  if (!text) return out;
  try {
    auto j = Json::parse(*text);
    auto list = jsonf::member(j, "devices");
    if (!list || !list->is_array()) return out;
    for (auto& d : *list) {
      if (!d.is_object()) continue;
      auto id = jsonf::str(d, "id");
      auto key = jsonf::str(d, "publicKey");
      auto parsed = key ? DeviceKey::parsePublic(*key) : std::nullopt;
      // An entry without an id or a usable key is skipped, and the next save leaves it out of the
      // file. The other fields fall back to defaults.
      if (!id || !parsed) continue;
      KnownDevice k;
      k.id = *id;
      k.key = *parsed;
      k.host = jsonf::str(d, "host").value_or("");
      k.port = jsonf::port(d, "port").value_or(0);
      k.checked = jsonf::boolean(d, "checked").value_or(false);
      k.lastSeen = jsonf::number(d, "lastSeen").value_or(0);
      out.push_back(std::move(k));
    }
  } catch (const std::exception&) {
    // An unreadable file pins nothing; it is replaced at the next change.
  }
  return out;
}

void KnownDevices::save(const std::vector<KnownDevice>& list) const {
  Json devices = Json::array();
  for (auto& k : list)
    devices.push_back(Json{{"id", k.id},
                           {"publicKey", DeviceKey::encodePublic(k.key)},
                           {"host", k.host},
                           {"port", k.port},
                           {"checked", k.checked},
                           {"lastSeen", k.lastSeen}});
  Json j{{"devices", devices}};
  writeFileAtomically(file_, j.dump(), 0600);
}

// `change` edits the list in place and must set `dirty`, or its edits are dropped. Its result is
// returned even when saving fails.
template <class F>
auto KnownDevices::update(F change) {
  std::lock_guard guard(mutex_);
  // The mutex holds off threads, this lock other processes. It needs a file of its own: save
  // renames a new file over the list, and a lock on the list would stay with the replaced one.
  FileLock lock(file_.string() + ".lock");
  // Under the lock the file itself counts, never a copy read before.
  auto list = parse();
  bool dirty = false;
  auto result = change(list, dirty);
  if (dirty) {
    // Reset before saving, so the next load reads the file whether the save worked or not.
    cached_.reset();
    try {
      save(list);
    } catch (const std::exception&) {
      // Not kept: the next contact pins again.
    }
  }
  return result;
}

std::optional<KnownDevice> KnownDevices::find(const std::string& id) const {
  std::lock_guard guard(mutex_);
  for (auto& k : load())
    if (k.id == id) return k;
  return std::nullopt;
}

// Several ids may carry the same address; the one seen last wins, so of lastSeen 100 and 200 the
// second is returned. An empty host matches nothing.
std::optional<KnownDevice> KnownDevices::findByAddress(const std::string& host, uint16_t port) const {
  std::lock_guard guard(mutex_);
  std::optional<KnownDevice> best;
  for (auto& k : load())
    if (!host.empty() && k.host == host && k.port == port && (!best || k.lastSeen > best->lastSeen)) best = k;
  return best;
}

// An unknown id with a key is pinned if there is room, a known id with its pinned key is verified,
// and a known id with another key or none is reported as changed. In that last case the pin stays
// as it is until acceptClaim or forget.
PeerTrust KnownDevices::judge(const std::string& deviceId, const std::optional<PublicKey>& key, const std::string& host,
                              uint16_t port) {
  return update([&](std::vector<KnownDevice>& list, bool& dirty) {
    PeerTrust t;
    t.deviceId = deviceId;
    t.key = key;
    auto it = std::find_if(list.begin(), list.end(), [&](const KnownDevice& k) { return k.id == deviceId; });
    if (it == list.end()) {
      if (!key || deviceId.empty()) return t;  // unverified, nothing to compare with
      t.standing = PeerTrust::Standing::verifiedNew;
      // Strangers cannot push pins out: a full list, or an address that
      // brought many new keys lately, pins nothing more (the caller still
      // counts as its key, just not remembered).
      if (list.size() >= capacity || !mayPinFrom(host)) return t;
      list.push_back(KnownDevice{deviceId, *key, host, port, false, now()});
      dirty = true;
      return t;
    }
    // A missing key counts as a mismatch too; otherwise a pinned id could be used by simply
    // sending no key.
    if (!key || *key != it->key) {
      t.standing = PeerTrust::Standing::changed;
      t.pinned = it->key;
      // Bounded: forgetting only hides an old warning.
      if (claimedOtherwise_.size() > 4096) claimedOtherwise_.clear();
      // Holds the latest claim, with an empty optional for a caller without a key; acceptClaim
      // acts on it.
      claimedOtherwise_[deviceId] = key;
      return t;
    }
    // The pinned key has shown up again, so the open claim and its warning go.
    claimedOtherwise_.erase(deviceId);
    t.standing = PeerTrust::Standing::verifiedKnown;
    t.checked = it->checked;
    double seen = now();
    // Written when the address moves or an hour has passed, not per connection.
    if ((!host.empty() && (it->host != host || it->port != port)) || seen - it->lastSeen > 3600) {
      // With lastSeen 1000, a contact at 4600 is 3600 s later and not yet written; one at 4601 is.
      // An empty host refreshes the time but keeps the stored address.
      if (!host.empty()) {
        it->host = host;
        it->port = port;
      }
      it->lastSeen = seen;
      dirty = true;
    }
    return t;
  });
}

// Counts new pins per host in a fixed window that opens with a pin and starts over from zero once
// pinWindow has passed. Runs inside update, whose mutex guards newPins_. judge asks for the
// capacity first, so a full list uses up none of a host's allowance.
bool KnownDevices::mayPinFrom(const std::string& host) {
  auto at = std::chrono::steady_clock::now();
  auto& a = newPins_[host];
  if (at - a.since > pinWindow) a = {at, 0};
  if (a.count >= pinsPerWindow) return false;
  ++a.count;
  // Comes after the last use of `a`, which refers into the map and dangles once it is cleared.
  if (newPins_.size() > 4096) newPins_.clear();  // bounded; forgetting only lets pins in again
  return true;
}

bool KnownDevices::setChecked(const std::string& id, bool checked) {
  return update([&](std::vector<KnownDevice>& list, bool& dirty) {
    for (auto& k : list)
      if (k.id == id) {
        // Setting the value it already has returns true without rewriting the file.
        dirty = k.checked != checked;
        k.checked = checked;
        return true;
      }
    return false;
  });
}

bool KnownDevices::claimedOtherwise(const std::string& id) const {
  std::lock_guard guard(mutex_);
  return claimedOtherwise_.count(id) > 0;
}

// Makes the last rejected claim the new pin. False when there is no claim, or when the id is no
// longer in the file, for instance because another process forgot it; the claim is used up in that
// case too.
bool KnownDevices::acceptClaim(const std::string& id) {
  return update([&](std::vector<KnownDevice>& list, bool& dirty) {
    auto claim = claimedOtherwise_.find(id);
    if (claim == claimedOtherwise_.end()) return false;
    // Copied first, because the erase below invalidates `claim`.
    auto key = claim->second;
    claimedOtherwise_.erase(claim);
    auto it = std::find_if(list.begin(), list.end(), [&](const KnownDevice& k) { return k.id == id; });
    if (it == list.end()) return false;
    if (key) {
      it->key = *key;
      // The check was made on the old key and says nothing about the new one.
      it->checked = false;
    } else {
      // A caller without a key: nothing to pin; the old pin goes as with forget.
      list.erase(it);
    }
    dirty = true;
    return true;
  });
}

// Drops the pin together with any open claim, so the next contact with a key is judged as a new
// device.
void KnownDevices::forget(const std::string& id) {
  update([&](std::vector<KnownDevice>& list, bool& dirty) {
    claimedOtherwise_.erase(id);
    auto n = std::erase_if(list, [&](const KnownDevice& k) { return k.id == id; });
    dirty = n > 0;
    // Returned because update stores the result of `change` in a variable, which a void lambda
    // would not allow.
    return n;
  });
}

}  // namespace tessora
