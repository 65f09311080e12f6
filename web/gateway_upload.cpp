#include "web/http_gateway.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/names.h"
#include "net/connection.h"
#include "transfer/recv_session.h"

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace tessora {

namespace {

using http::textPlain;

bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

enum class Outcome { complete, failQuietly, failAnswer };

bool renameNoReplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Writes every byte at the file's current end; false on any error (disk full).
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

constexpr size_t workingIdLength = 13;

// Exactly the names UploadFile makes: "." + 13 characters of a UUID + the ending.
bool isWorkingName(std::string_view name) {
  if (name.size() != 1 + workingIdLength + HTTPGateway::uploadSuffix.size() || name[0] != '.' ||
      !endsWith(name, HTTPGateway::uploadSuffix))
    return false;
  for (char c : name.substr(1, workingIdLength))
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// A file name may hold 255 bytes; a long Chinese name of 180 characters does
// not fit. Each component is cut at a character boundary, keeping its
// extension, with room left for " (n)" or a UUID that makes it unique.
std::string fitComponent(const std::string& name) {
  constexpr size_t maxBytes = 255 - 38;
  if (name.size() <= maxBytes) return name;
  auto dot = name.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  size_t keep = maxBytes - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + ext;
}

std::string fitPath(const std::string& relative) {
  std::string out;
  size_t p = 0;
  while (p <= relative.size()) {
    size_t q = relative.find('/', p);
    if (q == std::string::npos) q = relative.size();
    if (!out.empty()) out += '/';
    out += fitComponent(relative.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// One upload's file: written under a hidden working name beside its final
// place, so that a kill leaves no half file under a name a user would trust.
class UploadFile {
 public:
  ~UploadFile() { discard(); }
  bool open(const fs::path& folder) {
    tempFolder_ = folder;
    temp_ = folder / ("." + makeUUID().substr(0, workingIdLength) + std::string(HTTPGateway::uploadSuffix));
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    // Held while the upload runs: a later start tells live uploads from leftovers.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    return true;
  }
  bool write(std::string_view bytes) {
    if (failed_) return false;
    if (!writeAll(fd_, bytes.data(), bytes.size())) {
      failed_ = true;
      return false;
    }
    size_ += bytes.size();
    // Start write-back as we go: the final flush is then short, and a big
    // upload does not fill memory with dirty pages.
    if (size_ - synced_ >= (uint64_t(8) << 20)) {
      ::sync_file_range(fd_, off_t(synced_), off_t(size_ - synced_), SYNC_FILE_RANGE_WRITE);
      synced_ = size_;
    }
    return true;
  }
  uint64_t size() const { return size_; }
  // Flushes, closes and moves the file to `dest` (or a free name beside it);
  // the saved path, or nothing when the file could not be kept.
  std::optional<fs::path> keep(fs::path dest, const std::function<fs::path()>& another) {
    bool ok = ::fdatasync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok) return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (renameNoReplace(temp_, dest)) {
        temp_.clear();
        // The new name, and any folder made for it, must survive a power cut
        // as the bytes do.
        for (auto dir = dest.parent_path(); !dir.empty(); dir = dir.parent_path()) {
          syncFolder(dir);
          if (dir == tempFolder_ || dir == dir.parent_path() ||
              dir.string().size() <= tempFolder_.string().size())
            break;
        }
        return dest;
      }
      if (errno == ENOENT) {
        // The folder was taken away meanwhile (a failed upload beside this
        // one clears the empty folders it made): make it again.
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        continue;
      }
      if (errno != EEXIST) return std::nullopt;
      dest = another();
    }
    return std::nullopt;
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  fs::path temp_;
  fs::path tempFolder_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t synced_ = 0;
  bool failed_ = false;
};

}  // namespace

void HTTPGateway::removeLeftovers(const fs::path& folder) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (!isWorkingName(name) || e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Unlocked: the process that wrote it was killed mid-upload.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(e.path().c_str());
    ::close(fd);
  }
}

std::string HTTPGateway::uploadRelative(const HttpRequest& r) {
  std::string name;
  if (auto q = http::queryValue(r.path, "name")) {
    name = http::percentDecode(*q).value_or(*q);
  } else if (auto h = r.headers.find("x-file-name"); h != r.headers.end()) {
    name = http::percentDecode(h->second).value_or(h->second);
  } else {
    name = "未命名文件";
  }
  // Control characters (NUL among them) would cut or garble the name on disk.
  for (auto& ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '_';
  // The receiver's own rules: no "..", no absolute path, no working-file endings.
  // Cut to length first: the cut must not bring back an ending the guard removes.
  auto safe = PathGuard::sanitizeRelativePath(name).value_or(PathGuard::sanitizeFileName(name));
  auto fitted = fitPath(PathGuard::unhidden(safe));
  // A picked folder is a few levels deep; hundreds of levels are only folders
  // for their own sake. The deeper ones join the last folder kept.
  constexpr size_t maxDepth = 16;
  auto parts = http::splitNonEmpty(fitted, '/');
  if (parts.size() > maxDepth) {
    std::string joined;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      joined += std::string(parts[i]);
      // Folders past the last one kept are joined into it.
      joined += i + 2 < maxDepth || i + 2 == parts.size() ? "/" : "_";
    }
    fitted = fitPath(joined + std::string(parts.back()));
  }
  return savedRelative(fitted).value_or("_");
}

asio::awaitable<void> HTTPGateway::phoneUpload(HttpConnection& c, const HttpRequest& r) {
  auto relative = uploadRelative(r);
  auto folder = cachedFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Every phone upload counts as a phone's, with or without its id: the
  // outbox shows it to the phones as "another phone's", never as the computer's.
  auto from = http::decodedQuery(r.path, "from").value_or("");
  if (from.empty()) from = "手机";
  // Named first: a temporary inside co_await is destroyed twice by GCC 12.
  std::function<void(const fs::path&)> claimed = [this, &from](const fs::path& dest) {
    std::lock_guard<std::mutex> g(mutex_);
    uploadFrom_[dest.string()] = from;
  };
  co_await receiveUpload(c, folder, relative, r, claimed);
}

asio::awaitable<void> HTTPGateway::receiveUpload(HttpConnection& c, const fs::path& folder,
                                                 const std::string& relative, const HttpRequest& r,
                                                 const std::function<void(const fs::path&)>& claimed,
                                                 UploadQuota* quota) {
  auto plan = http::bodyPlanOf(r);
  if ((plan.mode == http::BodyMode::counted && plan.length < 0) || r.ambiguousLength) {
    co_await reply(c, "400 Bad Request", textPlain, "保存失败");
    co_return;
  }
  // A body that cannot fit is refused before a file exists; a counted one
  // takes its whole length at once, so two cannot both count on the same room.
  uint64_t declared = plan.mode == http::BodyMode::counted ? uint64_t(plan.length) : 0;
  UploadLimits limits(room_, folder, quota);
  auto stop = limits.start(declared, c.trusted());
  if (stop != UploadStop::none) {
    limits.settle(0);
    co_await reply(c, limits.status(stop), textPlain, limits.text(stop));
    co_return;
  }

  auto pick = [&]() {
    std::lock_guard<std::mutex> g(mutex_);
    auto dest = PathGuard::uniquePath(folder, relative, [&](const fs::path& p) { return inFlight_.count(p.string()) > 0; });
    inFlight_.insert(dest.string());
    return dest;
  };
  // The folders this upload makes go again when it is not kept.
  std::vector<fs::path> madeFolders;
  for (auto dir = (folder / relative).parent_path(); dir.string().size() > folder.string().size();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir, ec)) break;
    madeFolders.push_back(dir);
  }
  auto removeMadeFolders = [&madeFolders] {
    for (auto& dir : madeFolders) ::rmdir(dir.c_str());  // only when still empty
  };
  fs::path dest = pick();
  auto release = [&](const fs::path& p) {
    std::lock_guard<std::mutex> g(mutex_);
    inFlight_.erase(p.string());
  };
  UploadFile file;
  std::error_code dirError;
  if (!fs::is_directory(dest.parent_path(), dirError) || !file.open(folder)) {
    release(dest);
    removeMadeFolders();
    limits.settle(0);
    co_await reply(c, "500 Internal Server Error", textPlain, "保存失败");
    co_return;
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    lastSavedPath_ = dest.string();
  }
  if (claimed) claimed(dest);
  auto forgetClaim = [&]() {
    std::lock_guard<std::mutex> g(mutex_);
    inFlight_.erase(dest.string());
    uploadFrom_.erase(dest.string());
    boothUpload_.erase(dest.string());
  };

  // Named first: a temporary inside co_await is destroyed twice by GCC 12.
  std::function<bool(std::string_view)> sink = [&file, &limits, &stop](std::string_view data) {
    stop = limits.grow(data.size());
    return stop == UploadStop::none && file.write(data);
  };
  auto end = co_await server_->readBody(c, r, sink);
  // Stopped short (stalled, or gone after part of what it declared) or a
  // full disk is answered; a connection that failed, a malformed body and a
  // stranger too slow to keep are dropped unsaved and unanswered.
  Outcome outcome = end == HttpServer::BodyEnd::complete ? Outcome::complete
                    : end == HttpServer::BodyEnd::refused || end == HttpServer::BodyEnd::cut
                        ? Outcome::failAnswer
                        : Outcome::failQuietly;

  if (outcome == Outcome::complete) {
    auto saved = file.keep(dest, [&]() {
      std::lock_guard<std::mutex> g(mutex_);
      return PathGuard::uniquePath(folder, relative, [&](const fs::path& p) { return inFlight_.count(p.string()) > 0; });
    });
    if (saved) {
      limits.settle(file.size());
      co_await finishUpload(c, dest, *saved);
      co_return;
    }
    outcome = Outcome::failAnswer;
  }
  file.discard();
  forgetClaim();
  removeMadeFolders();
  limits.settle(0);
  if (stop != UploadStop::none) {
    co_await reply(c, limits.status(stop), textPlain, limits.text(stop));
  } else if (outcome == Outcome::failAnswer) {
    co_await reply(c, "500 Internal Server Error", textPlain, "保存失败");
  }
}

asio::awaitable<void> HTTPGateway::finishUpload(HttpConnection& c, const fs::path& claimed, const fs::path& dest) {
  std::optional<std::string> from, booth;
  {
    std::lock_guard<std::mutex> g(mutex_);
    lastSavedPath_ = dest.string();
    inFlight_.erase(claimed.string());
    if (auto n = uploadFrom_.extract(claimed.string())) from = n.mapped();
    if (auto n = boothUpload_.extract(claimed.string())) booth = n.mapped();
  }
  std::weak_ptr<HTTPGateway> weak = weak_from_this();
  if (booth && hooks_.onBoothFile) hooks_.onBoothFile(*booth, dest);
  if (booth) {
    loop_.post([weak, dest] {
      auto g = weak.lock();
      if (!g) return;
      if (g->hooks_.onBoothSaved) {
        g->hooks_.onBoothSaved(dest);
      } else if (g->hooks_.onFileSaved) {
        g->hooks_.onFileSaved(dest);
      }
    });
  } else {
    outbox_.enqueueSaved(dest, from.value_or(""));
    loop_.post([weak, dest] {
      if (auto g = weak.lock(); g && g->hooks_.onFileSaved) g->hooks_.onFileSaved(dest);
    });
  }
  // The phone's page says whether another phone can fetch the file now; a customer is told nothing of phones.
  std::string headers;
  if (!booth) headers = "X-Other-Phones: " + std::to_string(otherPhonesOpen(from.value_or(""))) + "\r\n";
  co_await reply(c, "200 OK", "application/json", "{\"ok\":true,\"isComplete\":true}", headers);
}

}  // namespace tessora
