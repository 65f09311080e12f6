// The offline send queue: entries and their JSON file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessora {

struct QueuedSend {
  std::string itemId;
  std::string sessionId;
  std::string peerId;
  std::string peerName;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> paths;
  // The path each file had in the first offer ("Photos/trip/b.jpg"), so a
  // retried folder lands where the first attempt's part files are. Empty in
  // files written before it existed.
  std::vector<std::string> relativePaths;
  std::string text;
  std::string title;
  uint64_t total = 0;
  int64_t fileCount = 0;
  std::chrono::system_clock::time_point lastAttempt{};  // the distant past
  bool operator==(const QueuedSend&) const = default;
};

// Reads and writes the queue file, which it names but does not hold open;
// used by OfflineQueue on the main loop.
class SendQueueFile {
 public:
  explicit SendQueueFile(std::filesystem::path url) : url_(std::move(url)) {}
  const std::filesystem::path& url() const { return url_; }
  // Missing or damaged: empty. Entries whose itemId is not a UUID are skipped.
  std::vector<QueuedSend> load() const;
  // Atomic; errors are ignored.
  void save(const std::vector<QueuedSend>& list) const;
  // Loads, changes and saves the file under a lock shared by every process
  // of this user, so that concurrent runs never drop each other's entries.
  void update(const std::function<void(std::vector<QueuedSend>&)>& change) const;

  // Held while an entry's send runs, so that another process sharing the
  // queue file does not start the same entry at the same time.
  class RunLock {
   public:
    explicit RunLock(int fd) : fd_(fd) {}
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

   private:
    int fd_;
  };
  bool holds(const std::string& itemId) const;
  // Nothing when another process runs that entry now.
  std::unique_ptr<RunLock> tryRun(const std::string& itemId) const;

 private:
  std::filesystem::path url_;
};

bool isUUID(const std::string& s);

}  // namespace tessora
