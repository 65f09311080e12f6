// The disk space this process holds for accepted offers, and its record on
// disk. Each accepted offer reserves its part files whole; once its session
// has written no chunk for the idle time, what no chunk has filled is given
// back (RecvSession::releaseSpace), whether the sender still holds its
// connection or is gone. A process that dies first leaves its record, and
// the next receiving process gives that space back when it starts.
//
// On disk, one folder shared by all processes of the user: per process a
// record `<pid>-<tag>.json`, {"pid":N,"parts":[{"path":"…","size":N},…]},
// replaced atomically, and `<pid>-<tag>.held`, flock-ed for as long as the
// process lives. Every change of a record and every start-up sweep happen
// under the folder's `.lock`, and a part file is on its process's record
// before it is touched: so a sweep sees it as live, or is over before it is
// used, and never takes space that a live process is writing into.
//
// Safe from any thread; the releases do file work and run on a network
// thread, never on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessora {

class RecvHub;
class RecvSession;

class ReservationBook {
 public:
  using Clock = std::chrono::steady_clock;

  // Empty folder: memory only (nothing recorded, nothing swept at start).
  ReservationBook(std::filesystem::path folder, std::chrono::milliseconds idle);
  ~ReservationBook();
  ReservationBook(const ReservationBook&) = delete;
  ReservationBook& operator=(const ReservationBook&) = delete;

  // Part files about to be reserved for one preparation (a hub generation),
  // put on the record before any of them is touched. They leave the leases
  // of older preparations, whose sessions are retired: only the newest
  // claim may give a part file back. False, with nothing changed, when the
  // record cannot be saved (the files must then not be touched).
  [[nodiscard]] bool note(uint64_t generation, const std::vector<std::filesystem::path>& parts, const std::vector<uint64_t>& sizes);
  // The session prepared for them; none when the preparation failed, and
  // what it reserved so far is given back by path once idle.
  void attach(uint64_t generation, std::shared_ptr<RecvSession> session);
  // Its files are taking their final names: off the record at once.
  void finished(uint64_t generation);

  // Gives back the space of every session that has written nothing for the
  // idle time as of `now`; sessions that left the hub leave the book then.
  void releaseIdle(RecvHub& hub, Clock::time_point now);
  // Gives back what the records of processes that are gone hold, except
  // part files a live record names, and drops those records. Returns the
  // number of part files removed or punched.
  size_t releaseLeftovers();

  std::chrono::milliseconds idle() const { return idle_; }
  // Preparations on the book.
  size_t size() const;

 private:
  struct Lease {
    std::vector<std::filesystem::path> parts;
    std::vector<uint64_t> sizes;
    std::shared_ptr<RecvSession> session;
    // Set with the session, or when the preparation failed.
    bool settled = false;
    Clock::time_point since;
  };
  // Writes this process's record of `leases`; the caller holds mutex_.
  // True when it is on disk (always without a folder).
  bool save(const std::map<uint64_t, Lease>& leases);

  std::filesystem::path folder_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Lease> leases_;
  // This process's record, made on the first note.
  std::string name_;
  int held_ = -1;
  // One release pass at a time.
  std::mutex working_;
};

}  // namespace tessora
