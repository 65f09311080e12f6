#include "web/http_gateway.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/names.h"
#include "net/connection.h"
#include "transfer/recv_session.h"
#include "web/upload_file.h"

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace tessora {

namespace {

using http::textPlain;

enum class Outcome { complete, failQuietly, failAnswer };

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

}  // namespace

void HTTPGateway::removeLeftovers(const fs::path& folder) { UploadFile::removeLeftovers(folder); }

std::string HTTPGateway::uploadRelative(const HttpRequest& r) {
  std::string name;
  if (auto q = http::queryValue(r.path, "name")) {
    name = http::percentDecode(*q).value_or(*q);
  } else if (auto h = r.headers.find("x-file-name"); h != r.headers.end()) {
    name = http::percentDecode(h->second).value_or(h->second);
  } else {
    name = N_("未命名文件");
  }
  return cleanRelative(std::move(name));
}

std::string HTTPGateway::cleanRelative(std::string name) {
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
  if (from.empty()) from = N_("手机");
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
    co_await reply(c, "400 Bad Request", textPlain, N_("保存失败"));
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
  MadeFolders madeFolders(folder, relative);
  fs::path dest = pick();
  auto release = [&](const fs::path& p) {
    std::lock_guard<std::mutex> g(mutex_);
    inFlight_.erase(p.string());
  };
  UploadFile file;
  std::error_code dirError;
  if (!fs::is_directory(dest.parent_path(), dirError) || !file.open(folder)) {
    release(dest);
    madeFolders.undo();
    limits.settle(0);
    co_await reply(c, "500 Internal Server Error", textPlain, N_("保存失败"));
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
  madeFolders.undo();
  limits.settle(0);
  if (stop != UploadStop::none) {
    co_await reply(c, limits.status(stop), textPlain, limits.text(stop));
  } else if (outcome == Outcome::failAnswer) {
    co_await reply(c, "500 Internal Server Error", textPlain, N_("保存失败"));
  }
}

asio::awaitable<void> HTTPGateway::finishUpload(HttpConnection& c, const fs::path& claimed, const fs::path& dest) {
  std::optional<std::string> from, booth;
  {
    std::lock_guard<std::mutex> g(mutex_);
    inFlight_.erase(claimed.string());
    if (auto n = uploadFrom_.extract(claimed.string())) from = n.mapped();
    if (auto n = boothUpload_.extract(claimed.string())) booth = n.mapped();
  }
  auto headers = deliver(dest, from, booth);
  co_await reply(c, "200 OK", "application/json", "{\"ok\":true,\"isComplete\":true}", headers);
}

std::string HTTPGateway::deliver(const fs::path& dest, const std::optional<std::string>& from,
                                 const std::optional<std::string>& booth) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    lastSavedPath_ = dest.string();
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
  if (booth) return "";
  return "X-Other-Phones: " + std::to_string(otherPhonesOpen(from.value_or(""))) + "\r\n";
}

}  // namespace tessora
