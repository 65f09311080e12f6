// One open file read or written at arbitrary positions (pread/pwrite), so
// several data connections can share it. The descriptor closes with the object.
// Owned by the send or receive session that opened it; safe from any thread
// (no shared file offset).
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace tessora {

class RandomAccessFile {
 public:
  struct Reading {};
  struct Writing {};

  // Opens an existing file read-only and measures it.
  RandomAccessFile(Reading, const std::string& path);
  // Opens or creates (rw-r--r--) without truncating, reserves the space, then
  // sets the length to exactly `size`. A full disk is reported at once,
  // except where reserving costs as much as writing (see reservedWhole).
  // `heldElsewhere`: bytes of such a file system already promised to files
  // that are not reserved either.
  RandomAccessFile(Writing, const std::string& path, uint64_t size, uint64_t heldElsewhere = 0);
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // Up to `count` bytes; shorter at the end of the file.
  Bytes read(uint64_t offset, size_t count) const;
  // Reads into `out`, returning the count (shorter at the end of the file).
  size_t readInto(uint64_t offset, uint8_t* out, size_t count) const;
  void write(uint64_t offset, ByteView data) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // False when the file was left to be reserved a chunk at a time.
  bool reservedWhole() const { return reservedWhole_; }

  // On a file system in RAM (tmpfs) reserving a range zero-fills its pages,
  // under the same inode lock as every write: a whole file reserved before
  // the first chunk costs a third of the transfer and runs alone.
  static bool reservingCostsAWrite(int fd);
  static bool reservingCostsAWrite(const std::string& folder);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool reservedWhole_ = true;
};

}  // namespace tessora
