#include "transfer/recv_session.h"
#include "transfer/recv_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/checksum.h"
#include "core/errors.h"
#include "core/names.h"
#include "core/phase_trace.h"
#include "persist/atomic_file.h"
#include "transfer/random_access_file.h"
#include "transfer/reservation_book.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// Bitmaps need not survive a power cut (a lost one only means chunks sent
// again), so they are replaced by rename without a flush of their own.
void writeBits(const fs::path& path, const Bytes& bytes) {
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool syncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// Whose part file it is: the sender, and the file's modification time and
// size as offered. Kept in an extended attribute of the part file, or in a
// companion file where the file system has none.
constexpr const char* originAttr = "user.tessora.origin";

// A digest, so that the attribute fits in the inode instead of costing a
// block of its own on every part file.
std::string originOf(const std::string& senderId, const FileOffer& f) {
  char modified[40];
  std::snprintf(modified, sizeof modified, "%.17g", f.modified);
  auto text = senderId + "\n" + modified + "\n" + std::to_string(f.size);
  auto digest = Checksum::sha256(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return std::string(digest.begin(), digest.begin() + 16);
}

fs::path companionOf(const fs::path& part) {
  auto s = part.string();
  s.resize(s.size() - std::strlen(RecvSession::partSuffix));
  return s + RecvSession::originSuffix;
}

std::optional<std::string> readOrigin(const fs::path& part) {
  char buf[2048];
  ssize_t n = ::getxattr(part.c_str(), originAttr, buf, sizeof buf);
  if (n >= 0) return std::string(buf, size_t(n));
  if (errno == ENOTSUP) return readWholeFile(companionOf(part));
  return std::nullopt;
}

void writeOrigin(const fs::path& part, const std::string& origin) {
  if (::setxattr(part.c_str(), originAttr, origin.data(), origin.size(), 0) == 0) return;
  if (errno == ENOTSUP) writeBits(companionOf(part), Bytes(origin.begin(), origin.end()));
}

bool endsWithIgnoringCase(const std::string& s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - end.size() + i])) != end[i]) return false;
  return true;
}

// Reserves one chunk's range of a file whose reservation was given back, so
// that a full disk fails the chunk before any of it is written.
bool reserveRange(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  if (!RandomAccessFile::reservingCostsAWrite(fd)) {
    if (::fallocate(fd, 0, off_t(offset), off_t(length)) == 0) return true;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
  }
  // No fallocate here, or one that would zero-fill RAM first: at least the
  // free space must hold the chunk.
  struct statvfs st;
  return ::fstatvfs(fd, &st) != 0 || uint64_t(st.f_bavail) * uint64_t(st.f_frsize) >= length;
}

constexpr uint64_t smallChunk = 1024 * 1024;

uint64_t heldBytes(const ChunkPlan& plan, const ChunkBitmap& bits) {
  uint64_t n = 0;
  for (int64_t i = 0; i < plan.chunkCount(); ++i)
    if (bits.contains(i)) n += plan.length(i);
  return n;
}

}  // namespace

void dropOrigin(const fs::path& part) {
  ::removexattr(part.c_str(), originAttr);
  std::error_code ec;
  fs::remove(companionOf(part), ec);
}

