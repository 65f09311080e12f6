#include "app/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "persist/paths.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

namespace {

// Ours, a folder, no link, nobody else may look in.
void ownPrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), dir);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) throw std::system_error(EPERM, std::generic_category(), dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), dir);
}

}  // namespace

fs::path ControlPaths::folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    // Normally made by the login manager; a bare session may lack it.
    std::error_code ec;
    if (!fs::exists(runtime, ec)) {
      fs::create_directories(runtime, ec);
      ::chmod(runtime, 0700);
    }
    fs::path dir = fs::path(runtime) / "tessora";
    ownPrivateFolder(dir);
    return dir;
  }
  // Not a guessable name in /tmp, which another user could take first.
  fs::path data = paths::appSupportFolder();
  std::error_code ec;
  fs::create_directories(data, ec);
  fs::path dir = data / "run";
  ownPrivateFolder(dir);
  return dir;
}

fs::path ControlPaths::lockFile() { return paths::appSupportFolder() / "instance.lock"; }

std::optional<fs::path> ControlPaths::runningSocket() {
  try {
    auto here = socket();
    if (ControlClient::instanceRunning(here)) return here;
  } catch (const std::exception&) {
  }
  // The instance may have been started with another runtime folder: it
  // wrote its socket's path into the lock file.
  std::ifstream in(lockFile());
  std::string recorded;
  if (std::getline(in, recorded) && !recorded.empty() && recorded[0] == '/' && ControlClient::instanceRunning(recorded))
    return fs::path(recorded);
  return std::nullopt;
}

std::optional<fs::path> ControlPaths::awaitRunningSocket(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto socket = runningSocket()) return socket;
    // The lock is taken before the window loads; the socket opens after.
    if (!instanceHeld() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(50000);
  }
}

bool ControlPaths::instanceHeld() {
  int fd = ::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The lock sits beside the state it guards (queue, history, settings), so
// one instance per user holds whatever the environment says about folders.
std::unique_ptr<InstanceLock> InstanceLock::tryTake() {
  auto file = ControlPaths::lockFile();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return nullptr;
    throw std::system_error(e, std::generic_category(), file);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

void InstanceLock::recordSocket(const fs::path& socket) {
  std::string line = socket.string() + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    ssize_t n = ::pwrite(fd_, line.data(), line.size(), 0);
    (void)n;
  }
}

InstanceLock::~InstanceLock() { ::close(fd_); }

// ---- replies ----

void ControlReply::send(const Json& event) {
  if (finished_ || gone_) return;
  write_(event.dump() + "\n");
}

void ControlReply::finish(bool ok, const std::string& error, Json extra) {
  if (finished_.exchange(true)) return;
  Json line = Json::object();
  line["done"] = true;
  line["ok"] = ok;
  if (!error.empty()) line["error"] = error;
  for (auto& [k, v] : extra.items())
    if (k != "done" && k != "ok") line[k] = v;
  if (!gone_) write_(line.dump() + "\n");
  // Lets the connection go.
  write_ = [](std::string) {};
}

// ---- server ----

namespace {

// One client connection: reads request lines, writes answer lines, in order.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<stream::socket> s, MainLoop& loop, ControlServer::Handler handler)
      : socket(std::move(s)), loop(loop), handler(handler) {}
  std::shared_ptr<stream::socket> socket;
  MainLoop& loop;
  ControlServer::Handler handler;
  std::string input;
  std::deque<std::string> output;
  bool writing = false;
  bool closing = false;  // close once the output is written
  bool readDone = false;
  std::deque<std::string> waiting;  // requests behind the active one
  std::shared_ptr<ControlReply> active;

  void write(std::string line) {
    asio::post(socket->get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
      self->output.push_back(std::move(line));
      self->pump();
    });
  }
  void pump() {
    if (writing) return;
    if (output.empty()) {
      if (closing) {
        asio::error_code ec;
        socket->shutdown(stream::socket::shutdown_both, ec);
        socket->close(ec);
      }
      return;
    }
    writing = true;
    asio::async_write(*socket, asio::buffer(output.front()), [self = shared_from_this()](asio::error_code ec, size_t) {
      self->writing = false;
      self->output.pop_front();
      if (ec) {
        // Only a failed write says the client has gone; the work goes on.
        self->output.clear();
        self->waiting.clear();
        self->hangUp();
        return;
      }
      self->pump();
      self->maybeNext();
    });
  }
  void finalLine(const std::string& error) {
    Json line{{"done", true}, {"ok", false}, {"error", error}};
    output.push_back(line.dump() + "\n");
    pump();
  }
  void read() {
    asio::async_read_until(*socket, asio::dynamic_buffer(input, ControlServer::maxLine), '\n',
                           [self = shared_from_this()](asio::error_code ec, size_t n) { self->onRead(ec, n); });
  }
  void onRead(asio::error_code ec, size_t n) {
    if (ec) {
      if (ec == asio::error::not_found) {
        // A line longer than any request: say so, and stop listening to it.
        waiting.clear();
        closing = true;
        finalLine(N_("请求太长"));
        return;
      }
      // The end of the client's requests (it may still read the answers):
      // what it asked for is finished and answered; the connection closes after.
      readDone = true;
      maybeNext();
      return;
    }
    std::string line = input.substr(0, n - 1);
    input.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) waiting.push_back(std::move(line));
    maybeNext();
    read();
  }
  // Starts the next waiting request once the active one has finished.
  void maybeNext() {
    if (active && !active->finished()) return;
    if (waiting.empty()) {
      if (readDone && !closing) {
        closing = true;
        pump();
      }
      return;
    }
    std::string line = std::move(waiting.front());
    waiting.pop_front();
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      finalLine(N_("请求看不懂：要一行 JSON，带 \"cmd\""));
      return maybeNext();
    }
    // The reply keeps the connection alive until its final line is out,
    // even when the client has stopped sending (half-closed).
    auto self = shared_from_this();
    active = std::make_shared<ControlReply>([self](std::string text) { self->write(std::move(text)); });
    auto reply = active;
    loop.post([h = handler, request = std::move(request), reply] {
      try {
        h(request, reply);
      } catch (const std::exception& e) {
        reply->finish(false, e.what());
      }
    });
  }
  void hangUp() {
    if (!active || active->finished()) return;
    active->markGone();
    auto reply = active;
    loop.post([reply] {
      reply->runGone();
    });
  }
};

}  // namespace

