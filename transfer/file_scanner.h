// Turns dropped or picked files and folders into the flat list an offer
// describes, each with the relative path to recreate on the receiver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessora {

struct ScannedFile {
  std::filesystem::path url;
  std::string relative;
  uint64_t size = 0;
  double modified = 0;
  bool operator==(const ScannedFile&) const = default;
};

// Owns nothing; walks the disk, so it is called off the main loop.
struct FileScanner {
  static constexpr size_t maxFiles = 20000;

  // Hidden entries (names starting with ".") inside folders are skipped, and
  // so are links inside folders; a dropped link is followed. Throws AppError
  // "没有可发送的文件" or "一次最多发送 2 万个文件，请拆开再传", or a file-system error.
  static std::vector<ScannedFile> collect(const std::vector<std::filesystem::path>& urls);
};

}  // namespace tessora