// Where the file system cannot say so
// in one call (EINVAL), a hard link and an unlink do the same.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void RecvSession::writeChunk(uint32_t fileIndex, uint32_t chunkIndex, ByteView data) {
  std::shared_lock space(space_);
  // Once closed, its part files may be another send's: nothing is made or written.
  if (closed_ || retired_ || finished_) throw AppError(Errc::failed, N_("这次接收已经结束"));
  if (fileIndex >= plans.size()) throw AppError(Errc::protocolError, N_("文件序号不对"));
  const auto& plan = plans[fileIndex];
  // A chunk outside the plan would grow the file past its size or overwrite
  // a neighbour: refused before anything is written.
  if (int64_t(chunkIndex) >= plan.chunkCount()) throw AppError(Errc::protocolError, N_("分块序号不对"));
  // A short chunk would leave a hole of zeros that is then taken as data.
  if (data.size() != plan.length(chunkIndex)) throw AppError(Errc::protocolError, N_("分块长度不对"));
  uint64_t offset = uint64_t(chunkIndex) * plan.chunkSize;
  // Even an empty chunk needs its part file, which a release may have removed.
  if (!data.empty() || !reserved_[fileIndex]) {
    int fd = reserved_[fileIndex] ? ::open(partURLs[fileIndex].c_str(), O_WRONLY | O_CLOEXEC)
                                  : reopenReleased(fileIndex, offset, data.size());
    if (fd < 0) throw AppError(Errc::localFile);
    size_t done = 0;
    {
      std::lock_guard turn(fileWrites_[fileIndex % fileWrites_.size()]);
      while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
      }
    }
    if (done < data.size()) {
      ::close(fd);
      throw AppError(Errc::localFile);
    }
    // Start writing the chunk to disk now (without waiting for it), so that
    // the flush when the session finishes has little left to do.
    // Small files are left to the one sync of the file system at the end.
    if (data.size() >= smallChunk) ::sync_file_range(fd, off_t(offset), off_t(data.size()), SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  Bytes snapshot;
  bool persist = false;
  uint64_t picture = 0;
  {
    std::lock_guard lock(lock_);
    if (fileIndex < ramFiles_.size() && ramFiles_[fileIndex] && !bitmaps_[fileIndex].contains(chunkIndex)) {
      uint64_t left = ramUnwritten_;
      ramUnwritten_ = left - std::min<uint64_t>(left, data.size());
    }
    bitmaps_[fileIndex].insert(chunkIndex);
    // A file of one chunk is whole once written: a bitmap of its own would
    // cost it two more files for nothing but a resume after a kill.
    persist = plan.chunkCount() > 1 && ++persistCounter_ % persistEvery == 0;
    if (persist) {
      snapshot = bitmaps_[fileIndex].bytes();
      picture = ++pictures_;
    }
  }
  lastChunk_ = std::chrono::steady_clock::now().time_since_epoch().count();
  if (persist) persistBits(fileIndex, snapshot, picture);
}

int RecvSession::reopenReleased(size_t file, uint64_t offset, uint64_t length) {
  const auto& part = partURLs[file];
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw AppError(Errc::localFile);
  }
  bool fits = true;
  if (uint64_t(st.st_size) != plans[file].fileSize) {
    // Made now (on its first chunk, or again after a release removed it):
    // full length, and its origin is recorded anew with its first bitmap.
    // A bitmap left beside it belongs to some earlier file.
    fits = ::ftruncate(fd, off_t(plans[file].fileSize)) == 0;
    ::unlink(bitsURLs[file].c_str());
    std::lock_guard lock(lock_);
    originMarked_[file] = 0;
  }
  // Small ranges are not reserved one by one (the offer's total was checked
  // against the free space): reserving costs each an extent conversion.
  if (!fits || (length >= smallChunk && !reserveRange(fd, offset, length))) {
    ::close(fd);
    throw AppError(Errc::localFile, wireText("磁盘空间不足，这一块（{0}）没有写入", ByteFormat::size(length)));
  }
  return fd;
}

std::chrono::steady_clock::time_point RecvSession::lastChunkAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastChunk_.load()));
}

bool RecvSession::releaseSpace(RecvHub& hub, std::chrono::steady_clock::time_point idleBefore, bool retire) {
  std::unique_lock space(space_);
  if (finished_ || retired_) return true;
  auto last = lastChunk_.load();
  if (last > idleBefore.time_since_epoch().count()) return false;
  if (releasedAt_ != last) {
    for (size_t i = 0; i < partURLs.size(); ++i) {
      // Held across the file's release: a newer session of the same send
      // cannot take the part file over half-way.
      std::lock_guard claims(hub.mutex());
      if (hub.claimedElsewhere(partURLs[i], generation)) continue;
      std::optional<ChunkBitmap> bits;
      uint64_t picture;
      {
        std::lock_guard lock(lock_);
        bits = bitmaps_[i];
        picture = ++pictures_;
      }
      // The bitmap on disk first: it must never mark a range that is punched out.
      if (bits->receivedCount() > 0) persistBits(i, bits->bytes(), picture);
      if (releasePartFile(partURLs[i], plans[i], *bits)) {
        std::lock_guard lock(lock_);
        originMarked_[i] = 0;
      }
      reserved_[i] = 0;
    }
    releasedAt_ = last;
    ramUnwritten_ = 0;
  }
  if (retire) {
    closed_ = true;
    retired_ = true;
  }
  return true;
}

void RecvSession::close() {
  std::unique_lock space(space_);
  closed_ = true;
  ramUnwritten_ = 0;
}

