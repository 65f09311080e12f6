// The sends that wait for their peer: held in memory and, shared with the
// user's other processes, in the queue file, with a lock per entry while a
// process runs it; the retry timer, and the loop that offers one peer's
// entries one after another while that peer is online. Main loop only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/peer_device.h"
#include "net/main_loop.h"
#include "transfer/send_queue.h"

namespace tessora {

class OfflineQueue {
 public:
  using LivePeer = std::function<std::optional<PeerDevice>(const std::string& peerId)>;
  // What the queue asks of the engine that owns it.
  struct Hooks {
    // The owner's view of the device list, read each time (it may be unset).
    const LivePeer& livePeer;
    // The entry runs in this process already.
    std::function<bool(const QueuedSend&)> running;
    // The entry was cancelled here: it goes instead of running.
    std::function<bool(const QueuedSend&)> cancelled;
    // Runs one entry; `done` once it has ended, however it ended.
    std::function<void(QueuedSend, PeerDevice, std::function<void()> done)> run;
  };
  struct Options {
    std::filesystem::path file;
    // False: memory only, nothing loaded or saved.
    bool persist = true;
    // An entry is not tried again sooner than this after its last attempt.
    std::chrono::milliseconds throttle{20000};
  };

  OfflineQueue(MainLoop& loop, Options options, Hooks hooks);
  ~OfflineQueue();
  OfflineQueue(const OfflineQueue&) = delete;
  OfflineQueue& operator=(const OfflineQueue&) = delete;

  const std::vector<QueuedSend>& entries() const { return entries_; }
  // Takes what the file holds (what other processes and earlier runs left).
  void restore();
  // Adds the entry, or replaces the one of the same row.
  void put(const QueuedSend& entry);
  void drop(const std::string& itemId);
  // Entries waiting for `from` wait for `to` (a typed address that became a device).
  void rekey(const std::string& from, const std::string& to);
  // This process runs the entry (a send started directly): no other process
  // starts it meanwhile. Held until released.
  void holdRun(const std::string& itemId);
  void releaseRun(const std::string& itemId);

  void startRetrying(std::chrono::milliseconds every);
  // Offers the entries of every peer that is online now.
  void flushPending();
  // Offers `to`'s entries one after another, unless that already goes on.
  void flush(const PeerDevice& to);

 private:
  // Applies one change in memory and, merged with what other processes
  // wrote meanwhile, to the file.
  void change(const std::function<void(std::vector<QueuedSend>&)>& change);
  void flushLoop(const std::string& peerId, const PeerDevice& given);

  MainLoop& loop_;
  Options options_;
  Hooks hooks_;
  SendQueueFile file_;
  std::vector<QueuedSend> entries_;
  std::set<std::string> flushing_;
  std::map<std::string, std::unique_ptr<SendQueueFile::RunLock>> runLocks_;
  std::unique_ptr<RepeatingTask> retryTimer_;
  // Continuations of runs that end after the queue is gone find this false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessora
