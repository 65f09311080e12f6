// The registry of live receive sessions, through which a sender's data
// connections find their session, and the claims that keep two sessions off
// one part file.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/names.h"
#include "transfer/recv_session.h"

namespace tessora {

class ReservationBook;

// Owns the map of live sessions and the part-file claims; used from every
// network strand and guarded by its own mutex. The book is attached once,
// before any connection is taken.
class RecvHub {
 public:
  // Holds a session id while its offer is being prepared; false when the id
  // is live or being prepared already (a second run of the same send).
  bool reserve(const std::string& id);
  void unreserve(const std::string& id);
  // Replaces any session with the same id, which is retired.
  void insert(std::shared_ptr<RecvSession> session);
  std::shared_ptr<RecvSession> find(const std::string& id) const;
  // Removes this very session (not a newer one of the same id), closes it
  // and frees its names.
  void remove(const std::shared_ptr<RecvSession>& session);
  size_t size() const;
  // What live sessions still need of RAM file systems they did not reserve,
  // and the lock under which an offer counts it and adds its own.
  uint64_t unwrittenInRam() const;
  std::mutex& ramPromises() { return ramPromises_; }

  // Names: a part file another live session (or another file of this one)
  // is writing counts as taken, so two transfers never share one part file.
  bool partTaken(const std::filesystem::path& part, const std::string& sessionId, uint64_t generation) const;
  // A session of another generation holds this part file (caller holds mutex()).
  bool claimedElsewhere(const std::filesystem::path& part, uint64_t generation) const;
  // The generation that holds this part file, if any (caller holds mutex()).
  std::optional<uint64_t> claimOf(const std::filesystem::path& part) const;
  void claimPart(const std::filesystem::path& part, const std::string& sessionId, uint64_t generation);
  void releaseClaims(uint64_t generation);
  uint64_t nextGeneration() { return ++generations_; }
  std::mutex& mutex() const { return mutex_; }
  // Where prepared sessions put their part files on record; may be unset.
  void attachBook(std::shared_ptr<ReservationBook> book) { book_ = std::move(book); }
  const std::shared_ptr<ReservationBook>& book() const { return book_; }

 private:
  struct Claim {
    std::string sessionId;
    uint64_t generation;
  };
  mutable std::mutex mutex_;
  std::mutex ramPromises_;
  std::map<std::string, std::shared_ptr<RecvSession>> map_;
  std::set<std::string> reserved_;
  std::map<std::filesystem::path, Claim, PathTextLess> claims_;
  std::atomic<uint64_t> generations_{0};
  std::shared_ptr<ReservationBook> book_;
};

}  // namespace tessora
