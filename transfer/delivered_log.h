// The record of receive sessions this computer finished (and cancelled).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessora {

// Sessions this computer has finished, kept so that the same send offered
// again (its sender was killed before it heard of the end) is answered as
// complete instead of being saved twice. Owns its file; safe from any
// thread (one mutex guards the entries and the writes).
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
    // Its JSON as last written; empty once it changed. The log holds up to
    // 100,000 paths, and is written twice per delivery.
    std::string text;
  };
  void trim();
  void save();
  static bool completeRenames(Entry& e);
  std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tessora