void RecvSession::retire() {
  std::unique_lock space(space_);
  closed_ = true;
  retired_ = true;
  ramUnwritten_ = 0;
}

// Only a part file with a bitmap file can be resumed, so its origin is
// recorded just before its first bitmap, never after.
RecvSession::BitsPicture RecvSession::bitsPicture(size_t file) {
  std::lock_guard lock(lock_);
  return {file, bitmaps_.at(file).bytes(), ++pictures_};
}

void RecvSession::persistBits(size_t file, const Bytes& bytes, uint64_t picture) {
  std::lock_guard order(bitsWrite_);
  if (picture <= bitsWritten_[file]) return;
  // Its bitmap would overwrite a newer session's.
  if (retired_) return;
  // A part file that a release removed gets no bitmap or origin beside it.
  struct stat st;
  if (::lstat(partURLs[file].c_str(), &st) != 0) return;
  bool mark;
  {
    std::lock_guard lock(lock_);
    mark = !originMarked_[file];
    originMarked_[file] = 1;
  }
  if (mark) writeOrigin(partURLs[file], origins[file]);
  writeBits(bitsURLs[file], bytes);
  bitsWritten_[file] = picture;
}

bool RecvSession::originMarked(size_t file) const {
  std::lock_guard lock(lock_);
  return originMarked_[file];
}

void RecvSession::syncAll() {
  std::shared_lock space(space_);
  syncAllHeld();
}

void RecvSession::syncAllHeld() {
  std::vector<Bytes> copies;
  uint64_t picture;
  {
    std::lock_guard lock(lock_);
    for (auto& b : bitmaps_) copies.push_back(b.bytes());
    picture = ++pictures_;
  }
  for (size_t i = 0; i < copies.size(); ++i) persistBits(i, copies[i], picture);
}

std::vector<std::string> RecvSession::resumeBits() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> out;
  for (auto& b : bitmaps_) out.push_back(b.base64());
  return out;
}

int64_t RecvSession::missingChunks() const {
  std::lock_guard lock(lock_);
  int64_t n = 0;
  for (auto& b : bitmaps_) n += b.chunkCount() - b.receivedCount();
  return n;
}

RecvSession::Finalized RecvSession::finalizeFiles(
    const OnRecord& onRecord) {
  Finalized result;
  result.missing = missingChunks();
  if (result.missing > 0) {
    syncAll();  // keep part and bitmap files for a resume
    return result;
  }
  std::unique_lock space(space_);
  // Complete: the bitmaps on disk only ever under-state what is there, and
  // they go away below, so they are not written once more first.
  // Every part file reaches the disk before it takes its final name. Many
  // files are flushed with one sync of their file system instead of one
  // flush each, which costs a journal commit per file.
  bool many = partURLs.size() > 16;
  bool flushed = true;
  if (many) {
    int fd = ::open(partURLs[0].c_str(), O_RDONLY | O_CLOEXEC);
    flushed = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
  } else {
    for (auto& part : partURLs) flushed = syncFile(part) && flushed;
  }
  PhaseTrace::mark("recv", "flushed");
  // Nothing is said to be saved that may not be on disk.
  if (!flushed) {
    syncAllHeld();
    result.error = N_("写入磁盘失败，已收的部分已保留");
    return result;
  }
  // Off the reservation record before the first rename: a start after a
  // kill half-way must leave these files to the delivery log to finish.
  if (auto b = book.lock()) b->finished(generation);
  PhaseTrace::mark("recv", "reservation-settled");
  if (onRecord) onRecord(finalURLs, false);
  PhaseTrace::mark("recv", "on-record");
  bool stuck = false;
  for (size_t i = 0; i < partURLs.size(); ++i) {
    if (originMarked(i)) dropOrigin(partURLs[i]);
    // Never replace what stands at the final name: take the next free one.
    fs::path target = finalURLs[i];
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (renameNoReplace(partURLs[i], target)) break;
      if (errno != EEXIST) {
        target.clear();
        break;
      }
      target = PathGuard::uniquePath(target.parent_path(), finalURLs[i].filename().string());
    }
    if (target.empty()) {
      stuck = true;  // the part file stays, with its bitmap
      continue;
    }
    finalURLs[i] = target;
    saveNames[i] = target.filename().string();
    std::error_code ec;
    fs::remove(bitsURLs[i], ec);
  }
  PhaseTrace::mark("recv", "renamed");
  if (onRecord && !stuck) onRecord(finalURLs, true);
  if (stuck) {
    result.error = N_("有文件没能改成最终的名字，已收的部分已保留");
    return result;
  }
  result.complete = true;
  finished_ = true;
  closed_ = true;
  ramUnwritten_ = 0;
  if (!finalURLs.empty()) result.firstFinal = finalURLs[0];
  return result;
}


