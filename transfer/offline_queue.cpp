/*
 * Keeps waiting sends in memory, mirrored to the queue file when persistence is on, and offers
 * them peer by peer. flush() admits one loop per peer through flushing_; flushLoop() starts a
 * single entry and returns, and that run's completion callback enters it again. The peer's mark
 * therefore stays set between runs and is cleared once no entry qualifies or the peer is offline.
 */
#include "transfer/offline_queue.h"

#include <algorithm>

namespace tessora {

OfflineQueue::OfflineQueue(MainLoop& loop, Options options, Hooks hooks)
    : loop_(loop), options_(std::move(options)), hooks_(std::move(hooks)), file_(options_.file) {}

OfflineQueue::~OfflineQueue() { *alive_ = false; }

void OfflineQueue::change(const std::function<void(std::vector<QueuedSend>&)>& change) {
  assertOnMain(loop_);
  change(entries_);
  // The same function serves both lists, so it must look up its entry in the list it receives and
  // never keep an iterator from the other.
  if (options_.persist) file_.update(change);
}

void OfflineQueue::restore() {
  assertOnMain(loop_);
  if (options_.persist) entries_ = file_.load();
}

void OfflineQueue::put(const QueuedSend& entry) {
  change([&](std::vector<QueuedSend>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& q) { return q.itemId == entry.itemId; });
    if (it != list.end()) {
      *it = entry;
    } else {
      list.push_back(entry);
    }
  });
}

void OfflineQueue::drop(const std::string& itemId) {
  bool held = std::any_of(entries_.begin(), entries_.end(), [&](auto& q) { return q.itemId == itemId; });
  // An unknown row ends here, before change() would touch the file.
  if (!held) return;
  change([&](std::vector<QueuedSend>& list) { std::erase_if(list, [&](auto& q) { return q.itemId == itemId; }); });
}

void OfflineQueue::rekey(const std::string& from, const std::string& to) {
  bool held = std::any_of(entries_.begin(), entries_.end(), [&](auto& q) { return q.peerId == from; });
  if (!held) return;
  change([&](std::vector<QueuedSend>& list) {
    for (auto& q : list)
      if (q.peerId == from) q.peerId = to;
  });
}

void OfflineQueue::holdRun(const std::string& itemId) {
  if (options_.persist) runLocks_[itemId] = file_.tryRun(itemId);
}

void OfflineQueue::releaseRun(const std::string& itemId) { runLocks_.erase(itemId); }

void OfflineQueue::startRetrying(std::chrono::milliseconds every) {
  retryTimer_.reset();
  retryTimer_ = loop_.every(every, [this] { flushPending(); });
}

void OfflineQueue::flushPending() {
  // Ids are gathered first because rekey() and flush() modify entries_ during the loop; the set
  // also offers each peer once.
  std::set<std::string> ids;
  for (auto& q : entries_) ids.insert(q.peerId);
  for (auto& id : ids) {
    if (!hooks_.livePeer) return;
    auto peer = hooks_.livePeer(id);
    // A typed address that became a device: its entries wait for that device
    // (flush offers a device's entries by its own id).
    if (peer && peer->id != id && !peer->id.empty()) rekey(id, peer->id);
    if (peer && peer->isOnline(Clock::now())) flush(*peer);
  }
}

void OfflineQueue::flush(const PeerDevice& to) {
  assertOnMain(loop_);
  if (to.id == PeerDevice::phoneWebId || flushing_.count(to.id)) return;
  bool any = std::any_of(entries_.begin(), entries_.end(), [&](auto& q) { return q.peerId == to.id; });
  if (!any) return;
  flushing_.insert(to.id);
  flushLoop(to.id, to);
}

void OfflineQueue::flushLoop(const std::string& peerId, const PeerDevice& given) {
  // Taken anew on each re-entry. With a 20 s throttle, an entry started at 0 s whose run ends at 5
  // s is passed over, so the loop moves on to the next one.
  auto now = Clock::now();
  // Entries another process sharing the queue file is running right now.
  std::set<std::string> elsewhere;
  for (;;) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QueuedSend& q) {
      return q.peerId == peerId && now - q.lastAttempt >= options_.throttle && !hooks_.running(q) &&
             !elsewhere.count(q.itemId);
    });
    if (it == entries_.end()) {
      flushing_.erase(peerId);
      return;
    }
    // A copy, since drop() and the erase below would invalidate a reference into entries_.
    QueuedSend job = *it;
    // The entry stays in the file while it is retried, so a crash does not lose it.
    if (hooks_.cancelled(job)) {
      drop(job.itemId);
      continue;
    }
    PeerDevice target = given;
    if (hooks_.livePeer)
      if (auto live = hooks_.livePeer(peerId)) target = *live;
    // Checked before each entry, as the peer may have gone offline during the previous run.
    if (!target.isOnline(Clock::now())) {
      flushing_.erase(peerId);
      return;
    }
    if (options_.persist) {
      auto lock = file_.tryRun(job.itemId);
      if (!lock) {
        // Without this note the search would find the same locked entry again and spin.
        elsewhere.insert(job.itemId);
        continue;
      }
      // Another process may have delivered, failed or cancelled it meanwhile.
      if (!file_.holds(job.itemId)) {
        // Removed from memory only, as the file no longer has it; the lock just taken is released
        // at the end of this block.
        std::erase_if(entries_, [&](auto& q) { return q.itemId == job.itemId; });
        continue;
      }
      runLocks_[job.itemId] = std::move(lock);
    }
    // Set before the run starts, so a run that ends at once does not pick the same entry again.
    it->lastAttempt = now;
    // Captures copies of the peer id and device because the callback can outlive this call's
    // reference parameters. It releases the entry's lock before looking for the next one.
    hooks_.run(job, target, [this, alive = std::weak_ptr<bool>(alive_), peerId, given, id = job.itemId] {
      auto live = alive.lock();
      if (!live || !*live) return;
      runLocks_.erase(id);
      flushLoop(peerId, given);
    });
    return;
  }
}

}  // namespace tessora
