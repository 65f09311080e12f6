#include "transfer/send_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"

namespace tessora {

bool isUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::vector<QueuedSend> SendQueueFile::load() const {
  std::vector<QueuedSend> out;
  auto text = readWholeFile(url_);
  if (!text) return out;
  auto arr = nlohmann::json::parse(*text, nullptr, false);
  if (!arr.is_array()) return out;
  try {
    std::vector<QueuedSend> list;
    for (auto& o : arr) {
      QueuedSend q;
      q.itemId = o.at("itemId").get<std::string>();
      q.sessionId = o.at("sessionId").get<std::string>();
      q.peerId = o.at("peerId").get<std::string>();
      q.peerName = o.at("peerName").get<std::string>();
      q.host = o.at("host").get<std::string>();
      q.port = o.at("port").get<uint16_t>();
      q.paths = o.at("paths").get<std::vector<std::string>>();
      if (auto r = o.find("relativePaths"); r != o.end() && r->is_array())
        q.relativePaths = r->get<std::vector<std::string>>();
      q.text = o.at("text").get<std::string>();
      q.title = o.at("title").get<std::string>();
      q.total = o.at("total").get<uint64_t>();
      q.fileCount = o.at("fileCount").get<int64_t>();
      if (q.relativePaths.size() != q.paths.size()) q.relativePaths.clear();
      if (!isUUID(q.itemId)) continue;
      list.push_back(std::move(q));
    }
    out = std::move(list);
  } catch (const nlohmann::json::exception&) {
    out.clear();  // any decoding error: an empty queue
  }
  return out;
}

void SendQueueFile::save(const std::vector<QueuedSend>& list) const {
  auto arr = nlohmann::ordered_json::array();
  for (auto& q : list) {
    arr.push_back(nlohmann::ordered_json{{"itemId", q.itemId},
                                         {"sessionId", q.sessionId},
                                         {"peerId", q.peerId},
                                         {"peerName", q.peerName},
                                         {"host", q.host},
                                         {"port", q.port},
                                         {"paths", q.paths},
                                         {"relativePaths", q.relativePaths},
                                         {"text", q.text},
                                         {"title", q.title},
                                         {"total", q.total},
                                         {"fileCount", q.fileCount}});
  }
  try {
    writeFileAtomically(url_, arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
  }
}

bool SendQueueFile::holds(const std::string& itemId) const {
  // A file that is there but cannot be read now says nothing either way.
  std::error_code ec;
  if (std::filesystem::exists(url_, ec) && !readWholeFile(url_)) return true;
  for (auto& q : load())
    if (q.itemId == itemId) return true;
  return false;
}

SendQueueFile::RunLock::~RunLock() { ::close(fd_); }  // closing releases the lock

std::unique_ptr<SendQueueFile::RunLock> SendQueueFile::tryRun(const std::string& itemId) const {
  std::error_code ec;
  std::filesystem::create_directories(url_.parent_path(), ec);
  std::string lockPath = url_.string() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::make_unique<RunLock>(-1);  // no lock file: nothing to share with
  // One byte per entry, at a place given by its id; open-file locks are
  // independent of the whole-file lock that guards the queue's contents.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : itemId) h = (h ^ c) * 1099511628211ull;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t(h % (1ull << 40));
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<RunLock>(fd);
}

void SendQueueFile::update(const std::function<void(std::vector<QueuedSend>&)>& change) const {
  std::error_code ec;
  std::filesystem::create_directories(url_.parent_path(), ec);
  // The queue file itself is replaced on every save, so the lock lives beside it.
  std::string lockPath = url_.string() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  // A file that is there but cannot be read now is left alone rather than
  // replaced by this process's view of it.
  bool unreadable = std::filesystem::exists(url_, ec) && !readWholeFile(url_);
  if (!unreadable) {
    auto list = load();
    change(list);
    save(list);
  }
  if (fd >= 0) ::close(fd);  // closing releases the lock
}

}  // namespace tessora
