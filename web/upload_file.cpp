#include "web/upload_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "core/names.h"
#include "transfer/recv_session.h"

namespace fs = std::filesystem;

namespace tessora {

namespace {

constexpr size_t workingIdLength = 13;
constexpr std::string_view suffix = RecvSession::uploadSuffix;

void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool UploadFile::isWorkingName(std::string_view name) {
  if (name.size() != 1 + workingIdLength + suffix.size() || name[0] != '.' ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  for (char c : name.substr(1, workingIdLength))
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

void UploadFile::removeLeftovers(const fs::path& folder) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (!isWorkingName(name) || e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Unlocked: the process that wrote it was killed mid-upload.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(e.path().c_str());
    ::close(fd);
  }
}

bool UploadFile::open(const fs::path& folder) {
  tempFolder_ = folder;
  temp_ = folder / ("." + makeUUID().substr(0, workingIdLength) + std::string(suffix));
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    temp_.clear();
    return false;
  }
  ::flock(fd_, LOCK_EX | LOCK_NB);
  return true;
}

bool UploadFile::write(std::string_view bytes) {
  // Positioned after the kept bytes: a write that failed halfway leaves
  // nothing that counts, and the next one starts in the right place.
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t at = size_;
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, off_t(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    at += uint64_t(w);
  }
  size_ = at;
  // Start write-back as we go: the final flush is then short, and a big
  // upload does not fill memory with dirty pages.
  if (size_ - synced_ >= (uint64_t(8) << 20)) {
    ::sync_file_range(fd_, off_t(synced_), off_t(size_ - synced_), SYNC_FILE_RANGE_WRITE);
    synced_ = size_;
  }
  return true;
}

bool UploadFile::truncate(uint64_t size) {
  if (size > size_ || ::ftruncate(fd_, off_t(size)) != 0) return false;
  size_ = size;
  synced_ = std::min(synced_, size_);
  return true;
}

std::optional<fs::path> UploadFile::keep(fs::path dest, const std::function<fs::path()>& another) {
  // Bytes of a write that failed halfway lie past the kept ones.
  bool ok = ::ftruncate(fd_, off_t(size_)) == 0;
  ok = ::fdatasync(fd_) == 0 && ok;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok) return std::nullopt;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (renameNoReplace(temp_, dest)) {
      temp_.clear();
      // The new name, and any folder made for it, must survive a power cut
      // as the bytes do.
      for (auto dir = dest.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        syncFolder(dir);
        if (dir == tempFolder_ || dir == dir.parent_path() || dir.string().size() <= tempFolder_.string().size())
          break;
      }
      return dest;
    }
    if (errno == ENOENT) {
      // The folder was taken away meanwhile (a failed upload beside this
      // one clears the empty folders it made): make it again.
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      continue;
    }
    if (errno != EEXIST) return std::nullopt;
    dest = another();
  }
  return std::nullopt;
}

MadeFolders::MadeFolders(const fs::path& folder, const std::string& relative) {
  for (auto dir = (folder / relative).parent_path(); dir.string().size() > folder.string().size();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir, ec)) break;
    made_.push_back(dir);
  }
}

void MadeFolders::undo() const {
  for (auto& dir : made_) ::rmdir(dir.c_str());
}

void UploadFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace tessora
