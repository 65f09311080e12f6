// The user's own settings around a self-check run. The run keeps its settings
// in a private domain and writes nothing into the user's; only when that
// domain cannot be had does it fall back to the user's one. Every value it
// then writes is first recorded in a backup file beside the settings (with
// the value the key held before), and a key is put back only while it still
// holds a value the run wrote: whatever differs was changed by the user
// meanwhile, and stays. The file is locked for as long as its run lives, so
// that a run that was killed is mended by the next start of the program. The
// two secrets never go there: the run keeps its own in a store of its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessora {

class SettingsDomain;

class SettingsBackup {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* fileName = "selftest-backup.json";
  // The non-secret keys of the user's settings, in the order they are listed.
  static const std::vector<std::string>& keys();

  // Writes the backup file in `folder` (recording what the run wrote: nothing
  // yet), unless another live run keeps one there. `runFolder` is recorded so
  // that a dead run's folder goes too. Never throws: without the file a run
  // that writes nothing loses nothing.
  static std::unique_ptr<SettingsBackup> save(const std::filesystem::path& folder,
                                              const std::filesystem::path& runFolder);
  ~SettingsBackup();
  SettingsBackup(const SettingsBackup&) = delete;
  SettingsBackup& operator=(const SettingsBackup&) = delete;

  // Before the run writes `values` into the user's domain: they join what the
  // file records as the run's own (atomically replaced), along with what each
  // key held before its first such write. Throws when they could not be
  // recorded; the run must not write them then.
  void willWrite(const std::map<std::string, Json>& values);
  // Whether the run recorded `value` as one it wrote to `key`.
  bool wrote(const std::string& key, const std::optional<Json>& value) const;

  // Puts back each key the run wrote that still holds a value it wrote, and
  // once that worked removes this run's backup file. Throws on failure,
  // leaving the file for the next start.
  void restore();

  // At the start of every process: a backup whose run has died (its lock is
  // free) is put back the same way, its run folder removed, and the file
  // deleted. True when one was handled.
  static bool recoverAbandoned(const std::filesystem::path& folder);

  // Takes into `domain` what its file holds now: the domain rewrites its
  // whole file from memory, which would undo the user's changes made since.
  static void takeInFile(SettingsDomain& domain);

  bool ownsFile() const { return fd_ >= 0; }

 private:
  struct Written {
    std::optional<Json> before;  // nothing: the key was absent
    std::vector<Json> values;
  };
  using WrittenMap = std::map<std::string, Written>;

  SettingsBackup(std::filesystem::path folder, std::filesystem::path runFolder)
      : folder_(std::move(folder)), runFolder_(std::move(runFolder)) {}
  bool anotherRunKeepsFile() const;
  void replaceFile(const WrittenMap& written);
  static void putBack(const std::filesystem::path& folder, const WrittenMap& written);

  std::filesystem::path folder_, runFolder_;
  WrittenMap written_;
  int fd_ = -1;
};

}  // namespace tessora
