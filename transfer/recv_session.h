// Receive sessions on disk: part files sized up front, one chunk bitmap per
// file persisted every 8th chunk. The space of a session that stops writing
// is given back (see reservation_book.h); the registry of live sessions is
// RecvHub (recv_hub.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <functional>
#include <string>
#include <vector>

#include "core/chunk_plan.h"
#include "core/control_message.h"
#include "core/names.h"

namespace tessora {

class RecvHub;
class ReservationBook;

// One accepted offer being received: owns its part, bitmap and origin files
// until they get their final names. Shared by the session's control
// connection, its data connections (each on its own strand) and the space
// sweeper (network context). Its plain public fields are set once by
// prepareRecv before the session is registered and only read afterwards;
// the atomics may be touched from any thread; the rest guards itself.
class RecvSession {
 public:
  static constexpr const char* partSuffix = ".tessorapart";
  static constexpr const char* bitsSuffix = ".tessorabits";
  // Where a file system keeps no extended attributes: whose part file it is.
  static constexpr const char* originSuffix = ".tessoraorigin";
  // The working file of a phone upload; no received name may take this ending either.
  static constexpr const char* uploadSuffix = ".tessoraupload";
  static constexpr int persistEvery = 8;

  std::string id;
  std::string token;
  std::vector<FileOffer> offers;
  std::vector<ChunkPlan> plans;
  std::vector<std::filesystem::path> bitsURLs, partURLs, finalURLs;
  std::vector<std::string> saveNames;
  uint64_t already = 0;
  std::atomic<bool> cancelled{false};
  // Cancelled by this computer's user: the sender is told so.
  std::atomic<bool> cancelledHere{false};
  // Whether its first chunk was marked for the timings.
  std::atomic<bool> traced{false};
  uint64_t generation = 0;
  // The device id the sender gave in its hello.
  std::string senderId;

  // Writes one verified chunk into its part file and marks it. Throws
  // AppError "文件序号不对" for an unknown file, "分块序号不对" for a chunk
  // outside the file's plan or longer than its range (nothing is written),
  // "磁盘空间不足…" when the chunk lands where the reservation was given
  // back and the disk has no room for it (nothing is written or marked),
  // "这次接收已经结束" for a session whose space was given back after it
  // left the registry, or "写文件失败".
  void writeChunk(uint32_t fileIndex, uint32_t chunkIndex, ByteView data);
  // Writes every bitmap to its bitmap file (not for a part file that is gone).
  void syncAll();
  // A file's bitmap as it was at one moment, numbered in the order taken.
  // Chunk writers take one under the lock and write it after it: two of
  // them may finish in either order, and the later picture must stay.
  struct BitsPicture {
    size_t file;
    Bytes bytes;
    uint64_t number;
  };
  BitsPicture bitsPicture(size_t file);
  // To the file's bitmap file, unless a later picture is there already.
  void writeBitsPicture(const BitsPicture& picture) { persistBits(picture.file, picture.bytes, picture.number); }
  std::vector<std::string> resumeBits() const;
  int64_t missingChunks() const;

  struct Finalized {
    bool complete = false;
    int64_t missing = 0;
    // Why a session with every chunk could still not be saved.
    std::string error;
    std::optional<std::filesystem::path> firstFinal;
  };
  // Turns complete part files into final files under free names; an
  // incomplete session keeps its part and bitmap files for a later resume.
  // `onRecord` is told the final names before the first rename (`renamed`
  // false), so the delivery is on record even if the process dies half-way,
  // and again once every file has its name (`renamed` true).
  using OnRecord = std::function<void(const std::vector<std::filesystem::path>& finals, bool renamed)>;
  Finalized finalizeFiles(const OnRecord& onRecord = {});

  // Whose each part file is (sender, modification time, size), as recorded beside it.
  std::vector<std::string> origins;
  // Where the session's reservation is on record (empty for none).
  std::weak_ptr<ReservationBook> book;

  // When the last chunk was written (or the session was prepared).
  std::chrono::steady_clock::time_point lastChunkAt() const;
  // Gives back what no chunk has filled, unless a chunk was written after
  // `idleBefore`: part files without one go (bitmap and origin with them),
  // the others keep their length and lose the blocks of unmarked chunks,
  // after their bitmap is written. Files another session of the hub has
  // claimed meanwhile are left alone. `retire`: the session has left the
  // registry and takes no more chunks. False when a chunk came meanwhile.
  bool releaseSpace(RecvHub& hub, std::chrono::steady_clock::time_point idleBefore, bool retire);
  // Every file has its final name: nothing of it is reserved any more.
  bool finished() const { return finished_; }
  // Takes no more chunks: it left the registry, so its part files may be
  // claimed by another send. Its idle space is still given back.
  void close();
  // A newer session claimed its part files: from now on it writes no chunk,
  // bitmap or origin and gives nothing back, whatever its older view says.
  void retire();
  bool retired() const { return retired_; }

