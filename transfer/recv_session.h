// Receive sessions on disk: part files sized up front, one chunk bitmap per
// file persisted every 8th chunk, and the registry through which a sender's
// data connections find their session. Shared across network threads; every
// structure here guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "core/chunk_plan.h"
#include "core/control_message.h"

namespace tessora {

class RecvHub;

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
  uint64_t generation = 0;
  // The device id the sender gave in its hello, and the control connection
  // that owns the session (only it may finish or cancel it).
  std::string senderId;
  uint64_t owner = 0;

  // Writes one verified chunk into its part file and marks it. Throws
  // AppError "文件序号不对" for an unknown file, "分块序号不对" for a chunk
  // outside the file's plan or longer than its range (nothing is written),
  // or "写文件失败".
  void writeChunk(uint32_t fileIndex, uint32_t chunkIndex, ByteView data);
  // Writes every bitmap to its bitmap file.
  void syncAll();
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

  // `marked`: files whose part file already carries its origin (resumed).
  RecvSession(std::vector<ChunkBitmap> bitmaps, std::vector<uint8_t> marked = {})
      : bitmaps_(std::move(bitmaps)), originMarked_(std::move(marked)) {
    originMarked_.resize(bitmaps_.size(), 0);
  }

 private:
  void persistBits(size_t file, const Bytes& bytes);
  bool originMarked(size_t file) const;

  mutable std::mutex lock_;
  std::vector<ChunkBitmap> bitmaps_;
  std::vector<uint8_t> originMarked_;
  int64_t persistCounter_ = 0;
};

class RecvHub {
 public:
  // Holds a session id while its offer is being prepared; false when the id
  // is live or being prepared already (a second run of the same send).
  bool reserve(const std::string& id);
  void unreserve(const std::string& id);
  // Replaces any session with the same id.
  void insert(std::shared_ptr<RecvSession> session);
  std::shared_ptr<RecvSession> find(const std::string& id) const;
  // Removes this very session (not a newer one of the same id) and frees its names.
  void remove(const std::shared_ptr<RecvSession>& session);
  size_t size() const;

  // Names: a part file another live session (or another file of this one)
  // is writing counts as taken, so two transfers never share one part file.
  bool partTaken(const std::filesystem::path& part, const std::string& sessionId, uint64_t generation) const;
  void claimPart(const std::filesystem::path& part, const std::string& sessionId, uint64_t generation);
  void releaseClaims(uint64_t generation);
  uint64_t nextGeneration() { return ++generations_; }
  std::mutex& mutex() const { return mutex_; }

 private:
  struct Claim {
    std::string sessionId;
    uint64_t generation;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecvSession>> map_;
  std::set<std::string> reserved_;
  std::map<std::filesystem::path, Claim> claims_;
  std::atomic<uint64_t> generations_{0};
};

// The relative path an offered file is saved under: sanitized, and never
// ending like one of this program's own working files. Nothing when the
// sanitizer rejects it.
std::optional<std::string> savedRelative(const std::string& offered);

// Marks a part file as written for this offered file of this sender, which
// a later offer must match to resume it.
void markPartOrigin(const std::filesystem::path& part, const std::string& senderId, const FileOffer& file);

// Builds the session for an accepted offer and registers it in the hub. A
// part file is resumed only when it was written for the same file (sender
// id, modification time, size). Throws AppError "文件名不合法：" + path, or
// the file layer's errors.
std::shared_ptr<RecvSession> prepareRecv(const Offer& offer, const std::string& senderId,
                                         const std::filesystem::path& receiveFolder, RecvHub& hub);

// Sessions this computer has finished, kept so that the same send offered
// again (its sender was killed before it heard of the end) is answered as
// complete instead of being saved twice. Safe from any thread.
class DeliveredLog {
 public:
  static constexpr size_t capacity = 2000;
  static constexpr size_t pathCapacity = 100000;
  // Empty path: memory only.
  explicit DeliveredLog(std::filesystem::path file);
  // `renamed` false: the renames are still to come, and the part files are
  // noted so that a kill half-way can be completed (`completePending`).
  void record(const std::string& sessionId, const std::string& senderId,
              const std::vector<std::filesystem::path>& finals, bool renamed);
  // Completes the renames of deliveries a killed process left half-done.
  // Only the process that receives calls it, before it prepares anything.
  void completePending();
  // The final paths of a finished session of this sender; renames that a
  // killed process left undone are completed first. Nothing when a file of
  // it is not where it was saved (moved away, or never renamed).
  std::optional<std::vector<std::filesystem::path>> find(const std::string& sessionId, const std::string& senderId);
  // Sessions this computer's user cancelled stay cancelled across restarts.
  void recordCancel(const std::string& sessionId);
  bool isCancelled(const std::string& sessionId);


 private:
  struct Entry {
    std::string sessionId, senderId;
    std::vector<std::filesystem::path> finals;
    // While the renames are still to come: the part files' inode numbers,
    // so that only those very files are renamed after a kill.
    std::vector<uint64_t> parts;
    bool cancelled = false;
  };
  void trim();
  void save();
  static bool completeRenames(Entry& e);
  std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tessora
