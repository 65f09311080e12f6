// The routes for phones and shop customers over the shared HTTP core: pages,
// small JSON answers, outbox files streamed from disk and uploads streamed to
// disk.
//
// Phones are invited: the address they scan carries a key, which the first
// load trades for a cookie; every phone route needs that cookie. Only names
// of this computer are served (no DNS rebinding), and no other origin is
// granted anything.
//
// Threads: the routes run on each connection's strand (see HttpServer); the
// fields shared between connections (cached name and folder, the upload
// maps, the cookie, this computer's addresses) sit under `mutex_`, the
// outbox locks itself. The hooks and routes are given at creation and never
// change; the callbacks run on the main loop. The invitation key is read,
// made and renewed on the main loop (it lives in the settings' credential store).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/main_loop.h"
#include "net/net_context.h"
#include "transfer/recv_session.h"
#include "web/http_message.h"
#include "web/http_server.h"
#include "web/phone_outbox.h"
#include "web/resumable_upload.h"
#include "web/route_table.h"
#include "web/upload_room.h"

namespace tessora {

class SettingsStore;
class HTTPGateway;

// What the route table found: the pattern's captures, and whether the
// caller is an invited phone.
struct RouteCall {
  std::vector<std::string> captures;
  bool invited = false;
};
using GatewayHandler =
    std::function<asio::awaitable<void>(HTTPGateway&, HttpConnection&, const HttpRequest&, const RouteCall&)>;
using GatewayRoute = RouteTable<GatewayHandler>::Route;

struct GatewayHooks {
  // These run on the main loop.
  std::function<void(const std::filesystem::path&)> onFileSaved;
  std::function<void(const std::string& host, bool pair)> onPhonePing;
  std::function<void(const std::string& sessionId)> onPhoneDownloaded;
  std::function<void(const std::filesystem::path&)> onBoothSaved;
  // Runs on the connection's thread when a booth upload is saved, before the callbacks.
  std::function<void(const std::string& sessionId, const std::filesystem::path& dest)> onBoothFile;
  // Routes of another owner (the store booth's), after the gateway's own.
  std::vector<GatewayRoute> routes;
  // Runs once the gateway is made (the owner of `routes` may keep it weakly).
  std::function<void(const std::shared_ptr<HTTPGateway>&)> attached;
};

// One request to the resumable uploads of a phone or a store code's customer.
struct TusCall {
  std::string id;        // the upload's; empty at the address that makes one
  UploadOwner owner;     // `who` empty: the browser sent no upload cookie
  std::string location;  // an upload's address up to its id: "/tus/" or "/b/CODE/tus/"
  std::string query;     // what follows the id in it ("?p=PIN"), or nothing
  std::optional<std::string> booth;    // the store code a customer's file is for
  std::unique_ptr<UploadQuota> quota;  // that code's bytes, for a new upload
  bool refusing = false;               // no new upload and no piece ("全部拒收")
};

struct GatewayConfig {
  // Tests listen on a port of their own (0: any free one); otherwise the
  // settings' port minus one.
  std::optional<uint16_t> listenPort;
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds firstIdle{20000};
  std::chrono::milliseconds idle{4000};
  // Below this many bytes per second over `rateWindow`, once `rateGrace` has
  // passed, a stranger's upload is cut (0: no minimum).
  size_t minBodyRate = 8192;
  std::chrono::milliseconds rateGrace{20000};
  std::chrono::milliseconds rateWindow{20000};
  std::chrono::milliseconds closeDelay{800};
  // A download or answer whose reader takes nothing for this long is dropped.
  std::chrono::milliseconds sendStall{60000};
  // A phone counts as having its page open this long after its last poll
  // (the page polls every second; a phone browser in the background, rarely).
  std::chrono::milliseconds phoneOpenFor{10000};
  size_t maxConnections = 256;
  size_t maxPerAddress = 32;
  // Unfinished headers of all connections together.
  size_t headerBudget = size_t(32) << 20;
  std::filesystem::path tempFolder;  // default: the system temporary folder
  // Which clients count as local (all routes) rather than outside (booth
  // routes only); default: the local ranges and this computer's subnets.
  std::function<bool(const asio::ip::address&)> isLocal;
  // Free bytes under a folder (nullopt: unknown); default: what statvfs says.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
  // Resumable uploads: their clock (tests move it) and their bounds.
  ResumableUploads::Clock uploadClock;
  ResumableLimits uploadLimits;
};

class HTTPGateway : public std::enable_shared_from_this<HTTPGateway> {
 public:
  static std::shared_ptr<HTTPGateway> create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                             GatewayConfig config = {}, GatewayHooks hooks = {});
  ~HTTPGateway();