  // Bytes promised to this session's files in RAM that are not reserved
  // (see RandomAccessFile::reservingCostsAWrite) and not yet written; 0 once
  // it finished, closed or gave its space back.
  uint64_t unwrittenInRam() const { return ramUnwritten_; }
  // Set by prepareRecv before the session is registered.
  void promiseInRam(std::vector<uint8_t> files, uint64_t bytes) {
    ramFiles_ = std::move(files);
    ramFiles_.resize(bitmaps_.size(), 0);
    ramUnwritten_ = bytes;
  }

  // `marked`: files whose part file already carries its origin (resumed).
  // `made`: files whose part file was made and reserved (all when empty);
  // the others are made when their first chunk comes.
  RecvSession(std::vector<ChunkBitmap> bitmaps, std::vector<uint8_t> marked = {}, std::vector<uint8_t> made = {})
      : reserved_(std::move(made)), bitmaps_(std::move(bitmaps)), originMarked_(std::move(marked)) {
    originMarked_.resize(bitmaps_.size(), 0);
    reserved_.resize(bitmaps_.size(), 1);
    bitsWritten_.resize(bitmaps_.size(), 0);
  }

 private:
  // `bytes` is the bitmap as it was at `picture` (a number taken with it under
  // `lock_`); an older picture than the one on disk is not written.
  void persistBits(size_t file, const Bytes& bytes, uint64_t picture);
  void syncAllHeld();
  bool originMarked(size_t file) const;
  // Opens a part file whose reservation was given back, making it again if
  // it went, and reserves the chunk's range. Throws AppError when the disk
  // has no room for it.
  int reopenReleased(size_t file, uint64_t offset, uint64_t length);

  // Chunk writers share it; giving space back and finishing take it alone,
  // so no chunk is written into a range while that range is punched out.
  mutable std::shared_mutex space_;
  // Per file: its whole length is still reserved (else each chunk reserves its own range).
  // Changed only with `space_` held alone.
  std::vector<uint8_t> reserved_;
  // Both set with `space_` held alone.
  bool closed_ = false;
  std::atomic<bool> retired_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::chrono::steady_clock::rep> lastChunk_{std::chrono::steady_clock::now().time_since_epoch().count()};
  // lastChunk_ when the space was last given back.
  std::optional<std::chrono::steady_clock::rep> releasedAt_;

  // Writes into one file take turns here: the kernel lets one writer of a
  // file in at a time, and the others spin on its lock, burning a core each.
  // Striped by file, so writers of different files rarely meet.
  std::array<std::mutex, 32> fileWrites_;

  std::vector<uint8_t> ramFiles_;
  std::atomic<uint64_t> ramUnwritten_{0};

  mutable std::mutex lock_;
  std::vector<ChunkBitmap> bitmaps_;
  std::vector<uint8_t> originMarked_;
  int64_t persistCounter_ = 0;
  uint64_t pictures_ = 0;
  // Bitmap files are written one at a time, newest picture last: two chunk
  // writers must not put back an older bitmap over a newer one.
  std::mutex bitsWrite_;
  std::vector<uint64_t> bitsWritten_;  // under bitsWrite_
};

// The relative path an offered file is saved under: sanitized, and never
// ending like one of this program's own working files. Nothing when the
// sanitizer rejects it.
std::optional<std::string> savedRelative(const std::string& offered);

// Gives back the blocks of a part file that no chunk marked in `bits` has
// filled. Without a marked chunk the part file goes, with its bitmap and
// origin files; otherwise it keeps its length (and so stays resumable) and
// the unmarked chunks' ranges are punched out. What `bits` marks must be on
// disk in the bitmap file already. True when the part file was removed.
bool releasePartFile(const std::filesystem::path& part, const ChunkPlan& plan, const ChunkBitmap& bits);
std::filesystem::path bitsPathOf(const std::filesystem::path& part);
// Forgets whose part file it is (before it gets its final name).
void dropOrigin(const std::filesystem::path& part);
// Renames without replacing anything (false when `to` exists or the rename failed).
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Marks a part file as written for this offered file of this sender, which
// a later offer must match to resume it.
void markPartOrigin(const std::filesystem::path& part, const std::string& senderId, const FileOffer& file);

// Builds the session for an accepted offer and registers it in the hub. A
// part file is resumed only when it was written for the same file (sender
// id, modification time, size). Throws AppError "文件名不合法：" + path, or
// the file layer's errors.
std::shared_ptr<RecvSession> prepareRecv(const Offer& offer, const std::string& senderId,
                                         const std::filesystem::path& receiveFolder, RecvHub& hub);

}  // namespace tessora
