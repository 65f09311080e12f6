// Resumable uploads (tus 1.0.0: core, creation, expiration, termination) of
// phones and store customers: each piece goes to the upload's working file,
// and the piece that completes it hands the file over as a whole upload is.
#include "web/http_gateway.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/names.h"

namespace fs = std::filesystem;

namespace tessora {

namespace {

using http::textPlain;

constexpr std::string_view notFound = N_("找不到这个上传");
constexpr std::string_view wrongPlace = N_("上传的位置不对");
constexpr std::string_view tooMany = N_("同时在传的文件太多了，请稍后再试");
constexpr std::string_view pastEnd = N_("超出了文件的长度");
constexpr std::string_view badRequest = N_("上传的请求不对");
constexpr std::string_view tooLarge = N_("文件太大了");
constexpr std::string_view saveFailed = N_("保存失败");
constexpr std::string_view refuseText = N_("电脑设置了全部拒收");

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Holds an upload busy for one request: should the request end without
// letting it go (an exception), the next one may go on.
struct Holding {
  ResumableUploads& uploads;
  std::shared_ptr<ResumableUpload> up;
  bool held = true;
  ~Holding() {
    if (held && !uploads.end(up, false)) up->abandon();
  }
};

std::string offsetLine(uint64_t offset) { return "Upload-Offset: " + std::to_string(offset) + "\r\n"; }

// The last byte counts once the file is saved: a client that hears the whole
// length takes the upload for saved, and the save may still fail.
std::string offsetLine(const ResumableUpload& up) {
  uint64_t shown = up.offset;
  if (!up.finished && up.length > 0 && shown >= up.length) shown = up.length - 1;
  return offsetLine(shown);
}

}  // namespace

std::string HTTPGateway::uploaderCookieLine(const HttpRequest& r) {
  return tus::uploaderOf(r.headers).empty() ? tus::cookieLine(tus::newUploaderKey()) : "";
}

void HTTPGateway::endUploads(const std::string& group) {
  if (!group.empty()) uploads_.endGroup(group);
}

asio::awaitable<void> HTTPGateway::sweepEvery(std::weak_ptr<HTTPGateway> weak, asio::any_io_executor ex) {
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::minutes(1));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto g = weak.lock();
    if (!g || ec) co_return;
    g->uploads_.sweep();
  }
}

asio::awaitable<void> HTTPGateway::phoneTus(HttpConnection& c, const HttpRequest& r, std::string id) {
  // As for whole uploads: only the gateway's own page may change anything.
  if (r.method != "OPTIONS" && r.method != "HEAD" && !fromOwnPage(r)) {
    co_await reply(c, "403 Forbidden", textPlain, N_("只能从电脑给的网页发送"));
    co_return;
  }
  if (r.method == "POST" || r.method == "PATCH") pingPhone(c, true);
  TusCall call;
  call.id = std::move(id);
  call.owner = {tus::uploaderOf(r.headers), "", c.key};
  call.location = "/tus/";
  call.refusing = refusing_;
  co_await tus(c, r, std::move(call));
}

asio::awaitable<void> HTTPGateway::tusReply(HttpConnection& c, std::string_view status, std::string_view body,
                                            std::string_view headers) {
  std::string lines = "Tus-Resumable: " + std::string(tus::version) + "\r\n" + std::string(headers);
  co_await reply(c, status, textPlain, body, lines);
}

std::string HTTPGateway::tusPlace(const std::shared_ptr<ResumableUpload>& up) {
  return offsetLine(*up) + "Upload-Expires: " + tus::httpDate(uploads_.expires(*up)) + "\r\n";
}

