// The control socket of a running instance: the command line acts through
// it (one queue, one history, one peer list), this user only. One JSON
// request per line; the answer is zero or more event lines and one final line
// with "done": true.
//
// Threads: connections run on the network context; requests are handed to
// the main loop, and replies may be sent from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "net/main_loop.h"
#include "net/net_context.h"

namespace tessora {

using Json = nlohmann::ordered_json;

struct ControlPaths {
  // $XDG_RUNTIME_DIR/tessora, or a private folder beside the application's
  // data when that is unset; created 0700 and checked to be ours and no
  // link. Throws otherwise.
  static std::filesystem::path folder();
  static std::filesystem::path socket() { return folder() / "control.sock"; }
  // The per-user lock of the running instance, beside its data.
  static std::filesystem::path lockFile();
  // The running instance's socket: this environment's, else the one it
  // recorded in its lock file. Nothing when none answers.
  static std::optional<std::filesystem::path> runningSocket();
  // The same, but an instance that holds the lock and has not opened its
  // socket yet (it is starting) is waited for, at most `limit`.
  static std::optional<std::filesystem::path> awaitRunningSocket(std::chrono::milliseconds limit);
  // An instance holds the lock (whether or not its socket answers).
  static bool instanceHeld();
};

// One running instance per user: an flock held for the life of the process.
// Owns the lock file's descriptor; the main thread.
class InstanceLock {
 public:
  // Nothing when another process holds it.
  static std::unique_ptr<InstanceLock> tryTake();
  // Tells later command-line runs where this instance listens.
  void recordSocket(const std::filesystem::path& socket);
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The answer channel of one request. Owns the request's connection writer;
// lines may be sent from any thread, the hang-up stop runs on the main loop.
class ControlReply : public std::enable_shared_from_this<ControlReply> {
 public:
  // An event line; ignored once finished or once the client has gone.
  void send(const Json& event);
  // The final line ({"done": true, "ok": ..., ...}); only the first counts.
  void finish(bool ok, const std::string& error = "", Json extra = Json::object());
  bool finished() const { return finished_; }
  // True once the client has hung up: the work goes on, the telling stops.
  bool gone() const { return gone_; }
  // What the handler stops when the client hangs up before the end (once, on the main loop).
  void whenGone(std::function<void()> stop) { onGone_ = std::move(stop); }
  // The server's side: the client has hung up; on the main loop.
  void runGone() {
    if (onGone_) onGone_();
  }

  // `write` takes each whole line.
  explicit ControlReply(std::function<void(std::string)> write) : write_(std::move(write)) {}
  void markGone() { gone_ = true; }

 private:
  std::function<void(std::string)> write_;
  std::function<void()> onGone_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> gone_{false};
};

// Owns the listening socket and its connections (on the network context);
// hands each request to the handler on the main loop.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  static constexpr size_t maxLine = 1 << 20;
  // Runs on the main loop for each well-formed request (a JSON object with a
  // string "cmd").
  using Handler = std::function<void(const Json& request, std::shared_ptr<ControlReply> reply)>;

  // Binds the socket (replacing a stale one: the caller holds the instance lock).
  static std::shared_ptr<ControlServer> create(MainLoop& loop, NetContext& net, const std::filesystem::path& path,
                                               Handler handler);
  ~ControlServer();
  void stop();
  // Which user may connect (tests); default: this process's own.
  void setAllowedUid(uid_t uid) { allowedUid_ = uid; }

 private:
  ControlServer(MainLoop& loop, NetContext& net, std::filesystem::path path, Handler handler);
  void acceptNext();
  void serve(std::shared_ptr<asio::local::stream_protocol::socket> socket);

  MainLoop& loop_;
  NetContext& net_;
  std::filesystem::path path_;
  Handler handler_;
  uid_t allowedUid_;
  std::atomic<bool> stopped_{false};
  asio::local::stream_protocol::acceptor acceptor_;
};

// The command line's side: blocking, one request, every line to `onLine`
// until the final one, which is returned. Nothing when no instance answers.
struct ControlClient {
  static bool instanceRunning(const std::filesystem::path& socket);
  // `limit` bounds the wait for the final line ("interrupted" when it passes).
  static std::optional<Json> call(const std::filesystem::path& socket, const Json& request,
                                  const std::function<void(const Json&)>& onLine,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);
};

}  // namespace tessora
