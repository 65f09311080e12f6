#include "persist/history_store.h"

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"
#include "persist/paths.h"

namespace tessora {

namespace {
const char* rawValue(HistoryItem::Origin o) {
  switch (o) {
    case HistoryItem::Origin::computer: return "computer";
    case HistoryItem::Origin::phone: return "phone";
    case HistoryItem::Origin::store: return "store";
  }
  return "computer";
}

std::optional<HistoryItem::Origin> parseOrigin(const std::string& raw) {
  for (auto o : {HistoryItem::Origin::computer, HistoryItem::Origin::phone, HistoryItem::Origin::store})
    if (raw == rawValue(o)) return o;
  return std::nullopt;
}
}  // namespace

std::string encodeHistory(const std::vector<HistoryItem>& items) {
  auto arr = nlohmann::ordered_json::array();
  for (auto& h : items)
    arr.push_back(nlohmann::ordered_json{{"id", h.id},
                                         {"title", h.title},
                                         {"peerName", h.peerName},
                                         {"path", h.path},
                                         {"text", h.text},
                                         {"time", h.time},
                                         {"kind", h.kind},
                                         {"origin", rawValue(h.origin)}});
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::optional<std::vector<HistoryItem>> decodeHistory(std::string_view json) {
  auto arr = nlohmann::json::parse(json, nullptr, false);
  if (!arr.is_array()) return std::nullopt;
  std::vector<HistoryItem> out;
  out.reserve(arr.size());
  for (auto& o : arr) {
    if (!o.is_object()) return std::nullopt;
    auto required = [&](const char* key) -> const nlohmann::json* {
      auto it = o.find(key);
      return it == o.end() || !it->is_string() ? nullptr : &*it;
    };
    auto optional = [&](const char* key, const char* fallback) -> std::optional<std::string> {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) return fallback;
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = required("id"), title = required("title"), peer = required("peerName");
    auto time = o.find("time");
    auto path = optional("path", ""), text = optional("text", ""), kind = optional("kind", "recv");
    auto originText = optional("origin", "computer");
    if (!id || !title || !peer || time == o.end() || !time->is_number() || !path || !text || !kind || !originText)
      return std::nullopt;
    // An origin written by a later version reads as a computer's.
    auto origin = parseOrigin(*originText).value_or(HistoryItem::Origin::computer);
    out.push_back({id->get<std::string>(), title->get<std::string>(), peer->get<std::string>(), *path, *text,
                   time->get<double>(), *kind, origin});
  }
  return out;
}

HistoryStore::HistoryStore(std::optional<std::filesystem::path> file) {
  if (file) {
    url_ = *file;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(paths::appSupportFolder(), ec);
    url_ = paths::appSupportFolder() / "history.json";
  }
  // A missing or undecodable file leaves the list empty, and the next save replaces it. A longer
  // list is taken whole and cut to the limit at the next add.
  if (auto text = readWholeFile(url_))
    if (auto list = decodeHistory(*text)) items_ = std::move(*list);
}

void HistoryStore::add(HistoryItem item) {
  // Emitted before the list is touched, so a listener that reads items() during the call sees the
  // old state.
  willChange.emit();
  items_.insert(items_.begin(), std::move(item));
  // New items enter at the front, so this cuts the oldest: with 80 held, the 81st entry pushes out
  // the last one.
  if (items_.size() > limit) items_.resize(limit);
  save();
}

bool HistoryStore::clear() {
  willChange.emit();
  items_.clear();
  // On false the list in memory is empty, but the file still holds the old entries and a later
  // start reads them again.
  return save();
}

bool HistoryStore::save() {
  std::string json;
  try {
    json = encodeHistory(items_);
    writeFileAtomically(url_, json);
    return true;
  } catch (const std::exception&) {
    // The list in memory keeps the entry; the old file stays whole.
    return false;
  }
}

}  // namespace tessora
