#include "web/upload_room.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "core/language.h"

namespace tessora {

namespace {

bool freeBytes(const std::filesystem::path& folder, uint64_t& out) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return false;
  out = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

}  // namespace

UploadRoom::Claim::Claim(UploadRoom& room, std::filesystem::path folder) : room_(room), folder_(std::move(folder)) {}

UploadRoom::Claim::~Claim() { release(); }

void UploadRoom::Claim::release() {
  std::lock_guard<std::mutex> g(room_.mutex_);
  room_.promised_ -= promised_;
  promised_ = 0;
  ahead_ = 0;
}

uint64_t UploadRoom::Claim::othersLocked() const { return room_.promised_ - promised_; }

void UploadRoom::Claim::refresh() {
  sinceCheck_ = 0;
  // A folder whose space cannot be read is not refused here: the writes tell.
  if (room_.freeSpace) {
    lastFree_ = room_.freeSpace(folder_).value_or(UINT64_MAX);
  } else if (!freeBytes(folder_, lastFree_)) {
    lastFree_ = UINT64_MAX;
  }
}

bool UploadRoom::Claim::start(uint64_t declared, bool whole) {
  refresh();
  // The check and the promise are one step: two uploads starting at once
  // cannot both count on the same space.
  std::lock_guard<std::mutex> g(room_.mutex_);
  uint64_t need = room_.reserve_ + othersLocked();
  if (lastFree_ < need || lastFree_ - need < declared) return false;
  promised_ = whole ? declared : std::min(declared, step);
  ahead_ = declared - promised_;
  room_.promised_ += promised_;
  return true;
}

bool UploadRoom::Claim::grow(uint64_t n) {
  if (sinceCheck_ >= recheckEvery) refresh();
  uint64_t freeNow = lastFree_ == UINT64_MAX ? UINT64_MAX : lastFree_ - std::min(lastFree_, sinceCheck_);
  std::lock_guard<std::mutex> g(room_.mutex_);
  // This upload's own promise is room it may write into.
  uint64_t need = room_.reserve_ + othersLocked();
  if (freeNow < need || freeNow - need < n) return false;
  sinceCheck_ += n;
  // Written bytes leave the promise: they are on the disk now. The next step
  // of a counted body is promised as the last one is used up.
  uint64_t kept = std::min(promised_, n);
  promised_ -= kept;
  room_.promised_ -= kept;
  ahead_ -= std::min(ahead_, n - kept);
  if (promised_ == 0 && ahead_ > 0) {
    promised_ = std::min(ahead_, step);
    ahead_ -= promised_;
    room_.promised_ += promised_;
  }
  return true;
}

UploadStop UploadLimits::start(uint64_t declared, bool trusted) {
  declared_ = declared;
  if (quota_ && declared > 0) {
    // The whole length must fit now; only a step of it is held.
    uint64_t first = std::min(declared, UploadRoom::step);
    if (!quota_->fits(declared) || !quota_->take(first)) return UploadStop::quota;
    taken_ = first;
  }
  return claim_.start(declared, trusted) ? UploadStop::none : UploadStop::lowDisk;
}

UploadStop UploadLimits::grow(uint64_t n) {
  got_ += n;
  if (quota_ && got_ > taken_) {
    // A counted body takes its next step; a body of unknown length only what came.
    uint64_t want = got_ - taken_;
    if (declared_ > got_) want += std::min(UploadRoom::step, declared_ - got_);
    if (!quota_->take(want)) return UploadStop::quota;
    taken_ += want;
  }
  return claim_.grow(n) ? UploadStop::none : UploadStop::lowDisk;
}

void UploadLimits::settle(uint64_t saved) {
  if (settled_) return;
  settled_ = true;
  claim_.release();
  if (quota_) quota_->settle(saved);
}

std::string_view UploadLimits::statusFor(UploadStop why) {
  return why == UploadStop::quota ? "413 Payload Too Large" : "507 Insufficient Storage";
}

std::string_view UploadLimits::textFor(UploadStop why, const UploadQuota* quota) {
  // The quota's owner knows whom it speaks to (a shop's customer); a phone is the owner's own.
  return quota ? quota->refusal(why) : N_("电脑的空间不够了");
}

}  // namespace tessora