  // (Re)starts the listener with the settings' name, folder and port as they are now.
  void start();
  void stop();
  bool isListening() const { return isListening_; }
  uint16_t listeningPort() const { return boundPort_; }
  std::optional<std::string> lastSavedPath() const;
  PhoneOutbox& outbox() { return outbox_; }

  // The key of the phones' invitation address ("/?k=" + key), made once and
  // kept with the other secrets. Main loop only.
  std::string phoneLinkKey();
  // A fresh key: the old address and every cookie it gave stop working.
  void renewPhoneLink();
  static constexpr std::string_view cookieName = "tessora_phone";

  // For the routes (also the booth's).
  // `headers`: extra whole lines, each ended by CR LF.
  asio::awaitable<void> reply(HttpConnection& c, std::string_view status, std::string_view type,
                              std::string_view body, std::string_view headers = {});
  asio::awaitable<void> replyFile(HttpConnection& c, const PhoneOutFile& item, bool headOnly, bool attach);
  // Receives an upload into `folder`/`relative` under a free name and hands
  // the saved file over. `claimed` runs with the chosen path before the
  // first byte is taken (it records whom the file is for). Every upload
  // leaves the free-space reserve alone; `quota`, when given, bounds it too.
  asio::awaitable<void> receiveUpload(HttpConnection& c, const std::filesystem::path& folder,
                                      const std::string& relative, const HttpRequest& request,
                                      const std::function<void(const std::filesystem::path&)>& claimed,
                                      UploadQuota* quota = nullptr);
  void noteBoothUpload(const std::filesystem::path& dest, const std::string& sessionId);
  std::filesystem::path cachedFolder() const;
  std::string cachedName() const;

  // The safe relative path for an upload's "name" query or X-File-Name header.
  static std::string uploadRelative(const HttpRequest& request);
  // The same for a name as the uploader gave it.
  static std::string cleanRelative(std::string name);

  // A resumable upload's request (tus 1.0: OPTIONS, POST, HEAD, PATCH, DELETE).
  asio::awaitable<void> tus(HttpConnection& c, const HttpRequest& r, TusCall call);
  // The store code's unfinished uploads go, with their working files.
  void endUploads(const std::string& group);
  // A Set-Cookie line giving the browser its upload key, when it has none.
  static std::string uploaderCookieLine(const HttpRequest& r);

  static constexpr std::string_view uploadSuffix = RecvSession::uploadSuffix;

 private:
  HTTPGateway(MainLoop& loop, NetContext& net, SettingsStore& settings, GatewayConfig config, GatewayHooks hooks);
  // The gateway's own routes; the hooks' follow them.
  static std::vector<GatewayRoute> ownRoutes();

