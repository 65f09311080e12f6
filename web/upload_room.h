// What uploads may take: the free space that no upload takes (one reserve
// for all uploads of a gateway), and an owner's own byte limit (a store
// code's). Both are asked before a file exists, with the declared length,
// and again as bytes arrive. What an upload holds ahead of its bytes is one
// step at a time, never its whole declared length: a client that declares
// gigabytes and trickles must not hold them from everyone else.
//
// Threads: any; UploadRoom's promises sit under its mutex, a Claim belongs to
// the one upload's strand, an UploadQuota locks what it shares itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string_view>

namespace tessora {

// Why an upload was refused or stopped before it was whole.
enum class UploadStop { none, quota, lowDisk };

// One upload's share of an owner's limit; it belongs to that upload's
// strand, and locks whatever count it shares with its owner.
class UploadQuota {
 public:
  virtual ~UploadQuota() = default;
  // `n` more bytes for this upload; false, with nothing taken, past the limit.
  virtual bool take(uint64_t n) = 0;
  // Whether `n` more bytes would fit now; nothing is taken.
  virtual bool fits(uint64_t n) const = 0;
  // `n` of the bytes taken were not kept after all (a piece cut back or
  // never written): they no longer count.
  virtual void giveBack(uint64_t n) = 0;
  // The upload ended; `saved` of its bytes stay counted (0: nothing was saved).
  // Called once; whatever was taken and not saved is given back.
  virtual void settle(uint64_t saved) = 0;
  // What the uploader reads when the upload was stopped for `why`.
  virtual std::string_view refusal(UploadStop why) const = 0;
  // False once the owner takes nothing more (a store code that ended).
  virtual bool open() const { return true; }
};

// Owns the free-space promises of one gateway's uploads; any thread, under its mutex.
class UploadRoom {
 public:
  // Bytes refilled by statvfs at most this often per upload; in between the
  // upload's own writes are subtracted from the last figure.
  static constexpr uint64_t recheckEvery = uint64_t(4) << 20;
  // How far ahead of its bytes a counted upload holds room and quota.
  static constexpr uint64_t step = uint64_t(4) << 20;

  void setReserve(uint64_t bytes) { reserve_ = bytes; }
  // Where free space is read; tests give a disk of a known size.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
  uint64_t reserve() const { return reserve_; }

  // One upload's place on the disk: a counted body must fit whole when it
  // starts, and is promised a step ahead of its writes, so that uploads under
  // way do not count on the same space.
  class Claim {
   public:
    Claim(UploadRoom& room, std::filesystem::path folder);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Before the first byte: whether `declared` bytes (0 when unknown) fit
    // above the reserve and everything other uploads were promised. `whole`:
    // the whole length is promised at once (an invited client, whose long
    // upload must not fail late for room another one took meanwhile).
    bool start(uint64_t declared, bool whole = false);
    // Before `n` more bytes are written: whether they still fit.
    bool grow(uint64_t n);
    // The upload ended: what it was promised and did not write is free again.
    void release();

   private:
    // Under the room's mutex.
    uint64_t othersLocked() const;
    void refresh();
    UploadRoom& room_;
    std::filesystem::path folder_;
    uint64_t promised_ = 0;  // of this upload, not yet written
    uint64_t ahead_ = 0;     // declared, not yet promised or written
    uint64_t lastFree_ = 0;
    uint64_t sinceCheck_ = 0;
  };

 private:
  std::atomic<uint64_t> reserve_{0};
  std::mutex mutex_;
  uint64_t promised_ = 0;
};

// One upload's limits: the room's reserve and the caller's quota, if any.
// Whatever was taken and not saved goes back when it settles (at the latest
// when it is destroyed). Owned by the one upload, on its strand.
class UploadLimits {
 public:
  UploadLimits(UploadRoom& room, const std::filesystem::path& folder, UploadQuota* quota)
      : claim_(room, folder), quota_(quota) {}
  ~UploadLimits() { settle(0); }
  UploadLimits(const UploadLimits&) = delete;
  UploadLimits& operator=(const UploadLimits&) = delete;

  // Before a file exists; `declared` is 0 when the length is unknown.
  // `trusted`: the disk holds the whole declared length for it at once.
  UploadStop start(uint64_t declared, bool trusted = false);
  // Before `n` more bytes are written.
  UploadStop grow(uint64_t n);
  // Once, before the answer: the saved bytes move from under way to kept in
  // one step, the rest is given back.
  void settle(uint64_t saved);

  // The answer to an upload stopped for `why`.
  std::string_view status(UploadStop why) const { return statusFor(why); }
  std::string_view text(UploadStop why) const { return textFor(why, quota_); }
  static std::string_view statusFor(UploadStop why);
  static std::string_view textFor(UploadStop why, const UploadQuota* quota);

 private:
  UploadRoom::Claim claim_;
  UploadQuota* quota_;
  uint64_t declared_ = 0, taken_ = 0, got_ = 0;
  bool settled_ = false;
};

}  // namespace tessora