asio::awaitable<void> HTTPGateway::tus(HttpConnection& c, const HttpRequest& r, TusCall call) {
  uploads_.sweep();
  if (r.method == "OPTIONS") {
    std::string headers = "Tus-Version: " + std::string(tus::version) + "\r\nTus-Extension: " +
                          std::string(tus::extensions) + "\r\nTus-Max-Size: " + std::to_string(tus::maxSize) +
                          "\r\n";
    co_await tusReply(c, "204 No Content", "", headers);
    co_return;
  }
  if (http::trimmed(r.header("tus-resumable")) != tus::version) {
    std::string headers = "Tus-Version: " + std::string(tus::version) + "\r\n";
    co_await tusReply(c, "412 Precondition Failed", badRequest, headers);
    co_return;
  }
  if (r.method == "POST" && call.id.empty()) {
    co_await tusCreate(c, r, std::move(call));
  } else if (call.id.empty()) {
    co_await tusReply(c, "405 Method Not Allowed", badRequest, "Allow: OPTIONS, POST\r\n");
  } else if (r.method == "HEAD") {
    co_await tusHead(c, call);
  } else if (r.method == "PATCH") {
    co_await tusPatch(c, r, call);
  } else if (r.method == "DELETE") {
    co_await tusDelete(c, call);
  } else {
    co_await tusReply(c, "405 Method Not Allowed", badRequest, "Allow: OPTIONS, HEAD, PATCH, DELETE\r\n");
  }
}

asio::awaitable<void> HTTPGateway::tusCreate(HttpConnection& c, const HttpRequest& r, TusCall call) {
  auto length = tus::parseCount(http::trimmed(r.header("upload-length")));
  auto meta = tus::parseMetadata(r.header("upload-metadata"));
  // An upload of unknown length is not offered: its room could not be judged.
  if (!length || !meta || r.headers.count("upload-defer-length")) {
    co_await tusReply(c, "400 Bad Request", badRequest);
    co_return;
  }
  if (*length > tus::maxSize) {
    co_await tusReply(c, "413 Payload Too Large", tooLarge);
    co_return;
  }
  // A folder pick names the file by its path inside the folder, as a whole upload does.
  std::string name = (*meta)["relativePath"];
  if (name.empty()) name = (*meta)["filename"];
  if (name.empty()) name = N_("未命名文件");
  if (!http::isValidUTF8(name)) {
    co_await tusReply(c, "400 Bad Request", badRequest);
    co_return;
  }
  if (call.refusing) {
    co_await tusReply(c, "403 Forbidden", refuseText);
    co_return;
  }
  auto up = std::make_unique<ResumableUpload>();
  up->folder = cachedFolder();
  up->relative = cleanRelative(name);
  up->length = *length;
  if (!call.booth) {
    // Every phone upload counts as a phone's, as a whole one does.
    up->from = (*meta)["from"];
    if (up->from.empty()) up->from = N_("手机");
  }
  std::error_code ec;
  fs::create_directories(up->folder, ec);
  // The whole length must fit now; none of it is held for later pieces.
  auto refused = UploadStop::none;
  if (call.quota && !call.quota->fits(*length)) refused = UploadStop::quota;
  if (refused == UploadStop::none) {
    UploadRoom::Claim claim(room_, up->folder);
    if (!claim.start(*length)) refused = UploadStop::lowDisk;
  }
  if (refused != UploadStop::none) {
    co_await tusReply(c, UploadLimits::statusFor(refused), UploadLimits::textFor(refused, call.quota.get()));
    co_return;
  }
  if (!up->file.open(up->folder)) {
    co_await tusReply(c, "500 Internal Server Error", saveFailed);
    co_return;
  }
  std::string headers;
  if (call.owner.who.empty()) {
    // A client that skipped the page: its key comes with its first upload.
    call.owner.who = tus::newUploaderKey();
    headers = tus::cookieLine(call.owner.who);
  }
  up->owner = call.owner;
  up->quota = std::move(call.quota);
  auto added = uploads_.add(std::move(up));
  if (!added) {
    co_await tusReply(c, "429 Too Many Requests", tooMany);
    co_return;
  }
  headers += "Location: " + call.location + added->id + call.query + "\r\n" + tusPlace(added);
  if (added->length == 0 && uploads_.begin(added, 0) == ResumableUploads::Begin::ok) {
    // Nothing to send: the empty file is whole at once.
    co_await tusFinish(c, added, call, "201 Created", headers);
    co_return;
  }
  co_await tusReply(c, "201 Created", "", headers);
}