  HttpServerConfig serverConfig() const;
  // `self` keeps the gateway alive while the request is answered.
  static asio::awaitable<void> handle(std::weak_ptr<HTTPGateway> weak, HttpConnection& c, HttpRequest& r);
  asio::awaitable<void> route(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> pageRoute(HttpConnection& c, const HttpRequest& r, const RouteCall& call);
  asio::awaitable<void> outboxRoute(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> infoRoute(HttpConnection& c, const RouteCall& call);
  asio::awaitable<void> uploadRoute(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> phoneUpload(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> serveOutboxFile(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> finishUpload(HttpConnection& c, const std::filesystem::path& claimed,
                                     const std::filesystem::path& dest);
  // The saved-file hand-off of every upload: the outbox or the store code,
  // the callbacks; the answer's extra header lines.
  std::string deliver(const std::filesystem::path& dest, const std::optional<std::string>& from,
                      const std::optional<std::string>& booth);
  // `id` by value: the route passes a temporary, and the coroutine runs later.
  asio::awaitable<void> phoneTus(HttpConnection& c, const HttpRequest& r, std::string id);
  asio::awaitable<void> tusCreate(HttpConnection& c, const HttpRequest& r, TusCall call);
  asio::awaitable<void> tusHead(HttpConnection& c, const TusCall& call);
  asio::awaitable<void> tusPatch(HttpConnection& c, const HttpRequest& r, const TusCall& call);
  asio::awaitable<void> tusDelete(HttpConnection& c, const TusCall& call);
  // The last byte is in: the file takes a free name and is handed over.
  asio::awaitable<void> tusFinish(HttpConnection& c, std::shared_ptr<ResumableUpload> up, const TusCall& call,
                                  std::string_view status, std::string headers);
  asio::awaitable<void> tusReply(HttpConnection& c, std::string_view status, std::string_view body,
                                 std::string_view headers = {});
  std::string tusPlace(const std::shared_ptr<ResumableUpload>& up);
  static asio::awaitable<void> sweepEvery(std::weak_ptr<HTTPGateway> weak, asio::any_io_executor ex);
  // Waits until the peer has acknowledged every byte sent.
  asio::awaitable<bool> delivered(HttpConnection& c);
  void pingPhone(const HttpConnection& c, bool pair);
  // Which phones have their page open: each poll is noted; the count leaves out `phoneId`.
  void notePoll(const std::string& phoneId);
  size_t otherPhonesOpen(const std::string& phoneId);
  bool invited(const HttpRequest& r) const;
  bool keyMatches(std::string_view key) const;
  // The Host header names this computer: one of its addresses, localhost or its .local name.
  bool hostIsOurs(const HttpRequest& r);
  // A post from a browser came from a page of this gateway (same origin).
  static bool fromOwnPage(const HttpRequest& r);
  bool isOwnAddress(const asio::ip::address& a);
  void useKey(const std::string& key);
  void followReceiveMode();
  asio::awaitable<void> refusePhoneUpload(HttpConnection& c, const HttpRequest& r);
  static void removeLeftovers(const std::filesystem::path& folder);

  MainLoop& loop_;
  NetContext& net_;
  SettingsStore& settings_;
  GatewayConfig config_;
  GatewayHooks hooks_;  // set at creation, never changed
  RouteTable<GatewayHandler> routes_;
  std::filesystem::path temp_;
  PhoneOutbox outbox_;
  UploadRoom room_;
  ResumableUploads uploads_;

  std::atomic<bool> isListening_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::function<bool(const asio::ip::address&)> isLocal_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;  // the one `server_` accepts on

  mutable std::mutex mutex_;
  std::string cachedName_ = "Tessora";
  std::filesystem::path cachedFolder_;
  std::map<std::string, std::string> uploadFrom_;
  std::map<std::string, std::string> boothUpload_;
  std::set<std::string> inFlight_;  // destinations of uploads under way
  std::map<std::string, std::chrono::steady_clock::time_point> polled_;  // phone id -> last poll
  std::optional<std::string> lastSavedPath_;
  std::string linkKey_;     // the invitation key; main loop only
  std::string cookieValue_;  // what the key's cookie holds
  std::vector<asio::ip::address> ownAddresses_;
  std::chrono::steady_clock::time_point addressesRead_{};
  std::string localName_;  // gethostname + ".local", lower case
  std::atomic<bool> refusing_{false};  // the receive setting refuses everything
};

}  // namespace tessora
