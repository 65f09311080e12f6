#include "selftest/settings_backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "persist/credential_store.h"
#include "persist/settings_domain.h"

namespace tessora {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kRunPrefix = "tessora-selftest-";

fs::path standardFile(const fs::path& folder) {
  return folder / (std::string(SettingsDomain::standardName) + ".json");
}

// A fresh read of the file: another process (the user's running Tessora)
// may have written it since this one last looked.
std::unique_ptr<SettingsDomain> freshStandard(const fs::path& folder) {
  return std::make_unique<SettingsDomain>(SettingsDomain::standardName, standardFile(folder));
}

using Values = std::map<std::string, std::optional<Json>>;

// Writes only the keys that differ; throws when the file does not hold the
// saved values afterwards (a write that failed must keep the backup).
void putBack(const fs::path& folder, const Values& values) {
  auto domain = freshStandard(folder);
  bool changed = false;
  for (auto& [key, value] : values) {
    if (domain->raw(key) == value) continue;
    domain->setRaw(key, value ? *value : Json());
    changed = true;
  }
  if (!changed) return;
  domain->flush();
  auto check = freshStandard(folder);
  for (auto& [key, value] : values)
    if (check->raw(key) != value) throw AppError("没能恢复设置：" + key);
}

bool sameFile(int fd, const fs::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> readFd(int fd) {
  std::string out;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
    at += n;
  }
}

// Only a run folder of this program under an absolute path is ever removed.
void removeRunFolder(const std::string& text) {
  fs::path folder(text);
  if (!folder.is_absolute() || folder.filename().string().rfind(kRunPrefix, 0) != 0) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

const std::vector<std::string>& SettingsBackup::keys() {
  static const std::vector<std::string> list = {
      "deviceName",   "receiveFolder", "autoAccept",    "pin",           "port",
      "maxConnections", "receiveMode", "launchAtLogin", "discoverMode",  "autoCopyText",
      "storeRelayURL", "storePublicURL", "storeWifiName", "storeWifiPassword"};
  return list;
}

bool SettingsBackup::isSecret(const std::string& key) { return key == "pin" || key == "storeWifiPassword"; }

std::unique_ptr<SettingsBackup> SettingsBackup::save(const fs::path& folder, const fs::path& runFolder) {
  // A dead run's values are the user's: they come back before these are read.
  recoverAbandoned(folder);
  std::unique_ptr<SettingsBackup> backup(new SettingsBackup(folder));
  auto domain = freshStandard(folder);
  for (auto& key : keys())
    if (!isSecret(key)) backup->values_[key] = domain->raw(key);
  try {
    auto credentials = CredentialStore::forDomain(SettingsDomain::standardName, folder);
    for (auto& key : keys())
      if (isSecret(key)) backup->secrets_[key] = credentials->get(key);
    backup->secretsRead_ = true;
  } catch (const std::exception&) {
  }
  try {
    backup->writeFile(runFolder);
  } catch (const std::exception&) {
    // Without the file, only a killed run loses the chance of a restore.
  }
  return backup;
}

void SettingsBackup::writeFile(const fs::path& runFolder) {
  auto path = folder_ / fileName;
  fs::create_directories(folder_);
  // Another run that is alive keeps a backup of the same values: it stays its own.
  int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (existing >= 0) {
    bool alive = ::flock(existing, LOCK_EX | LOCK_NB) != 0;
    ::close(existing);
    if (alive) return;
  }

  Json saved = Json::object();
  for (auto& [key, value] : values_) saved[key] = value ? Json{{"value", *value}} : Json{{"absent", true}};
  Json doc = {{"pid", int64_t(::getpid())}, {"runFolder", runFolder.string()}, {"saved", saved}};
  auto text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // Locked before it is renamed into place, so that no starting process
  // ever sees this file unlocked while the run lives.
  std::string tmpl = (folder_ / ("." + std::string(fileName) + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmpl);
  auto fail = [&] {
    int e = errno;
    ::close(fd);
    ::unlink(name.data());
    throw std::system_error(e, std::generic_category(), path.string());
  };
  if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) fail();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail();
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::rename(name.data(), path.c_str()) != 0) fail();
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  fd_ = fd;
}

SettingsBackup::~SettingsBackup() {
  // Without a restore the file stays, and the next start mends the settings.
  if (fd_ >= 0) ::close(fd_);
}

void SettingsBackup::restore() {
  putBack(folder_, values_);
  if (secretsRead_) {
    auto credentials = CredentialStore::forDomain(SettingsDomain::standardName, folder_);
    for (auto& [key, value] : secrets_) {
      if (credentials->get(key) == value) continue;
      if (value) {
        credentials->set(key, *value);
      } else {
        credentials->remove(key);
      }
    }
  }
  if (fd_ >= 0) {
    auto path = folder_ / fileName;
    if (sameFile(fd_, path)) ::unlink(path.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

bool SettingsBackup::recoverAbandoned(const fs::path& folder) {
  auto path = folder / fileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool restored = false;
  try {
    // Held by a run that is alive, or replaced by a new run's file meanwhile.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !sameFile(fd, path)) {
      ::close(fd);
      return false;
    }
    auto text = readFd(fd);
    if (!text) {
      ::close(fd);
      return false;
    }
    auto doc = Json::parse(*text, nullptr, false);
    bool usable = doc.is_object() && doc.contains("saved") && doc["saved"].is_object();
    if (usable) {
      Values values;
      for (auto& key : keys()) {
        if (isSecret(key)) continue;
        auto it = doc["saved"].find(key);
        if (it == doc["saved"].end() || !it->is_object()) continue;
        auto v = it->find("value");
        values[key] = v != it->end() ? std::optional<Json>(*v) : std::nullopt;
      }
      putBack(folder, values);
      restored = true;
      if (auto run = doc.find("runFolder"); run != doc.end() && run->is_string())
        removeRunFolder(run->get<std::string>());
    }
    // A file that cannot be read back holds nothing to restore either.
    if (sameFile(fd, path)) ::unlink(path.c_str());
  } catch (const std::exception&) {
    // The file stays for the next start.
  }
  ::close(fd);
  return restored;
}

}  // namespace tessora
