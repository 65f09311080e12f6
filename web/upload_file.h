// One upload's file: written under a hidden working name in the receive
// folder, so that a kill leaves no half file under a name a user would
// trust, and moved to its final name only when every byte is there. The
// working file is locked while its upload lives: a later start tells live
// uploads from leftovers. Owned by one upload at a time (one strand).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

class UploadFile {
 public:
  UploadFile() = default;
  ~UploadFile() { discard(); }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Makes a fresh working file in `folder`; false when it cannot.
  bool open(const std::filesystem::path& folder);
  // Appends every byte after the bytes kept so far; false on any error (disk full).
  bool write(std::string_view bytes);
  // Forgets every byte past `size` (a piece that turned out to be wrong).
  bool truncate(uint64_t size);
  uint64_t size() const { return size_; }
  // Flushes, closes and moves the file to `dest` (or a free name beside it
  // from `another`); the saved path, or nothing when it could not be kept.
  std::optional<std::filesystem::path> keep(std::filesystem::path dest,
                                            const std::function<std::filesystem::path()>& another);
  // Closes and removes the working file, if any.
  void discard();

  // Exactly the names `open` makes.
  static bool isWorkingName(std::string_view name);
  // Working files in `folder` whose upload is gone (the process was killed).
  static void removeLeftovers(const std::filesystem::path& folder);

 private:
  std::filesystem::path temp_;
  std::filesystem::path tempFolder_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t synced_ = 0;
};

// The folders that a file's relative path will make in `folder`, noted
// before they are made, so that a file not kept takes them away again.
class MadeFolders {
 public:
  MadeFolders(const std::filesystem::path& folder, const std::string& relative);
  // Removes them, each only when still empty.
  void undo() const;

 private:
  std::vector<std::filesystem::path> made_;
};

}  // namespace tessora