fs::path bitsPathOf(const fs::path& part) {
  auto s = part.string();
  s.resize(s.size() - std::strlen(RecvSession::partSuffix));
  return s + RecvSession::bitsSuffix;
}

bool releasePartFile(const fs::path& part, const ChunkPlan& plan, const ChunkBitmap& bits) {
  struct stat st;
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  if (bits.receivedCount() == 0) {
    dropOrigin(part);
    fs::remove(bitsPathOf(part), ec);
    return ::unlink(part.c_str()) == 0;
  }
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Runs of unmarked chunks, one punch each; a file system that cannot
  // punch keeps its blocks.
  for (int64_t i = 0; i < plan.chunkCount();) {
    if (bits.contains(i)) {
      ++i;
      continue;
    }
    uint64_t lower = plan.byteRange(i).lower, upper = lower;
    for (; i < plan.chunkCount() && !bits.contains(i); ++i) upper = plan.byteRange(i).upper;
    if (upper > lower &&
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(lower), off_t(upper - lower)) != 0)
      break;
  }
  ::close(fd);
  return false;
}

void markPartOrigin(const fs::path& part, const std::string& senderId, const FileOffer& file) {
  writeOrigin(part, originOf(senderId, file));
}

std::optional<std::string> savedRelative(const std::string& offered) {
  auto rel = PathGuard::sanitizeRelativePath(offered);
  if (!rel) return rel;
  // A stranger must not plant a part file, bitmap or origin (or a folder of
  // that name) for a later transfer: no component keeps such an ending.
  size_t start = 0;
  while (start <= rel->size()) {
    size_t end = rel->find('/', start);
    if (end == std::string::npos) end = rel->size();
    auto component = rel->substr(start, end - start);
    for (const char* own : {RecvSession::partSuffix, RecvSession::bitsSuffix, RecvSession::originSuffix,
                             RecvSession::uploadSuffix}) {
      // Nor the one a bitmap or origin is written to before its rename.
      std::string writing = std::string(own) + ".tmp";
      if (endsWithIgnoringCase(component, writing)) {
        (*rel)[end - writing.size()] = '_';
      } else if (endsWithIgnoringCase(component, own)) {
        (*rel)[end - std::strlen(own)] = '_';
      }
    }
    start = end + 1;
  }
  return rel;
}

