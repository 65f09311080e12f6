// The user's own settings around a self-check run: the 14 keys are read
// before the run and put back after it. The non-secret ones also wait in a
// file beside the settings, locked for as long as their run lives, so that a
// run that was killed is mended by the next start of the program. The two
// secrets never go into that file; the run does not write them either.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessora {

class SettingsBackup {
 public:
  static constexpr const char* fileName = "selftest-backup.json";
  // The keys a run saves, in the order the settings list them.
  static const std::vector<std::string>& keys();
  static bool isSecret(const std::string& key);

  // Reads the keys of the standard domain in `folder` and writes the backup
  // file there, unless another live run already keeps one (whose values are
  // the same). `runFolder` is recorded so that a dead run's folder goes too.
  // Never throws: without a backup file the run still restores at its end.
  static std::unique_ptr<SettingsBackup> save(const std::filesystem::path& folder,
                                              const std::filesystem::path& runFolder);
  ~SettingsBackup();
  SettingsBackup(const SettingsBackup&) = delete;
  SettingsBackup& operator=(const SettingsBackup&) = delete;

  // Puts every key back as it was (a key that was absent is removed) and,
  // once that worked, removes this run's backup file. Throws on failure,
  // leaving the file for the next start.
  void restore();

  // At the start of every process: a backup whose run has died (its lock is
  // free) is put back, its run folder removed, and the file deleted. True
  // when one was restored.
  static bool recoverAbandoned(const std::filesystem::path& folder);

  bool ownsFile() const { return fd_ >= 0; }

 private:
  SettingsBackup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void writeFile(const std::filesystem::path& runFolder);

  std::filesystem::path folder_;
  std::map<std::string, std::optional<nlohmann::ordered_json>> values_;
  std::map<std::string, std::optional<std::string>> secrets_;
  bool secretsRead_ = false;
  int fd_ = -1;
};

}  // namespace tessora
