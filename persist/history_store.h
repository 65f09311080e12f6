// HistoryStore owns the last 80 finished deliveries, newest first, kept as one
// JSON file that is rewritten whole (atomically) after every change. Main loop only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/signal.h"

namespace tessora {

struct HistoryItem {
  // Where the delivery came from or went to; stored as "origin", absent in older files (a computer).
  enum class Origin { computer, phone, store };
  std::string id;
  std::string title;
  std::string peerName;
  std::string path;
  std::string text;
  double time = 0;
  std::string kind = "recv";
  Origin origin = Origin::computer;
  bool operator==(const HistoryItem&) const = default;
};

std::string encodeHistory(const std::vector<HistoryItem>& items);
std::optional<std::vector<HistoryItem>> decodeHistory(std::string_view json);

class HistoryStore {
 public:
  static constexpr size_t limit = 80;

  // Without a file: appSupportFolder()/history.json.
  explicit HistoryStore(std::optional<std::filesystem::path> file = std::nullopt);

  Signal<> willChange;

  const std::vector<HistoryItem>& items() const { return items_; }
  const std::filesystem::path& url() const { return url_; }

  void add(HistoryItem item);
  // False when the file could not be written (the old one stays whole).
  bool clear();
  bool save();

 private:
  std::vector<HistoryItem> items_;
  std::filesystem::path url_;
};

}  // namespace tessora
