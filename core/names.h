// Untrusted names and paths made safe (PathGuard), the four-digit meeting
// code (MeetCode), and the size / speed / remaining-time texts (ByteFormat).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessora {

// Orders paths by their text: the paths of one receive are built alike, and
// comparing them part by part costs thousands of files dearly.
struct PathTextLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const { return a.native() < b.native(); }
};

struct PathGuard {
  static constexpr size_t maxNameCharacters = 180;

  // Both drop control characters and text-direction marks from every name.
  static std::string sanitizeFileName(std::string_view name);
  static std::optional<std::string> sanitizeRelativePath(std::string_view path);
  // No component of a sanitized path starts with "." (each leading dot
  // becomes "_"): an upload from the web never makes a hidden file or folder
  // such as ".ssh" or ".config".
  static std::string unhidden(std::string_view relative);
  // Never overwrites: picks "name (n).ext" or a UUID-suffixed name; creates parents.
  static std::filesystem::path uniquePath(const std::filesystem::path& folder, std::string_view relative);
  // The same, where `alsoTaken` can mark a free name as taken (a name another
  // live transfer is about to use).
  static std::filesystem::path uniquePath(const std::filesystem::path& folder, std::string_view relative,
                                          const std::function<bool(const std::filesystem::path&)>& alsoTaken);
};

struct MeetCode {
  static constexpr uint32_t offsetBasis = 2166136261u;
  static std::string of(std::string_view a, std::string_view b);
};

struct ByteFormat {
  static std::string size(uint64_t bytes);
  static std::string speed(double bytesPerSecond);
  static std::string eta(uint64_t remaining, double speed);

 private:
  static std::string sizeOf(double x);
};

// A fresh random (version 4) UUID in canonical upper-case text form.
std::string makeUUID();

}  // namespace tessora