ControlServer::ControlServer(MainLoop& loop, NetContext& net, fs::path path, Handler handler)
    : loop_(loop), net_(net), path_(std::move(path)), handler_(std::move(handler)), allowedUid_(::getuid()),
      acceptor_(net.strand()) {}

std::shared_ptr<ControlServer> ControlServer::create(MainLoop& loop, NetContext& net, const fs::path& path,
                                                     Handler handler) {
  std::shared_ptr<ControlServer> server(new ControlServer(loop, net, path, std::move(handler)));
  // A socket file left by a process that died; the instance lock says none runs.
  ::unlink(path.c_str());
  stream::endpoint ep(path.string());
  server->acceptor_.open(ep.protocol());
  server->acceptor_.bind(ep);
  ::chmod(path.c_str(), 0600);
  server->acceptor_.listen();
  asio::post(server->acceptor_.get_executor(), [server] { server->acceptNext(); });
  return server;
}

ControlServer::~ControlServer() {
  asio::error_code ec;
  acceptor_.close(ec);
}

void ControlServer::stop() {
  if (stopped_.exchange(true)) return;
  ::unlink(path_.c_str());
  // The acceptor belongs to its strand: close it there.
  std::weak_ptr<ControlServer> weak = weak_from_this();
  asio::post(acceptor_.get_executor(), [weak] {
    if (auto self = weak.lock()) {
      asio::error_code ec;
      self->acceptor_.close(ec);
    }
  });
}

void ControlServer::acceptNext() {
  if (stopped_) return;
  auto socket = std::make_shared<stream::socket>(net_.strand());
  std::weak_ptr<ControlServer> weak = weak_from_this();
  acceptor_.async_accept(*socket, [weak, socket](asio::error_code ec) {
    auto self = weak.lock();
    if (!self || self->stopped_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      self->serve(socket);
      return self->acceptNext();
    }
    // Out of descriptors, say: wait instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), std::chrono::milliseconds(250));
    timer->async_wait([weak, timer](asio::error_code) {
      if (auto s = weak.lock()) s->acceptNext();
    });
  });
}

void ControlServer::serve(std::shared_ptr<stream::socket> socket) {
  auto session = std::make_shared<Session>(socket, loop_, handler_);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != allowedUid_) {
    // Another user reached the socket: no service, one line to say why.
    asio::post(socket->get_executor(), [session] {
      session->closing = true;
      session->finalLine(N_("只有本用户可以控制这台电脑上的 Tessora"));
    });
    return;
  }
  asio::post(socket->get_executor(), [session] { session->read(); });
}

// ---- client ----

namespace {

int connectTo(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  if (s.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ControlClient::instanceRunning(const fs::path& socket) {
  int fd = connectTo(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<Json> ControlClient::call(const fs::path& socket, const Json& request,
                                        const std::function<void(const Json&)>& onLine,
                                        std::optional<std::chrono::milliseconds> limit) {
  int fd = connectTo(socket);
  if (fd < 0) return std::nullopt;
  std::string out = request.dump() + "\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += size_t(n);
  }
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  std::string buffer;
  char chunk[65536];
  for (;;) {
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int r = left.count() > 0 ? ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000))) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return Json{{"done", true}, {"ok", false}, {"error", N_("正在运行的 Tessora 没有及时回答")}, {"interrupted", true}};
      }
      if (r == 0) continue;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (!line.is_object()) continue;
      auto done = line.find("done");
      if (done != line.end() && done->is_boolean() && done->get<bool>()) {
        ::close(fd);
        if (!line.contains("ok") || !line["ok"].is_boolean()) line["ok"] = false;
        return line;
      }
      if (onLine) onLine(line);
    }
  }
  ::close(fd);
  // The instance went away before it finished: the outcome is not known.
  return Json{{"done", true}, {"ok", false}, {"error", N_("正在运行的 Tessora 没有回答就断开了")}, {"interrupted", true}};
}

}  // namespace tessora
