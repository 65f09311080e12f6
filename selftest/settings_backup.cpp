#include "selftest/settings_backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "persist/atomic_file.h"
#include "persist/settings_domain.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;
using Json = SettingsBackup::Json;

namespace {

constexpr const char* kRunPrefix = "tessora-selftest-";

fs::path standardFile(const fs::path& folder) {
  return folder / (std::string(SettingsDomain::standardName) + ".json");
}

// A fresh read of the file: the user (or the user's running Tessora) may
// have written it since this process last looked.
std::unique_ptr<SettingsDomain> freshStandard(const fs::path& folder) {
  return std::make_unique<SettingsDomain>(SettingsDomain::standardName, standardFile(folder));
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

bool isKnownKey(const std::string& key) {
  auto& list = SettingsBackup::keys();
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

const std::vector<std::string>& SettingsBackup::keys() {
  static const std::vector<std::string> list = {
      "deviceName",   "receiveFolder", "autoAccept",    "port",          "maxConnections", "receiveMode",
      "launchAtLogin", "discoverMode", "autoCopyText", "storeRelayURL", "storePublicURL", "storeWifiName"};
  return list;
}

std::unique_ptr<SettingsBackup> SettingsBackup::save(const fs::path& folder, const fs::path& runFolder) {
  // A dead run's leftovers go before this run begins.
  recoverAbandoned(folder);
  std::unique_ptr<SettingsBackup> backup(new SettingsBackup(folder, runFolder));
  try {
    if (!backup->anotherRunKeepsFile()) backup->replaceFile({});
  } catch (const std::exception&) {
    // Without the file, a killed run leaves its folder; willWrite tries again.
  }
  return backup;
}

bool SettingsBackup::anotherRunKeepsFile() const {
  if (fd_ >= 0) return false;
  int existing = ::open((folder_ / fileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (existing < 0) return false;
  bool alive = ::flock(existing, LOCK_EX | LOCK_NB) != 0;
  ::close(existing);
  return alive;
}

void SettingsBackup::replaceFile(const WrittenMap& written) {
  auto path = folder_ / fileName;
  fs::create_directories(folder_);
  Json wrote = Json::object();
  for (auto& [key, w] : written) {
    Json entry = {{"values", w.values}};
    if (w.before) entry["before"] = *w.before;
    wrote[key] = std::move(entry);
  }
  Json doc = {{"pid", int64_t(::getpid())}, {"runFolder", runFolder_.string()}, {"wrote", wrote}};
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
  // The old file is no longer in place: its lock may go.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void SettingsBackup::willWrite(const std::map<std::string, Json>& values) {
  auto next = written_;
  std::unique_ptr<SettingsDomain> current;
  bool added = false;
  for (auto& [key, value] : values) {
    if (!isKnownKey(key)) throw AppError(wireText("自检不该改这项设置：{0}", key));
    auto it = next.find(key);
    if (it == next.end()) {
      if (!current) current = freshStandard(folder_);
      it = next.emplace(key, Written{current->raw(key), {}}).first;
    }
    if (std::find(it->second.values.begin(), it->second.values.end(), value) != it->second.values.end()) continue;
    it->second.values.push_back(value);
    added = true;
  }
  if (!added && fd_ >= 0) return;
  if (anotherRunKeepsFile()) throw AppError(N_("另一个自检的备份还在，不能改设置"));
  replaceFile(next);
  written_ = std::move(next);
}

bool SettingsBackup::wrote(const std::string& key, const std::optional<Json>& value) const {
  auto it = written_.find(key);
  if (it == written_.end() || !value) return false;
  return std::find(it->second.values.begin(), it->second.values.end(), *value) != it->second.values.end();
}

// A key goes back only while it holds a value the run wrote; the verification
// reads the file again, and a failure keeps the backup.
void SettingsBackup::putBack(const fs::path& folder, const WrittenMap& written) {
  if (written.empty()) return;
  auto domain = freshStandard(folder);
  std::map<std::string, std::optional<Json>> restored;
  for (auto& [key, w] : written) {
    auto now = domain->raw(key);
    if (!now || std::find(w.values.begin(), w.values.end(), *now) == w.values.end()) continue;
    if (now == w.before) continue;
    domain->setRaw(key, w.before ? *w.before : Json());
    restored[key] = w.before;
  }
  if (restored.empty()) return;
  auto check = freshStandard(folder);
  for (auto& [key, value] : restored)
    if (check->raw(key) != value) throw AppError(wireText("没能恢复设置：{0}", key));
}

SettingsBackup::~SettingsBackup() {
  // Without a restore the file stays, and the next start mends the settings.
  if (fd_ >= 0) ::close(fd_);
}

void SettingsBackup::restore() {
  putBack(folder_, written_);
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
  bool handled = false;
  try {
    // Held by a run that is alive, or replaced by a new file meanwhile.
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
    if (doc.is_object()) {
      WrittenMap written;
      if (auto wrote = doc.find("wrote"); wrote != doc.end() && wrote->is_object()) {
        for (auto& [key, entry] : wrote->items()) {
          if (!isKnownKey(key) || !entry.is_object()) continue;
          auto values = entry.find("values");
          if (values == entry.end() || !values->is_array()) continue;
          Written w;
          if (auto before = entry.find("before"); before != entry.end() && !before->is_null()) w.before = *before;
          for (auto& v : *values) w.values.push_back(v);
          written[key] = std::move(w);
        }
      }
      putBack(folder, written);
      handled = true;
      if (auto run = doc.find("runFolder"); run != doc.end() && run->is_string())
        removeRunFolder(run->get<std::string>());
    }
    // A file that cannot be read back holds nothing to restore either.
    if (sameFile(fd, path)) ::unlink(path.c_str());
  } catch (const std::exception&) {
    // The file stays for the next start.
  }
  ::close(fd);
  return handled;
}

void SettingsBackup::takeInFile(SettingsDomain& domain) {
  auto text = readWholeFile(domain.file());
  if (!text) return;
  auto doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    auto held = domain.raw(key);
    if (!held || *held != value) domain.setRaw(key, value);
  }
  for (auto& key : keys())
    if (!doc.contains(key) && domain.raw(key)) domain.setRaw(key, Json());
}

}  // namespace tessora
