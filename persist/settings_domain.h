// A typed key-value settings domain kept as one JSON file
// (settingsFolder()/<name>.json), rewritten whole and atomically on every
// change and read back at once by the same process. A missing, empty or
// corrupt file is an empty domain, replaced by the next write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bytes.h"

namespace tessora {

class SettingsDomain {
 public:
  static constexpr const char* standardName = "com.tessora.app";
  static constexpr const char* selfTestName = "com.tessora.selftest";

  // One shared instance per file within a process, so that every reader sees
  // every write at once.
  static std::shared_ptr<SettingsDomain> open(const std::string& name,
                                              const std::filesystem::path& folder = {});

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

  bool has(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<Bytes> data(const std::string& key) const;
  // The stored JSON value as it is, whatever its type; nothing when absent.
  std::optional<nlohmann::ordered_json> raw(const std::string& key) const;

  void setString(const std::string& key, const std::string& value);
  void setBool(const std::string& key, bool value);
  void setInteger(const std::string& key, int64_t value);
  void setData(const std::string& key, ByteView value);
  // Puts back a value taken with raw(); a null value removes the key.
  void setRaw(const std::string& key, const nlohmann::ordered_json& value);
  void remove(const std::string& key);
  void clear();
  // Writes the file now (every setter already does).
  void flush();

  SettingsDomain(std::string name, std::filesystem::path file);

 private:
  void writeLocked();

  std::string name_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json values_;
};

}  // namespace tessora
