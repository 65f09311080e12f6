// A private temporary folder with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and TMPDIR pointing into it, and no session bus (but the
// private one of tests/with-secret-service), so tests never touch the user's
// own files or keyring nor another test's.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/names.h"

namespace tessora::testing {

class TempHome {
 public:
  TempHome() : root_(std::filesystem::temp_directory_path() / ("tessora-test-" + makeUUID())) {
    std::filesystem::create_directories(root_);
    save("HOME");
    save("XDG_CONFIG_HOME");
    save("XDG_DATA_HOME");
    save("XDG_RUNTIME_DIR");
    save("TMPDIR");
    save("DBUS_SESSION_BUS_ADDRESS");
    if (!std::getenv("TESSORA_INSIDE_BUS")) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The runtime folder is the user's alone, as a session's is.
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    std::filesystem::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  ~TempHome() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }

 private:
  void save(const char* k) {
    const char* v = std::getenv(k);
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessora::testing
