#include "transfer/delivered_log.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"
#include "transfer/recv_session.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

}  // namespace

DeliveredLog::DeliveredLog(fs::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = readWholeFile(file_);
  if (!text) return;
  auto arr = nlohmann::json::parse(*text, nullptr, false);
  if (!arr.is_array()) return;
  for (auto& o : arr) {
    if (!o.is_object()) continue;
    Entry e;
    e.sessionId = o.value("sessionId", "");
    e.senderId = o.value("senderId", "");
    if (auto f = o.find("finals"); f != o.end() && f->is_array())
      for (auto& p : *f)
        if (p.is_string()) e.finals.push_back(p.get<std::string>());
    e.cancelled = o.value("cancelled", false);
    if (auto f = o.find("parts"); f != o.end() && f->is_array())
      for (auto& n : *f)
        if (n.is_number_unsigned()) e.parts.push_back(n.get<uint64_t>());
    // Written back as it was read, until it changes.
    e.text = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!e.sessionId.empty()) entries_.push_back(std::move(e));
  }
}

void DeliveredLog::completePending() {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (auto& e : entries_)
    if (!e.parts.empty()) changed = completeRenames(e) || changed;
  if (changed) save();
}

void DeliveredLog::save() {
  if (file_.empty()) return;
  std::string out = "[";
  for (auto& e : entries_) {
    if (e.text.empty()) {
      auto finals = nlohmann::json::array();
      for (auto& p : e.finals) finals.push_back(p.string());
      nlohmann::json o{{"sessionId", e.sessionId}, {"senderId", e.senderId}, {"finals", finals}, {"parts", e.parts}};
      if (e.cancelled) o["cancelled"] = true;
      e.text = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (out.size() > 1) out += ',';
    out += e.text;
  }
  out += ']';
  try {
    writeFileAtomically(file_, out);
  } catch (const std::exception&) {
  }
}

void DeliveredLog::record(const std::string& sessionId, const std::string& senderId,
                          const std::vector<fs::path>& finals, bool renamed) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.sessionId == sessionId; });
  Entry e{sessionId, senderId, finals, {}, false};
  for (auto& final : renamed ? std::vector<fs::path>{} : finals) {
    struct stat st;
    auto part = withSuffix(final, RecvSession::partSuffix);
    e.parts.push_back(::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_ino) : 0);
  }
  entries_.push_back(std::move(e));
  trim();
  save();
}

void DeliveredLog::trim() {
  if (entries_.size() > capacity) entries_.erase(entries_.begin(), entries_.end() - capacity);
  // Large folders count by their files, so the file stays small.
  size_t paths = 0;
  for (auto& e : entries_) paths += e.finals.size();
  while (paths > pathCapacity && entries_.size() > 1) {
    paths -= entries_.front().finals.size();
    entries_.erase(entries_.begin());
  }
}

void DeliveredLog::recordCancel(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.sessionId == sessionId; });
  entries_.push_back({sessionId, "", {}, {}, true});
  trim();
  save();
}

bool DeliveredLog::isCancelled(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_)
    if (e.sessionId == sessionId && e.cancelled) return true;
  return false;
}



// Renames that a process killed after putting the delivery on record left undone.
// Once every file has its name the entry is done: its inode numbers go, so
// that a later file that happens to get one of them is never taken for it.
bool DeliveredLog::completeRenames(Entry& e) {
  for (size_t i = 0; i < e.finals.size() && i < e.parts.size(); ++i) {
    const auto& final = e.finals[i];
    auto part = withSuffix(final, RecvSession::partSuffix);
    std::error_code ec;
    if (e.parts[i] == 0 || fs::exists(final, ec)) continue;
    // Only this session's own part file: another send's part of the same
    // name may be there now, unfinished.
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_ino) != e.parts[i]) continue;
    dropOrigin(part);
    if (renameNoReplace(part, final)) fs::remove(withSuffix(final, RecvSession::bitsSuffix), ec);
  }
  std::error_code ec;
  for (auto& final : e.finals)
    if (!fs::exists(final, ec)) return false;
  e.parts.clear();
  e.text.clear();
  return true;
}

std::optional<std::vector<fs::path>> DeliveredLog::find(const std::string& sessionId, const std::string& senderId) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.cancelled || e.sessionId != sessionId || e.senderId != senderId) continue;
    if (!e.parts.empty() && completeRenames(e)) save();
    std::error_code ec;
    for (auto& final : e.finals)
      if (!fs::exists(final, ec)) return std::nullopt;
    return e.finals;
  }
  return std::nullopt;
}

}  // namespace tessora
