#include "transfer/recv_hub.h"

namespace tessora {

namespace fs = std::filesystem;

bool RecvHub::reserve(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (map_.count(id) || reserved_.count(id)) return false;
  reserved_.insert(id);
  return true;
}

void RecvHub::unreserve(const std::string& id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(id);
}

void RecvHub::insert(std::shared_ptr<RecvSession> session) {
  std::shared_ptr<RecvSession> old;
  {
    std::lock_guard lock(mutex_);
    auto& slot = map_[session->id];
    if (slot != session) old = std::move(slot);
    slot = std::move(session);
  }
  if (old) {
    old->cancelled = true;
    old->retire();
  }
}

std::shared_ptr<RecvSession> RecvHub::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void RecvHub::remove(const std::shared_ptr<RecvSession>& session) {
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(session->id);
    if (it != map_.end() && it->second == session) map_.erase(it);
  }
  // Closed before its names are free, so no late chunk lands in a part file
  // that another send has claimed since.
  session->close();
  releaseClaims(session->generation);
}

size_t RecvHub::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

uint64_t RecvHub::unwrittenInRam() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (auto& [id, s] : map_) n += s->unwrittenInRam();
  return n;
}

std::optional<uint64_t> RecvHub::claimOf(const fs::path& part) const {
  auto it = claims_.find(part);
  if (it == claims_.end()) return std::nullopt;
  return it->second.generation;
}

bool RecvHub::claimedElsewhere(const fs::path& part, uint64_t generation) const {
  auto it = claims_.find(part);
  return it != claims_.end() && it->second.generation != generation;
}

bool RecvHub::partTaken(const fs::path& part, const std::string& sessionId, uint64_t generation) const {
  auto it = claims_.find(part);
  if (it == claims_.end()) return false;
  // An earlier attempt of the same session hands its files on to the new one.
  return it->second.sessionId != sessionId || it->second.generation == generation;
}

void RecvHub::claimPart(const fs::path& part, const std::string& sessionId, uint64_t generation) {
  claims_[part] = Claim{sessionId, generation};
}

void RecvHub::releaseClaims(uint64_t generation) {
  std::lock_guard lock(mutex_);
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->second.generation == generation) {
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tessora