std::shared_ptr<RecvSession> prepareRecv(const Offer& offer, const std::string& senderId, const fs::path& given,
                                         RecvHub& hub) {
  // Part files are told apart by their text (claims, reservation records of
  // every process): one spelling per folder, "a//b" and "a/./b" as "a/b".
  const fs::path folder = given.lexically_normal();
  fs::create_directories(folder);
  // One offer at a time counts and makes the promises of files in RAM.
  std::lock_guard preparing(hub.ramPromises());
  uint64_t inRam = hub.unwrittenInRam(), promised = 0;
  std::vector<uint8_t> ramFiles(offer.files.size(), 0);
  uint64_t generation = hub.nextGeneration();
  auto book = hub.book();
  std::vector<ChunkPlan> plans;
  std::vector<ChunkBitmap> bitmaps;
  std::vector<fs::path> finals, parts, bits;
  std::vector<std::string> names, origins;
  std::vector<uint64_t> sizes;
  std::vector<uint8_t> marked, made;
  uint64_t already = 0;
  bool noted = false;
  std::set<uint64_t> older;
  try {
    // Names first: every part file is claimed, and on the reservation
    // record, before any of them is touched.
    for (const auto& f : offer.files) {
      auto rel = savedRelative(f.relativePath);
      if (!rel) throw AppError(wireText("文件名不合法：{0}", f.relativePath));
      auto origin = originOf(senderId, f);
      fs::path final;
      // Whether the part file of the name chosen was seen not to exist.
      fs::path looked;
      bool absent = false;
      {
        std::lock_guard lock(hub.mutex());
        final = PathGuard::uniquePath(folder, *rel, [&](const fs::path& candidate) {
          looked = candidate;
          absent = false;
          auto part = withSuffix(candidate, RecvSession::partSuffix);
          if (hub.partTaken(part, offer.sessionId, generation)) return true;
          std::error_code ec;
          auto st = fs::symlink_status(part, ec);
          absent = st.type() == fs::file_type::not_found;
          if (ec || !fs::exists(st)) return false;
          if (!fs::is_regular_file(st)) return true;
          // Another file's interrupted receive keeps its name for its resume.
          return fs::exists(withSuffix(candidate, RecvSession::bitsSuffix), ec) && readOrigin(part) != origin;
        });
        auto part = withSuffix(final, RecvSession::partSuffix);
        if (auto g = hub.claimOf(part); g && *g != generation) older.insert(*g);
        hub.claimPart(part, offer.sessionId, generation);
      }
      origins.push_back(origin);
      plans.push_back(ChunkPlan::plan(f.size));
      // A file of one chunk gets its part file when that chunk comes: an
      // offer of thousands of small files is answered without making them.
      made.push_back(!(absent && looked == final && plans.back().chunkCount() == 1));
      sizes.push_back(f.size);
      names.push_back(final.filename().string());
      finals.push_back(final);
      parts.push_back(withSuffix(final, RecvSession::partSuffix));
      bits.push_back(withSuffix(final, RecvSession::bitsSuffix));
    }
    // Not on record, the files could be taken by another process's start-up sweep.
    if (book && !book->note(generation, parts, sizes))
      throw AppError(Errc::localFile, N_("无法记下为接收预留的磁盘空间"));
    noted = true;
    // Sessions whose claims this one took over write nothing more.
    for (auto g : older)
      if (auto s = hub.find(offer.sessionId); s && s->generation == g) s->retire();
    for (size_t i = 0; i < offer.files.size(); ++i) {
      const auto& f = offer.files[i];
      const auto& plan = plans[i];
      const auto& part = parts[i];
      ChunkBitmap bitmap(plan.chunkCount());
      if (!made[i]) {
        marked.push_back(0);
        bitmaps.push_back(std::move(bitmap));
        continue;
      }
      std::error_code ec;
      bool resumed = false;
      if (fs::is_regular_file(part, ec) && fs::file_size(part, ec) == f.size && !ec && readOrigin(part) == origins[i]) {
        if (auto stored = readWholeFile(bits[i])) {
          bitmap = ChunkBitmap(plan.chunkCount(), ByteView(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
          already += heldBytes(plan, bitmap);
          resumed = true;
        }
      }
      // Another file's chunks (or its origin) must never count for this one.
      if (!resumed) {
        fs::remove(bits[i], ec);
        if (fs::exists(part, ec)) dropOrigin(part);
      }
      // Sized and reserved now; the descriptor is not kept, so offers of
      // thousands of files stay far below the descriptor limit.
      {
        RandomAccessFile reserve(RandomAccessFile::Writing{}, part.string(), f.size, inRam);
        // Left to its chunks: each checks the free space before it is written,
        // and later offers count what it still needs.
        made[i] = reserve.reservedWhole();
        if (!made[i]) {
          uint64_t owed = f.size - std::min(f.size, heldBytes(plan, bitmap));
          inRam += owed;
          promised += owed;
          ramFiles[i] = 1;
        }
      }
      marked.push_back(resumed);
      bitmaps.push_back(std::move(bitmap));
    }
  } catch (...) {
    hub.releaseClaims(generation);
    // What was reserved before the failure is given back once idle.
    if (book && noted) book->attach(generation, nullptr);
    throw;
  }
  auto session = std::make_shared<RecvSession>(std::move(bitmaps), std::move(marked), std::move(made));
  session->origins = std::move(origins);
  session->id = offer.sessionId;
  session->token = offer.token;
  session->offers = offer.files;
  session->plans = std::move(plans);
  session->bitsURLs = std::move(bits);
  session->partURLs = std::move(parts);
  session->finalURLs = std::move(finals);
  session->saveNames = std::move(names);
  session->already = already;
  session->generation = generation;
  session->senderId = senderId;
  session->book = book;
  session->promiseInRam(std::move(ramFiles), promised);
  hub.insert(session);
  if (book) book->attach(generation, session);
  return session;
}


}  // namespace tessora