asio::awaitable<void> HTTPGateway::tusHead(HttpConnection& c, const TusCall& call) {
  auto up = uploads_.find(call.id, call.owner);
  if (!up) {
    co_await tusReply(c, "404 Not Found", notFound);
    co_return;
  }
  std::string headers = tusPlace(up) + "Upload-Length: " + std::to_string(up->length) + "\r\n";
  // A phone whose last answer was lost hears what that answer said of the other phones.
  if (up->finished && !call.booth) headers += "X-Other-Phones: " + std::to_string(otherPhonesOpen(up->from)) + "\r\n";
  co_await tusReply(c, "200 OK", "", headers);
}

asio::awaitable<void> HTTPGateway::tusDelete(HttpConnection& c, const TusCall& call) {
  // A finished upload's file stays: it was handed over.
  bool found = uploads_.remove(call.id, call.owner);
  co_await tusReply(c, found ? "204 No Content" : "404 Not Found", found ? "" : notFound);
}

asio::awaitable<void> HTTPGateway::tusPatch(HttpConnection& c, const HttpRequest& r, const TusCall& call) {
  auto up = uploads_.find(call.id, call.owner);
  if (!up) {
    co_await tusReply(c, "404 Not Found", notFound);
    co_return;
  }
  if (call.refusing) {
    co_await refusePhoneUpload(c, r);
    co_return;
  }
  auto type = r.header("content-type");
  type = type.substr(0, type.find(';'));
  auto offset = tus::parseCount(http::trimmed(r.header("upload-offset")));
  auto plan = http::bodyPlanOf(r);
  if (lowered(http::trimmed(type)) != tus::pieceType) {
    co_await tusReply(c, "415 Unsupported Media Type", badRequest);
    co_return;
  }
  if (!offset || r.ambiguousLength || (plan.mode == http::BodyMode::counted && plan.length < 0)) {
    co_await tusReply(c, "400 Bad Request", badRequest);
    co_return;
  }
  if (plan.mode == http::BodyMode::untilClose) {
    co_await tusReply(c, "411 Length Required", badRequest);
    co_return;
  }
  uint64_t declared = plan.mode == http::BodyMode::counted ? uint64_t(plan.length) : 0;
  // A piece that starts elsewhere, or a second one while one runs, must not
  // touch the file: the client asks again where it stands.
  switch (uploads_.begin(up, *offset)) {
    case ResumableUploads::Begin::ok:
      break;
    case ResumableUploads::Begin::gone:
      co_await tusReply(c, "404 Not Found", notFound);
      co_return;
    case ResumableUploads::Begin::moved:
    case ResumableUploads::Begin::busy: {
      std::string headers = offsetLine(*up);
      co_await tusReply(c, "409 Conflict", wrongPlace, headers);
      co_return;
    }
  }
  Holding holding{uploads_, up};
  bool pastTheEnd = declared > up->length - *offset;
  auto refuse = UploadStop::none;
  UploadRoom::Claim claim(room_, up->folder);
  if (!pastTheEnd) {
    if (up->quota && !up->quota->fits(declared)) {
      refuse = UploadStop::quota;
    } else if (!claim.start(declared, c.trusted())) {
      refuse = UploadStop::lowDisk;
    }
  }
  if (pastTheEnd || refuse != UploadStop::none) {
    claim.release();
    holding.held = false;
    if (!uploads_.end(up, false)) up->abandon();
    if (pastTheEnd) {
      co_await tusReply(c, "400 Bad Request", pastEnd);
    } else {
      co_await tusReply(c, UploadLimits::statusFor(refuse), UploadLimits::textFor(refuse, up->quota.get()));
    }
    co_return;
  }

  bool overEnd = false, writeFailed = false;
  // Named first: a temporary inside co_await is destroyed twice by GCC 12.
  std::function<bool(std::string_view)> sink = [&](std::string_view data) {
    if (up->ended) return false;
    if (data.size() > up->length - up->file.size()) {
      overEnd = true;
      return false;
    }
    if (up->quota && !up->quota->take(data.size())) {
      refuse = UploadStop::quota;
      return false;
    }
    if (!claim.grow(data.size())) {
      if (up->quota) up->quota->giveBack(data.size());
      refuse = UploadStop::lowDisk;
      return false;
    }
    if (!up->file.write(data)) {
      if (up->quota) up->quota->giveBack(data.size());
      writeFailed = true;
      return false;
    }
    up->offset = up->file.size();
    return true;
  };
  auto end = co_await server_->readBody(c, r, sink);
  claim.release();
  // A chunked body whose sizes and data disagree may have passed framing as
  // data: none of this piece is kept.
  if (end == HttpServer::BodyEnd::malformed) {
    uint64_t cut = up->file.size() - std::min(up->file.size(), *offset);
    up->file.truncate(*offset);
    up->offset = up->file.size();
    if (up->quota) up->quota->giveBack(cut);
  }
  holding.held = false;
  if (up->file.size() == up->length && !up->ended) {
    co_await tusFinish(c, up, call, "204 No Content", {});
    co_return;
  }
  if (!uploads_.end(up, false)) {
    up->abandon();
    co_await tusReply(c, "404 Not Found", notFound);
    co_return;
  }
  std::string headers = tusPlace(up);
  switch (end) {
    case HttpServer::BodyEnd::complete:
    case HttpServer::BodyEnd::cut:
      // Whatever arrived is kept; the offset tells the client where to go on.
      co_await tusReply(c, "204 No Content", "", headers);
      break;
    case HttpServer::BodyEnd::refused:
      if (overEnd) {
        co_await tusReply(c, "400 Bad Request", pastEnd, headers);
      } else if (refuse != UploadStop::none) {
        co_await tusReply(c, UploadLimits::statusFor(refuse), UploadLimits::textFor(refuse, up->quota.get()),
                          headers);
      } else if (writeFailed) {
        co_await tusReply(c, "500 Internal Server Error", saveFailed, headers);
      }
      break;
    case HttpServer::BodyEnd::malformed:
      co_await tusReply(c, "400 Bad Request", badRequest, headers);
      break;
    case HttpServer::BodyEnd::broken:
    case HttpServer::BodyEnd::tooSlow:
      // Gone, or a stranger too slow to keep: nobody to answer.
      break;
  }
}

