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

void SendQueueFile::update(const std::function<void(std::vector<QueuedSend>&)>& change) const {
  std::error_code ec;
  std::filesystem::create_directories(url_.parent_path(), ec);
  // The queue file itself is replaced on every save, so the lock lives beside it.
  std::string lockPath = url_.string() + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  auto list = load();
  change(list);
  save(list);
  if (fd >= 0) ::close(fd);  // closing releases the lock
}

}  // namespace tessora
