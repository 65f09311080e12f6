/*
 * Keeps one JSON object in memory under a mutex and writes it whole to its file after a change.
 * open hands out the shared instance for a path, and the constructor loads it. Getters read only
 * the memory copy and answer nothing for a type they cannot use; setters change that copy and call
 * writeLocked while still holding the lock.
 */
#include "persist/settings_domain.h"

#include <map>

#include "core/chunk_plan.h"
#include "persist/atomic_file.h"
#include "persist/paths.h"

namespace tessora {

namespace {
// Raw bytes are kept as {"$data": "<base64>"} so the file stays plain JSON.
constexpr const char* kDataKey = "$data";
}  // namespace

std::shared_ptr<SettingsDomain> SettingsDomain::open(const std::string& name, const std::filesystem::path& folder) {
  static std::mutex registryMutex;
  // Weak pointers let a domain go with its last owner; the next open then loads the file again.
  static std::map<std::filesystem::path, std::weak_ptr<SettingsDomain>> registry;
  auto file = (folder.empty() ? paths::settingsFolder() : folder) / (name + ".json");
  // Held through the construction too, so two first callers cannot each load a copy and later
  // overwrite the other's changes.
  std::lock_guard lock(registryMutex);
  if (auto existing = registry[file].lock()) return existing;
  auto domain = std::make_shared<SettingsDomain>(name, file);
  registry[file] = domain;
  return domain;
}

SettingsDomain::SettingsDomain(std::string name, std::filesystem::path file)
    : name_(std::move(name)), file_(std::move(file)), values_(nlohmann::ordered_json::object()) {
  if (auto text = readWholeFile(file_)) {
    // With exceptions off, bad JSON gives a discarded value, which is no object, so values_ stays
    // empty.
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
  }
}

bool SettingsDomain::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it != values_.end() && !it->is_null();
}

std::optional<std::string> SettingsDomain::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> SettingsDomain::boolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  // Numbers count as well: 0 reads as false, 1 or 0.5 as true.
  if (it->is_number()) return it->get<double>() != 0;
  return std::nullopt;
}

std::optional<int64_t> SettingsDomain::integer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Comes before the general integer case, because is_number_integer is true for unsigned numbers
  // too and the int64_t read would wrap above INT64_MAX.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? std::nullopt : std::optional<int64_t>(int64_t(u));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bounds lie just inside the int64_t range, so the cast is defined; it drops the fraction,
    // 3.9 giving 3.
    if (d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<Bytes> SettingsDomain::data(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_object()) return std::nullopt;
  // Takes only the wrapper that setData writes; a plain string under the key is not read as
  // base64.
  auto d = it->find(kDataKey);
  if (d == it->end() || !d->is_string()) return std::nullopt;
  return base64Decode(d->get<std::string>());
}

std::optional<nlohmann::ordered_json> SettingsDomain::raw(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return std::nullopt;
  return *it;
}

void SettingsDomain::setRaw(const std::string& key, const nlohmann::ordered_json& value) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    if (values_.erase(key)) writeLocked();
    return;
  }
  values_[key] = value;
  writeLocked();
}

void SettingsDomain::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  writeLocked();
}

void SettingsDomain::setBool(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  writeLocked();
}

void SettingsDomain::setInteger(const std::string& key, int64_t value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  writeLocked();
}

void SettingsDomain::setData(const std::string& key, ByteView value) {
  std::lock_guard lock(mutex_);
  values_[key] = nlohmann::ordered_json{{kDataKey, base64Encode(value)}};
  writeLocked();
}

void SettingsDomain::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key)) writeLocked();
}

void SettingsDomain::clear() {
  std::lock_guard lock(mutex_);
  values_ = nlohmann::ordered_json::object();
  writeLocked();
}

void SettingsDomain::flush() {
  std::lock_guard lock(mutex_);
  writeLocked();
}

// The caller must hold mutex_, which is not recursive and so cannot be taken again here.
void SettingsDomain::writeLocked() {
  // A settings write that fails (read-only home, full disk) keeps the value in
  // memory for this run; it must never stop the program.
  try {
    // The replace handler writes U+FFFD for bytes that are not UTF-8, where the strict one would
    // throw and lose the whole write.
    writeFileAtomically(file_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
  } catch (const std::exception&) {
  }
}

}  // namespace tessora