asio::awaitable<void> HTTPGateway::tusFinish(HttpConnection& c, std::shared_ptr<ResumableUpload> up,
                                             const TusCall& call, std::string_view status, std::string headers) {
  Holding holding{uploads_, up};
  auto folder = up->folder;
  auto relative = up->relative;
  MadeFolders madeFolders(folder, relative);
  auto freeName = [&]() {
    std::lock_guard<std::mutex> g(mutex_);
    auto dest = PathGuard::uniquePath(folder, relative, [&](const fs::path& p) { return inFlight_.count(p.string()) > 0; });
    inFlight_.insert(dest.string());
    return dest;
  };
  auto dest = freeName();
  std::vector<fs::path> held{dest};
  auto saved = up->file.keep(dest, [&]() {
    held.push_back(freeName());
    return held.back();
  });
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& p : held) inFlight_.erase(p.string());
  }
  if (!saved) {
    madeFolders.undo();
    holding.held = false;
    uploads_.forget(up);
    uploads_.end(up, false);
    up->abandon();
    co_await tusReply(c, "500 Internal Server Error", saveFailed);
    co_return;
  }
  // Its bytes move from under way to kept in one step; the code needs it no more.
  if (up->quota) up->quota->settle(up->length);
  up->quota.reset();
  std::optional<std::string> from;
  if (!call.booth) from = up->from;
  headers += deliver(*saved, from, call.booth);
  holding.held = false;
  uploads_.end(up, true);
  headers += tusPlace(up);
  co_await tusReply(c, status, "", headers);
}

}  // namespace tessora
