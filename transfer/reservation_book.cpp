#include "transfer/reservation_book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/names.h"
#include "persist/atomic_file.h"
#include "persist/file_lock.h"
#include "transfer/recv_hub.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& end) {
  // The length test comes first because the subtraction would wrap around for a string shorter
  // than the suffix.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A part file nobody is writing any more, given back by what its bitmap file says.
bool releaseByPath(const fs::path& part, uint64_t size) {
  // Paths may come from a record read off disk, so a name without the part suffix is left alone.
  // lstat does not follow links, so a symbolic link fails the regular file test below.
  if (!endsWith(part.filename().string(), RecvSession::partSuffix)) return false;
  struct stat st;
  // Re-sized since (another offer of that name): not the file on record.
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) return false;
  auto plan = ChunkPlan::plan(size);
  ChunkBitmap bits(plan.chunkCount());
  if (auto stored = readWholeFile(bitsPathOf(part)))
    bits = ChunkBitmap(plan.chunkCount(), ByteView(reinterpret_cast<const uint8_t*>(stored->data()), stored->size()));
  releasePartFile(part, plan, bits);
  return true;
}

std::vector<std::pair<fs::path, uint64_t>> partsOf(const fs::path& record) {
  std::vector<std::pair<fs::path, uint64_t>> out;
  auto text = readWholeFile(record);
  if (!text) return out;
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so a
  // damaged record yields an empty list. Below, a bad entry is skipped by itself and the rest are
  // kept.
  auto o = nlohmann::json::parse(*text, nullptr, false);
  if (!o.is_object()) return out;
  auto parts = o.find("parts");
  if (parts == o.end() || !parts->is_array()) return out;
  for (auto& p : *parts) {
    if (!p.is_object()) continue;
    auto path = p.find("path");
    auto size = p.find("size");
    if (path == p.end() || !path->is_string() || size == p.end() || !size->is_number_unsigned()) continue;
    out.emplace_back(fs::path(path->get<std::string>()), size->get<uint64_t>());
  }
  return out;
}

}  // namespace

ReservationBook::ReservationBook(fs::path folder, std::chrono::milliseconds idle)
    : folder_(std::move(folder)), idle_(idle) {}

ReservationBook::~ReservationBook() {
  // No held file was ever locked, so there is no record of this process to remove.
  if (held_ < 0) return;
  // With nothing reserved, the record goes; otherwise it stays for the
  // next start, which gives its space back.
  if (leases_.empty()) {
    FileLock lock(folder_ / ".lock");
    std::error_code ec;
    fs::remove(folder_ / (name_ + ".json"), ec);
    fs::remove(folder_ / (name_ + ".held"), ec);
  }
  ::close(held_);
}

size_t ReservationBook::size() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

bool ReservationBook::note(uint64_t generation, const std::vector<fs::path>& parts, const std::vector<uint64_t>& sizes) {
  std::vector<std::shared_ptr<RecvSession>> older;
  {
    std::lock_guard lock(mutex_);
    // The changes are made on a copy, so a failed save leaves leases_, with its sessions, as it
    // was.
    auto leases = leases_;
    std::set<fs::path, PathTextLess> taken(parts.begin(), parts.end());
    for (auto it = leases.begin(); it != leases.end();) {
      auto& [g, lease] = *it;
      if (g == generation) {
        ++it;
        continue;
      }
      bool held = false;
      for (size_t i = 0; i < lease.parts.size();) {
        if (taken.count(lease.parts[i])) {
          // Paths and sizes are matched by index and must be erased together. The index stays put
          // after an erase: with {a, b} and a taken, b moves to 0 and is tested next.
          lease.parts.erase(lease.parts.begin() + i);
          lease.sizes.erase(lease.sizes.begin() + i);
          held = true;
        } else {
          ++i;
        }
      }
      // Its other files, if any, are given back by path once idle.
      if (held && lease.session) {
        older.push_back(std::move(lease.session));
        // The session pointer is now null, so releaseIdle measures the idle time of the remaining
        // files from this moment.
        lease.since = Clock::now();
      }
      // An emptied lease that is not settled stays, so that attach still finds its generation.
      if (held && lease.parts.empty() && lease.settled) {
        it = leases.erase(it);
      } else {
        ++it;
      }
    }
    leases[generation] = Lease{parts, sizes, nullptr, false, Clock::now()};
    if (!save(leases)) return false;
    leases_ = std::move(leases);
  }
  // Outside mutex_: retiring waits for chunk writes and releases of that session.
  for (auto& s : older) s->retire();
  return true;
}

void ReservationBook::attach(uint64_t generation, std::shared_ptr<RecvSession> session) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(generation);
  // The generation may have left the book already; a late attach must not bring it back.
  if (it == leases_.end()) return;
  it->second.session = std::move(session);
  it->second.settled = true;
  it->second.since = Clock::now();
}

void ReservationBook::finished(uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (leases_.erase(generation)) save(leases_);
}

