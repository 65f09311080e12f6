#include "transfer/random_access_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/names.h"
#include "core/language.h"

namespace tessora {

RandomAccessFile::RandomAccessFile(Reading, const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw AppError(Errc::localFile, wireText("无法打开文件：{0}", path));
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw AppError(Errc::localFile, N_("无法读取文件大小"));
  }
  size_ = uint64_t(st.st_size);
}

RandomAccessFile::RandomAccessFile(Writing, const std::string& path, uint64_t size, uint64_t heldElsewhere)
    : path_(path), size_(size) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw AppError(Errc::localFile, wireText("无法创建文件：{0}", path));
  auto noSpace = [&] {
    ::close(fd_);
    fd_ = -1;
    throw AppError(Errc::localFile, wireText("磁盘空间不足，无法预分配 {0}", ByteFormat::size(size)));
  };
  struct stat st;
  uint64_t allocated = fstat(fd_, &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
  // Reserve the blocks now so a full disk shows before the first chunk; the
  // holes of a file whose unwritten rest was given back are filled again.
  // File systems without fallocate get a sparse file instead. Small files
  // are not reserved one by one (the offer's total was checked against the
  // free space): reserving costs each of them an extent conversion later.
  if (allocated < size && size >= 1024 * 1024 && reservingCostsAWrite(fd_)) {
    // Not reserved, but a file that cannot fit is still reported now.
    struct statvfs room;
    if (::fstatvfs(fd_, &room) == 0 &&
        uint64_t(room.f_bavail) * uint64_t(room.f_frsize) < size - allocated + heldElsewhere)
      noSpace();
    reservedWhole_ = false;
  } else if (allocated < size && size >= 1024 * 1024) {
    if (::fallocate(fd_, 0, 0, off_t(size)) != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
      noSpace();
  }
  if (::ftruncate(fd_, off_t(size)) != 0) noSpace();
}

bool RandomAccessFile::reservingCostsAWrite(int fd) {
  struct statfs st;
  return ::fstatfs(fd, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

bool RandomAccessFile::reservingCostsAWrite(const std::string& folder) {
  struct statfs st;
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

RandomAccessFile::~RandomAccessFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t RandomAccessFile::readInto(uint64_t offset, uint8_t* out, size_t count) const {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AppError(Errc::localFile, N_("读文件失败"));
    if (n == 0) break;  // end of file: a file that shrank gives less
    done += size_t(n);
  }
  return done;
}

Bytes RandomAccessFile::read(uint64_t offset, size_t count) const {
  Bytes out(count);
  out.resize(readInto(offset, out.data(), count));
  return out;
}

void RandomAccessFile::write(uint64_t offset, ByteView data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw AppError(Errc::localFile);
    done += size_t(n);
  }
}

}  // namespace tessora
