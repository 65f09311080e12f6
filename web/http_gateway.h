// The built-in HTTP/1.1 server for phones and shop customers: one request
// per connection, pages, small JSON answers, outbox files streamed from disk
// and uploads streamed to disk.
//
// Threads: every connection is one coroutine on its own strand of the
// network context; the fields shared between connections (cached name and
// folder, the upload maps, the connection registry) sit under `mutex_`, the
// outbox locks itself. Callbacks run on the main loop; they are set there
// before `start` and read only there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "net/main_loop.h"
#include "net/net_context.h"
#include "transfer/recv_session.h"
#include "web/http_message.h"
#include "web/phone_outbox.h"

namespace tessora {

class SettingsStore;

struct GatewayConfig {
  // Tests listen on a port of their own (0: any free one); otherwise the
  // settings' port minus one.
  std::optional<uint16_t> listenPort;
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds firstIdle{20000};
  std::chrono::milliseconds idle{4000};
  std::chrono::milliseconds closeDelay{800};
  // A download or answer whose reader takes nothing for this long is dropped.
  std::chrono::milliseconds sendStall{60000};
  size_t maxConnections = 256;
  size_t maxPerAddress = 32;
  // Unfinished headers of all connections together.
  size_t headerBudget = size_t(32) << 20;
  std::filesystem::path tempFolder;  // default: the system temporary folder
  // Which clients count as local (all routes) rather than outside (booth
  // routes only); default: the local ranges and this computer's subnets.
  std::function<bool(const asio::ip::address&)> isLocal;
};

// One accepted connection; lives as long as its coroutine.
class HttpConnection {
 public:
  explicit HttpConnection(asio::ip::tcp::socket socket);
  asio::ip::tcp::socket socket;
  std::string host;  // the peer address as display text ("手机" when unknown)
  asio::ip::address address;

  // A single watchdog per connection: the current phase's deadline. When it
  // passes, pending I/O is cancelled and `timedOut` tells the phase why.
  void setDeadline(std::chrono::steady_clock::duration d);
  void clearDeadline();
  bool timedOut = false;
  std::atomic<bool> headerDone{false};
  std::atomic<size_t> pendingHeader{0};
  asio::awaitable<void> watch();

 private:
  friend class HTTPGateway;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

class HTTPGateway : public std::enable_shared_from_this<HTTPGateway> {
 public:
  static std::shared_ptr<HTTPGateway> create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                             GatewayConfig config = {});
  ~HTTPGateway();

  // (Re)starts the listener with the settings' name, folder and port as they are now.
  void start();
  void stop();
  bool isListening() const { return isListening_; }
  uint16_t listeningPort() const { return boundPort_; }
  std::optional<std::string> lastSavedPath() const;
  PhoneOutbox& outbox() { return outbox_; }

  std::function<void(const std::filesystem::path&)> onFileSaved;
  std::function<void(const std::string& host, bool pair)> onPhonePing;
  std::function<void(const std::string& sessionId)> onPhoneDownloaded;
  std::function<void(const std::filesystem::path&)> onBoothSaved;
  // The booth's three routes answer here when set: it returns false for a
  // request that is not its own.
  std::function<asio::awaitable<bool>(HttpConnection&, const HttpRequest&)> boothRoutes;
  // Runs on the connection's thread when a booth upload is saved, before the callbacks.
  std::function<void(const std::string& sessionId, const std::filesystem::path& dest)> onBoothFile;

  // For the routes (also the booth's).
  asio::awaitable<void> reply(HttpConnection& c, std::string_view status, std::string_view type,
                              std::string_view body);
  asio::awaitable<void> replyFile(HttpConnection& c, const PhoneOutFile& item, bool headOnly, bool attach);
  // Receives an upload into `folder`/`relative` under a free name and hands
  // the saved file over. `claimed` runs with the chosen path before the
  // first byte is taken (it records whom the file is for).
  asio::awaitable<void> receiveUpload(HttpConnection& c, const std::filesystem::path& folder,
                                      const std::string& relative, const HttpRequest& request,
                                      const std::function<void(const std::filesystem::path&)>& claimed);
  void noteBoothUpload(const std::filesystem::path& dest, const std::string& sessionId);
  std::filesystem::path cachedFolder() const;
  std::string cachedName() const;

  // The safe relative path for an upload's "name" query or X-File-Name header.
  static std::string uploadRelative(const HttpRequest& request);
  static bool isBoothRoute(const HttpRequest& request);

  static constexpr std::string_view uploadSuffix = RecvSession::uploadSuffix;

 private:
  HTTPGateway(MainLoop& loop, NetContext& net, SettingsStore& settings, GatewayConfig config);

  static asio::awaitable<void> acceptLoop(std::weak_ptr<HTTPGateway> weak, NetContext& net,
                                          std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  void admit(asio::ip::tcp::socket socket);
  // `self` keeps the gateway alive while the connection runs.
  asio::awaitable<void> serve(std::shared_ptr<HTTPGateway> self, std::shared_ptr<HttpConnection> c);
  asio::awaitable<std::optional<HttpRequest>> readHeader(HttpConnection& c);
  asio::awaitable<void> route(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> phoneUpload(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> serveOutboxFile(HttpConnection& c, const HttpRequest& r);
  asio::awaitable<void> finishUpload(HttpConnection& c, const std::filesystem::path& claimed,
                                     const std::filesystem::path& dest);
  asio::awaitable<void> closeSoon(HttpConnection& c);
  asio::awaitable<bool> sendAll(HttpConnection& c, std::string_view bytes);
  // Waits until the peer has acknowledged every byte sent.
  asio::awaitable<bool> delivered(HttpConnection& c);
  void makeRoomForHeaders(HttpConnection& self);
  static void closeIfHeaderless(std::shared_ptr<HttpConnection> victim);
  void pingPhone(const HttpConnection& c, bool pair);
  static void removeLeftovers(const std::filesystem::path& folder);

  MainLoop& loop_;
  NetContext& net_;
  SettingsStore& settings_;
  GatewayConfig config_;
  std::filesystem::path temp_;
  PhoneOutbox outbox_;

  std::atomic<bool> isListening_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<size_t> headerBytes_{0};
  std::function<bool(const asio::ip::address&)> isLocal_;
  std::atomic<std::chrono::steady_clock::rep> lastTrim_{0};
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;

  mutable std::mutex mutex_;
  std::string cachedName_ = "Tessora";
  std::filesystem::path cachedFolder_;
  std::map<std::string, std::string> uploadFrom_;
  std::map<std::string, std::string> boothUpload_;
  std::set<std::string> inFlight_;  // destinations of uploads under way
  std::optional<std::string> lastSavedPath_;
  // Live connections, oldest first; at the cap the oldest still without a
  // complete header makes room.
  std::list<std::weak_ptr<HttpConnection>> connections_;
};

}  // namespace tessora