bool ReservationBook::save(const std::map<uint64_t, Lease>& leases) {
  if (folder_.empty()) return true;
  FileLock lock(folder_ / ".lock");
  if (held_ < 0) {
    std::random_device random;
    char tag[16];
    // Eight hex digits and the terminator fit in the 16 bytes. For example, pid 4321 and random
    // value 0xbeef give the name "4321-0000beef".
    std::snprintf(tag, sizeof tag, "%08x", unsigned(random()));
    name_ = std::to_string(::getpid()) + "-" + tag;
    // Made and locked under the folder's lock: a sweep never finds a record
    // without its held file locked.
    held_ = ::open((folder_ / (name_ + ".held")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held_ < 0 || ::flock(held_, LOCK_EX | LOCK_NB) != 0) {
      if (held_ >= 0) ::close(held_);
      held_ = -1;
      return false;  // nothing on record: a sweep could not tell this process is alive
    }
  }
  auto parts = nlohmann::ordered_json::array();
  // A path listed twice is written once, with the size met first.
  std::set<fs::path, PathTextLess> seen;
  for (auto& [generation, lease] : leases)
    for (size_t i = 0; i < lease.parts.size(); ++i)
      if (seen.insert(lease.parts[i]).second)
        parts.push_back(nlohmann::ordered_json{{"path", lease.parts[i].string()}, {"size", lease.sizes[i]}});
  nlohmann::ordered_json record{{"pid", ::getpid()}, {"parts", parts}};
  try {
    writeFileAtomically(folder_ / (name_ + ".json"), record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        0600);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void ReservationBook::releaseIdle(RecvHub& hub, Clock::time_point now) {
  // A pass that finds another one running returns at once instead of queueing behind it.
  std::unique_lock working(working_, std::try_to_lock);
  if (!working) return;
  std::vector<std::pair<uint64_t, Lease>> leases;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy keeps mutex_ free during the file work, and the copied pointers keep the
    // sessions alive until the pass ends.
    leases.assign(leases_.begin(), leases_.end());
  }
  std::vector<uint64_t> done;
  for (auto& [generation, lease] : leases) {
    if (!lease.settled) continue;  // still being prepared
    auto& s = lease.session;
    if (s && !s->retired()) {
      // A finished session's lease is dropped without releasing anything.
      if (s->finished()) {
        done.push_back(generation);
        continue;
      }
      if (now - s->lastChunkAt() < idle_) continue;
      bool registered = hub.find(s->id) == s;
      // The cutoff handed over is now minus the idle time: with 60 s idle and now at 100 s, it is
      // 40 s. A session still in the hub keeps its lease even after a release, so later passes
      // look at it again.
      bool released = s->releaseSpace(hub, now - idle_, !registered);
      // The later of the two times counts: with since at 10 s, a last chunk at 25 s and 30 s idle,
      // the files are due from 55 s.
      if (released && !registered) done.push_back(generation);
    } else if (now - (s ? std::max(lease.since, s->lastChunkAt()) : lease.since) >= idle_) {
      // A failed preparation, or a retired session's files no newer one took.
      for (size_t i = 0; i < lease.parts.size(); ++i) {
        // Held from the check through the release, so a claim made under the hub's mutex cannot
        // slip in between. It is taken anew for each file, which lets other hub work in between
        // files.
        std::lock_guard claims(hub.mutex());
        if (!hub.claimedElsewhere(lease.parts[i], generation)) releaseByPath(lease.parts[i], lease.sizes[i]);
      }
      done.push_back(generation);
    }
  }
  if (done.empty()) return;
  std::lock_guard lock(mutex_);
  // Erases from the current map, not the copy, so leases noted during the pass survive.
  for (auto g : done) leases_.erase(g);
  save(leases_);
}

size_t ReservationBook::releaseLeftovers() {
  if (folder_.empty()) return 0;
  // Both locks are held for the whole sweep, so neither this process nor another can save a record
  // meanwhile.
  std::lock_guard guard(mutex_);
  FileLock lock(folder_ / ".lock");
  struct Record {
    std::string name;
    int held;
    std::vector<std::pair<fs::path, uint64_t>> parts;
  };
  std::vector<Record> dead;
  std::set<fs::path, PathTextLess> live;
  std::set<std::string> records, helds;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder_, ec)) {
    auto name = e.path().filename().string();
    // Both suffixes are five characters long, so "4321-0000beef.json" and "4321-0000beef.held"
    // give the same name.
    if (endsWith(name, ".json")) records.insert(name.substr(0, name.size() - 5));
    if (endsWith(name, ".held")) helds.insert(name.substr(0, name.size() - 5));
  }
  // A record is alive while its process holds the lock on its held file;
  // the kernel lets go of it however the process ends.
  auto takeHeld = [&](const std::string& name) {
    int fd = ::open((folder_ / (name + ".held")).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -2;  // no held file: nobody can be holding it
    // flock belongs to the open file, not the process, so this fresh descriptor is refused on this
    // process's own held file too, and its own record counts as live.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
  };
  for (auto& name : records) {
    int held = takeHeld(name);
    auto parts = partsOf(folder_ / (name + ".json"));
    // Only -1 means alive; -2 and a locked descriptor both mean dead. Nothing is released until
    // every record has been read, because a live record met later may name the same part file.
    if (held == -1) {
      for (auto& p : parts) live.insert(p.first);
    } else {
      dead.push_back({name, held, std::move(parts)});
    }
  }
  // Held files of processes that died before writing a record.
  for (auto& name : helds) {
    if (records.count(name)) continue;
    int held = takeHeld(name);
    if (held >= 0) dead.push_back({name, held, {}});
  }
  size_t released = 0;
  for (auto& r : dead) {
    for (auto& [part, size] : r.parts)
      if (!live.count(part) && releaseByPath(part, size)) ++released;
    fs::remove(folder_ / (r.name + ".json"), ec);
    // The record goes even if some of its files could not be released. The descriptor is closed
    // last, so the lock outlasts both names.
    fs::remove(folder_ / (r.name + ".held"), ec);
    if (r.held >= 0) ::close(r.held);
  }
  return released;
}

}  // namespace tessora
