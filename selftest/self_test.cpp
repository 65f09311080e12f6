#include "selftest/self_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "booth/booth_hub.h"
#include "booth/http_client.h"
#include "booth/port_opener.h"
#include "booth/store_wifi.h"
#include "core/chunk_plan.h"
#include "core/control_message.h"
#include "core/core_self_check.h"
#include "core/discovery_packet.h"
#include "core/errors.h"
#include "core/names.h"
#include "discovery/discovery_service.h"
#include "engine/engine.h"
#include "net/connection.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "persist/credential_store.h"
#include "persist/history_store.h"
#include "persist/paths.h"
#include "persist/settings_store.h"
#include "platform/headless_platform.h"
#include "selftest/settings_backup.h"
#include "transfer/file_scanner.h"
#include "transfer/recv_session.h"
#include "transfer/transfer_center.h"
#include "web/http_gateway.h"
#include "web/phone_page.h"
#include "web/qr_code.h"

namespace tessora {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint16_t P = SelfTest::peerPort;
constexpr uint64_t MiB = 1024 * 1024;
constexpr size_t kBlock = 64 * 1024;
constexpr const char* kSenderId = "sender";
constexpr const char* kSenderName = "发送端";
constexpr const char* kDeviceName = "自检接收端";
constexpr const char* kPersistName = "持久化测试机";
constexpr uint16_t kRunPorts[] = {41999, P, 42131, 42141, 42171, 42181};

void heading(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

[[noreturn]] void fail(const std::string& text) { throw AppError(text); }

// The first `count` characters of a UTF-8 text, never half a character.
std::string firstCharacters(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return text.substr(0, i);
  }
  return text;
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

[[noreturn]] void systemFailure(const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

void writeAll(int fd, const uint8_t* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      systemFailure(path);
    }
    data += n;
    size -= size_t(n);
  }
}

void writeText(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) systemFailure(path);
  writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), path);
  ::close(fd);
}

// Test content: the byte at offset i is i mod 251, so a shifted or
// misplaced block never compares equal.
void writeTestContent(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) systemFailure(path);
  std::vector<uint8_t> block(kBlock);
  for (uint64_t offset = 0; offset < size; offset += kBlock) {
    size_t n = size_t(std::min<uint64_t>(kBlock, size - offset));
    for (size_t j = 0; j < n; ++j) block[j] = uint8_t((offset + j) % 251);
    writeAll(fd, block.data(), n, path);
  }
  ::close(fd);
}

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Equal sizes, and equal bytes over the first `count` (all of them by default).
void compareFiles(const fs::path& sent, const fs::path& received, const std::string& name,
                  uint64_t count = UINT64_MAX) {
  std::error_code e1, e2;
  auto a = fs::file_size(sent, e1);
  auto b = fs::file_size(received, e2);
  if (e1 || e2 || a != b) fail(name + " 大小不一致");
  std::ifstream x(sent, std::ios::binary), y(received, std::ios::binary);
  if (!x || !y) fail(name + " 内容不一致");
  std::vector<char> bx(kBlock), by(kBlock);
  uint64_t left = std::min<uint64_t>(count, a);
  while (left > 0) {
    auto n = std::streamsize(std::min<uint64_t>(kBlock, left));
    x.read(bx.data(), n);
    y.read(by.data(), n);
    if (x.gcount() != n || y.gcount() != n || std::memcmp(bx.data(), by.data(), size_t(n)) != 0)
      fail(name + " 内容不一致");
    left -= uint64_t(n);
  }
}

// One datagram to this computer, as another computer's announcement would come.
void sendDatagram(const Bytes& data, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int e = errno;
  ::close(fd);
  if (n != ssize_t(data.size())) throw std::system_error(e, std::generic_category(), "sendto");
}

// A plain HTTP/1.1 request to the web channel, read until the server closes:
// connected within 5 s, the answer taken for at most 8 s.
std::string httpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("网页通道没有响应");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto closeAndFail = [fd](const char* text) {
    ::close(fd);
    fail(text);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) closeAndFail("网页通道没有响应");
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
      closeAndFail("网页通道没有响应");
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto deadline = Steady::now() + 8s;
  auto remaining = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return int(std::max<int64_t>(ms, 0));
  };
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining()) == 1) continue;
    }
    closeAndFail("网页通道没有响应");
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, size_t(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    pollfd p{fd, POLLIN, 0};
    if (remaining() == 0 || ::poll(&p, 1, remaining()) != 1) break;
  }
  ::close(fd);
  return answer;
}

// One exchange of the peer protocol as another computer makes it: connect,
// client handshake, hello, and the first frame of the answer.
asio::awaitable<WireFrame> helloExchange(uint16_t port, Hello hello, std::chrono::milliseconds connectWithin,
                                         double readWithin) {
  TcpParams params = NetFactory::tcp();
  params.connectTimeout = connectWithin;
  std::string host = "127.0.0.1";
  auto socket = co_await NetFactory::connect(host, port, params);
  auto session = co_await SecurePipe::handshake(socket, false);
  WireIO io(std::move(socket), std::move(session));
  auto message = ControlMessage::hello(std::move(hello));
  co_await io.sendJSON(message);
  auto frame = co_await io.receiveFrame(readWithin);
  io.cancel();
  co_return frame;
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> promise) {
  try {
    auto value = co_await std::move(work);
    promise->set_value(std::move(value));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// The offer a sender makes of one file.
FileOffer offerOf(const fs::path& file) {
  auto scanned = FileScanner::collect({file});
  return {0, scanned.at(0).relative, scanned.at(0).size, scanned.at(0).modified};
}

bool sameFault(const std::string& name) {
  const char* chosen = std::getenv(SelfTest::faultVariable);
  return chosen && name == chosen;
}

void checkFault(const std::string& name) {
  if (sameFault(name)) fail("按要求在「" + name + "」处失败");
}

using SettingsValues = std::map<std::string, SettingsBackup::Json>;

// What setAutoAccept writes: the flag, and the receive mode that goes with it.
SettingsValues autoAcceptWrites(bool on) {
  return {{"autoAccept", on}, {"receiveMode", rawValue(on ? ReceiveMode::autoAccept : ReceiveMode::ask)}};
}

// One self-check at a time per user: runs share the peer port and the
// private settings domain.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits while another run holds the lock; false when it still does after
  // the bound. Without a lock file to be had the run goes on unguarded.
  bool acquire(const fs::path& folder, std::ostream& out) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fd_ = ::open((folder / SelfTest::lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || tryLock()) return true;
    if (errno != EWOULDBLOCK) return true;
    out << "等另一个自检结束…" << '\n' << std::flush;
    auto deadline = Steady::now() + std::chrono::seconds(waitSeconds());
    while (Steady::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      if (tryLock()) return true;
      if (errno != EWOULDBLOCK) return true;
    }
    return false;
  }

 private:
  bool tryLock() {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  static int waitSeconds() {
    if (const char* text = std::getenv(SelfTest::lockWaitVariable)) {
      char* end = nullptr;
      long v = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && v >= 0 && v <= 3600) return int(v);
    }
    return SelfTest::lockWaitSeconds;
  }

  int fd_ = -1;
};

// Everything one run builds: its folders and the engine under test, with
// shorthands for its services.
struct Env {
  fs::path root, recv, send;
  std::shared_ptr<SettingsDomain> domain;
  std::shared_ptr<Engine> engine;
  SettingsStore* settings = nullptr;
  TransferCenter* transfers = nullptr;
  DiscoveryService* discovery = nullptr;
  HTTPGateway* http = nullptr;
  BoothHub* hub = nullptr;
};

// An engine of the run's own: its settings domain, files and autostart
// folder, no looking around the network, no router.
EngineConfig runConfig(std::shared_ptr<SettingsDomain> domain, const fs::path& folder) {
  EngineConfig config;
  config.domain = std::move(domain);
  config.launch = std::make_unique<LaunchAtLogin>(folder / "autostart");
  config.historyFile = folder / "history.json";
  config.knownDevicesFile = folder / "known-devices.json";
  config.transfer.queueFile = folder / "send-queue.json";
  config.transfer.deliveredFile = folder / "received-sessions.json";
  config.transfer.reservationsFolder = folder / "reservations";
  config.discovery.lookAround = false;
  config.gateway.tempFolder = folder / "tmp";
  config.hub.tempFolder = folder / "tmp";
  config.booth.mayProbeRouter = false;
  return config;
}

// One run: the main thread turns the main loop, which owns every service;
// the scenarios run one after another on a driver thread and touch the
// services only through onMain, so they may block while the loop goes on.
class Run {
 public:
  Run(std::ostream& out, fs::path root, SettingsBackup& backup)
      : out_(out), net_(std::make_unique<NetContext>(2)), backup_(backup) {
    env_.root = std::move(root);
    env_.recv = env_.root / "recv";
    env_.send = env_.root / "send";
  }

  // Main thread. The first error's text, or nothing when every check held.
  std::string execute();

 private:
  struct Scenario {
    const char* heading;  // nullptr: the scenario prints none
    const char* name;
    void (Run::*body)();
  };

  // ---- plumbing ----
  template <class F>
  std::invoke_result_t<F> onMain(F fn) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    loop_.post([task] { (*task)(); });
    return result.get();
  }
  template <class T>
  std::future<T> spawnOnNet(asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(net_->strand(), deliver(std::move(work), promise), asio::detached);
    return future;
  }
  // Checks `ready` on the main loop every 50 ms until it holds; past the
  // deadline fails with `timeoutText` (default "等待超时（N 秒）"). An
  // exception from `ready` ends the wait at once.
  void waitUntil(int seconds, std::function<bool()> ready, std::function<std::string()> timeoutText = {});
  void pause(std::chrono::milliseconds delay);
  void waitForFiles(int seconds, const std::vector<std::string>& names);
  // Main loop only.
  std::string rowsText() const;
  PeerDevice peer() const;
  const TransferItem* sendRow(const std::string& title) const;
  void sendFiles(const std::vector<fs::path>& urls, std::optional<PeerDevice> to = std::nullopt);
  void print(const std::string& text) { heading(out_, text); }
  // Main loop only. Every settings write of the run goes through here: on
  // the user's own domain (the fallback) the values about to be written are
  // recorded in the backup first, so that only they are ever undone.
  void writeSettings(const SettingsValues& values, const std::function<void()>& write);
  void setAutoAccept(bool on) {
    writeSettings(autoAcceptWrites(on), [this, on] { env_.settings->setAutoAccept(on); });
  }

  // ---- stages ----
  void drive();
  void buttonsAndDialogs();
  void buildEnvironment();
  void tearDown();

  // ---- scenarios ----
  void refreshAndCopy();
  void discoveryRoles();
  void receiveFolder();
  void emptyFile();
  void smallAndBig();
  void folder();
  void refuse();
  void wrongPin();
  void text();
  void cancelSend();
  void resume();
  void offlineQueue();
  void webChannel();
  void settingsKept();
  void historyKept();
  void meetCodeAndModes();
  void storeCode();

  static const std::vector<Scenario>& scenarios();

  std::ostream& out_;
  asio::io_context io_;
  AsioMainLoop loop_{io_};
  std::unique_ptr<NetContext> net_;
  HeadlessPlatform platform_;
  Env env_;
  SettingsBackup& backup_;
  bool userDomain_ = false;  // the fallback: the settings are the user's own
  std::set<std::string> announced_, touched_;
};

const std::vector<Run::Scenario>& Run::scenarios() {
  static const std::vector<Scenario> list = {
      {"刷新 / 手动添加 IP / 复制网址", "刷新 / 手动添加 IP / 复制网址", &Run::refreshAndCopy},
      {"局域网发现（UDP + 加密握手）", "局域网发现（UDP + 加密握手）", &Run::discoveryRoles},
      {"打开接收箱目录", "打开接收箱目录", &Run::receiveFolder},
      {nullptr, "空文件", &Run::emptyFile},
      {"小文件 + 大文件", "小文件 + 大文件", &Run::smallAndBig},
      {nullptr, "文件夹", &Run::folder},
      {"拒绝接收", "拒绝接收", &Run::refuse},
      {"口令拦截", "口令拦截", &Run::wrongPin},
      {"发送文字", "发送文字", &Run::text},
      {"取消传输", "取消传输", &Run::cancelSend},
      {"断点续传", "断点续传", &Run::resume},
      {"离线排队", "离线排队", &Run::offlineQueue},
      {"手机网页通道", "手机网页通道", &Run::webChannel},
      {"设置保存", "设置保存", &Run::settingsKept},
      {"接收记录", "接收记录", &Run::historyKept},
      {"见面码与发现范围", "见面码与发现范围", &Run::meetCodeAndModes},
      {nullptr, "门店码", &Run::storeCode},
  };
  return list;
}

std::string Run::execute() {
  std::string error, loopError;
  std::atomic<bool> finished{false};
  auto keep = asio::make_work_guard(io_);
  std::thread driver([&] {
    try {
      drive();
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "未知错误";
    } catch (...) {
      error = "未知错误";
    }
    // Also after a failure: the services stop before the process ends.
    try {
      onMain([this] { tearDown(); });
    } catch (...) {
    }
    finished = true;
    asio::post(io_, [this] { io_.stop(); });
  });
  for (;;) {
    try {
      io_.run();
    } catch (const std::exception& e) {
      // A main-loop handler failed: the run fails with it, but the loop
      // keeps turning so the scenarios can end and tear down.
      if (loopError.empty()) loopError = e.what();
      continue;
    }
    if (finished) break;
    if (loopError.empty()) loopError = "未进入运行循环";
    io_.restart();
  }
  driver.join();

  // Connections end before the objects they report to go away.
  net_->stop();
  env_.settings = nullptr;
  env_.transfers = nullptr;
  env_.discovery = nullptr;
  env_.http = nullptr;
  env_.hub = nullptr;
  env_.engine.reset();
  net_.reset();
  env_.domain.reset();
  std::error_code ec;
  fs::remove_all(env_.root, ec);
  return error.empty() ? loopError : error;
}

void Run::drive() {
  std::error_code ec;
  fs::create_directories(env_.recv, ec);
  if (!ec) fs::create_directories(env_.send, ec);
  if (!ec) fs::create_directories(env_.root / "tmp", ec);
  if (ec) fail(ec.message());

  print("→ 按钮与弹窗状态");
  buttonsAndDialogs();
  checkFault("按钮与弹窗状态");

  buildEnvironment();
  for (auto& s : scenarios()) {
    if (s.heading) print(std::string("→ ") + s.heading);
    (this->*s.body)();
    checkFault(s.name);
  }
}

void Run::waitUntil(int seconds, std::function<bool()> ready, std::function<std::string()> timeoutText) {
  struct Poll : std::enable_shared_from_this<Poll> {
    MainLoop* loop;
    std::function<bool()> ready;
    std::function<std::string()> timeoutText;
    Steady::time_point deadline;
    std::promise<void> done;
    void step() {
      try {
        if (ready()) return done.set_value();
        if (Steady::now() >= deadline) fail(timeoutText());
      } catch (...) {
        return done.set_exception(std::current_exception());
      }
      loop->postAfter(50ms, [self = shared_from_this()] { self->step(); });
    }
  };
  auto poll = std::make_shared<Poll>();
  poll->loop = &loop_;
  poll->ready = std::move(ready);
  poll->timeoutText = timeoutText ? std::move(timeoutText)
                                  : [seconds] { return "等待超时（" + std::to_string(seconds) + " 秒）"; };
  poll->deadline = Steady::now() + std::chrono::seconds(seconds);
  auto result = poll->done.get_future();
  loop_.post([poll] { poll->step(); });
  result.get();
}

void Run::pause(std::chrono::milliseconds delay) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  loop_.postAfter(delay, [done] { done->set_value(); });
  result.get();
}

std::string Run::rowsText() const {
  const auto& rows = env_.transfers->items();
  if (rows.empty()) return "无";
  std::string out;
  for (auto& r : rows) {
    if (!out.empty()) out += "；";
    out += r.direction == TransferItem::Direction::receive ? "收" : "发";
    out += " " + r.title + " " + stateText(r.state) + " " + r.detail;
  }
  return out;
}

void Run::waitForFiles(int seconds, const std::vector<std::string>& names) {
  auto missing = [this, names]() -> std::optional<std::string> {
    std::error_code ec;
    for (auto& n : names)
      if (!fs::exists(env_.recv / fs::u8path(n), ec)) return n;
    return std::nullopt;
  };
  waitUntil(
      seconds,
      [this, names, missing] {
        if (!missing()) return true;
        for (auto& n : names)
          for (auto& r : env_.transfers->items())
            if (r.state == TransferState::failed && r.title.find(n) != std::string::npos)
              fail("「" + n + "」失败：" + r.detail);
        return false;
      },
      [this, missing] { return "没有收到 " + missing().value_or("") + "。当前任务：" + rowsText(); });
}

PeerDevice Run::peer() const {
  PeerDevice p;
  p.id = "loop";
  p.name = env_.settings->deviceName();
  p.host = "127.0.0.1";
  p.port = env_.settings->port();
  p.httpPort = uint16_t(p.port - 1);
  p.os = "macOS";
  p.via = "自检";
  // Seen now at every use: a long run never lets it look offline by accident.
  p.lastSeen = Clock::now();
  p.online = true;
  return p;
}

const TransferItem* Run::sendRow(const std::string& title) const {
  for (auto& r : env_.transfers->items())
    if (r.direction == TransferItem::Direction::send && r.title == title) return &r;
  return nullptr;
}

void Run::sendFiles(const std::vector<fs::path>& urls, std::optional<PeerDevice> to) {
  onMain([this, urls, to] {
    env_.transfers->send(to ? *to : peer(), urls);
  });
}

void Run::writeSettings(const SettingsValues& values, const std::function<void()>& write) {
  if (!userDomain_) return write();
  SettingsBackup::takeInFile(*env_.domain);
  backup_.willWrite(values);
  for (auto& [key, value] : values) announced_.insert(key);
  touched_.clear();
  try {
    write();
  } catch (...) {
    announced_.clear();
    throw;
  }
  announced_.clear();
  for (auto& key : touched_)
    if (!backup_.wrote(key, env_.domain->raw(key))) fail("自检写下的设置没有记进备份：" + key);
}

// ---- the button and dialog scenario: a fresh application state, no network ----

void Run::buttonsAndDialogs() {
  auto folder = env_.root / "ui";
  onMain([this, folder] {
    // Its settings, history, queue and scratch files are the run's own.
    auto domain = SettingsDomain::open(std::string(SettingsDomain::selfTestName) + "-ui", folder);
    domain->clear();
    domain->setString("receiveFolder", (folder / "recv").string());
    auto config = runConfig(domain, folder);
    config.discovery.listen = false;
    auto app = AppState::create(loop_, *net_, platform_.platform(), std::move(config));
    // The phone claims it would broadcast stay inside this process.
    app->discovery().sendHook = [](const std::string&, const Bytes&) {};
    app->followEngine();
    auto& a = *app;

    struct Button {
      AppDialog dialog;
      const char* label;
    };
    for (auto b : {Button{AppDialog::settings, "设置"}, Button{AppDialog::manual, "IP"},
                   Button{AppDialog::phone, "手机"}, Button{AppDialog::store, "门店码"},
                   Button{AppDialog::help, "帮助"}, Button{AppDialog::textComposer, "发文字"}}) {
      a.openDialog(b.dialog);
      if (a.dialog() != b.dialog) fail(std::string("「") + b.label + "」按钮没有打开窗口");
      a.setDialog(std::nullopt);
      if (a.dialog()) fail(std::string("「") + b.label + "」窗口关不掉");
    }

    a.commands().post(AppCommands::openSettings);
    if (a.dialog() != AppDialog::settings) fail("菜单「设置」打不开");

    a.setDialog(AppDialog::help);
    a.setPage(MainPage::help);
    if (a.page() != MainPage::help) fail("帮助页打不开");

    auto hasHost = [&a](const std::string& host) {
      for (auto& p : a.discovery().peers())
        if (p.host == host) return true;
      return false;
    };
    auto before = a.discovery().peers().size();
    a.setManualHost("");
    a.addManual();
    if (a.discovery().peers().size() != before) fail("空 IP 不该被添加");
    a.setManualHost("10.0.0.9");
    a.setManualPort("41789");
    a.setDialog(AppDialog::manual);
    a.setPage(MainPage::addIP);
    a.addManual();
    if (!hasHost("10.0.0.9")) fail("手动添加 IP 失败");
    if (a.dialog()) fail("添加 IP 后窗口没关掉");

    auto producesQr = [](const std::string& text, bool asText) {
      try {
        return (asText ? makeTextQr(text) : makeQr(text)).size > 0;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!producesQr("http://127.0.0.1:41788", false)) fail("二维码生成失败");

    auto wifi = StoreWifi::payload("店;网", "pass:word");
    if (!wifi || wifi->rfind("WIFI:S:", 0) != 0 || wifi->find("店\\;网") == std::string::npos ||
        wifi->find("pass\\:word") == std::string::npos)
      fail("连网码内容不对");
    if (!producesQr(*wifi, true)) fail("连网码生成失败");
    if (StoreWifi::payload("  ", "pass:word")) fail("空名称不该出连网码");

    // A favourite is listed while away, offline, and online once heard.
    a.settings().setFavorites({FavoritePeer{"fav-1", "收藏的电脑", "10.0.0.7", 41789}});
    a.discovery().list().mergeFavorites();
    auto favourite = [&a]() -> std::optional<PeerDevice> {
      for (auto& p : a.discovery().peers())
        if (p.id == "fav-1") return p;
      return std::nullopt;
    };
    auto away = favourite();
    if (!away || away->online || away->isOnline(Clock::now())) fail("没出现的收藏不该显示在线");
    PeerDevice heard = *away;
    heard.lastSeen = Clock::now();
    heard.via = "UDP 广播";
    a.discovery().list().upsert(heard);
    auto back = favourite();
    if (!back || !back->online) fail("刚出现的收藏该显示在线");

    auto phoneListed = [&a] {
      for (auto& p : a.discovery().peers())
        if (p.id == PeerDevice::phoneWebId) return true;
      return false;
    };
    auto phoneSelected = [&a] {
      return a.selectedPeer() && a.selectedPeer()->id == PeerDevice::phoneWebId;
    };
    const std::string phone = "192.168.1.9";
    a.touchPhone(phone);
    if (phoneListed()) fail("轮询发件箱不该冒出手机网页");
    a.openDialog(AppDialog::phone);
    if (a.page() != MainPage::phone) fail("手机来传页打不开");
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::chat) fail("手机扫码后没有打开聊天窗口");
    if (!phoneSelected()) fail("没有选中手机网页");
    a.dropPhone(phone);
    if (phoneListed()) fail("扫了别的电脑后这台还占着手机");
    if (phoneSelected()) fail("扫了别的电脑后聊天窗口没关掉");
    a.openDialog(AppDialog::phone);
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::chat) fail("再次扫码没有打开聊天窗口");
    a.setDialog(AppDialog::settings);
    a.setPage(MainPage::settings);
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::settings) fail("设置页不该被手机连通抢走");
    a.closeDialog();
  });
}

// ---- the environment ----

void Run::buildEnvironment() {
  onMain([this] {
    try {
      if (std::getenv(SelfTest::userDomainVariable)) fail("按要求不用自检自己的设置");
      env_.domain = SettingsDomain::open(SettingsDomain::selfTestName);
      env_.domain->clear();
    } catch (const std::exception&) {
      // The user's own domain is never emptied: the keys the run writes are
      // put back, its other entries (favourites, this computer's id) stay.
      env_.domain = SettingsDomain::open(SettingsDomain::standardName);
      userDomain_ = true;
    }
    // Set before the store opens it, so that no default folder of the user's is made.
    writeSettings({{"receiveFolder", env_.recv.string()}},
                  [this] {
                    touched_.insert("receiveFolder");
                    env_.domain->setString("receiveFolder", env_.recv.string());
                  });
    // The run's PIN never goes into the user's secrets. Held empty from the
    // start, so that the store does not move a plain secret of an older
    // version out of the user's domain into this one.
    std::unique_ptr<CredentialStore> secrets;
    if (userDomain_) {
      secrets = CredentialStore::fileStore(SettingsDomain::selfTestName, env_.root);
      if (!secrets->set("pin", "") || !secrets->set("storeWifiPassword", "")) fail("自检的口令存不下");
    }
    auto config = runConfig(env_.domain, env_.root);
    config.credentials = std::move(secrets);
    // The run plays a second computer that sends to this one.
    config.sender = DeviceIdentity{kSenderId, kSenderName};
    env_.engine = Engine::create(loop_, *net_, &platform_.platform().notifier, std::move(config));
    auto& e = *env_.engine;
    env_.settings = &e.settings();
    env_.transfers = &e.transfers();
    env_.discovery = &e.discovery();
    env_.http = &e.gateway();
    env_.hub = &e.hub();
    auto& s = *env_.settings;
    if (userDomain_) {
      // A write nobody recorded beforehand stops the run before it happens.
      s.willChange.connect([this](const std::string& key) {
        if (key == "pin" || key == "storeWifiPassword") return;
        if (!announced_.count(key)) fail("自检要改没记进备份的设置：" + key);
        touched_.insert(key);
      });
    }
    // Also what a cleared domain holds anyway: the user's own settings must
    // not hide strangers or change what the scenarios expect.
    auto writes = autoAcceptWrites(true);
    writes.insert({{"port", P}, {"receiveFolder", env_.recv.string()}, {"maxConnections", 4},
                   {"deviceName", kDeviceName}, {"discoverMode", rawValue(DiscoverMode::everyone)},
                   {"autoCopyText", true}, {"storeRelayURL", ""}, {"storePublicURL", ""}});
    writeSettings(writes, [this, &s] {
      s.setAutoAccept(true);
      s.setPin("");
      s.setPort(P);
      s.setReceiveFolder(env_.recv);
      s.setMaxConnections(4);
      s.setDeviceName(kDeviceName);
      s.setDiscoverMode(DiscoverMode::everyone);
      s.setAutoCopyText(true);
      s.setStoreRelayURL("");
      s.setStorePublicURL("");
    });

    // Listening without the application's queue and phone handling: the
    // scenarios drive those themselves.
    env_.discovery->start();
    env_.http->start();
  });

  auto listening = std::make_shared<std::promise<bool>>();
  auto answer = listening->get_future();
  onMain([this, listening] {
    env_.discovery->waitUntilListening(4000ms, [listening](bool ok) { listening->set_value(ok); });
  });
  if (!answer.get()) fail("没有成功监听端口 " + std::to_string(P));
  waitUntil(4, [this] { return env_.http->isListening(); }, [] { return std::string("网页通道没有启动"); });
}

void Run::tearDown() {
  if (env_.engine) env_.engine->stop();
}

// ---- scenarios ----

void Run::refreshAndCopy() {
  onMain([this] {
    auto& list = env_.discovery->list();
    // This run's own port on loopback, for this run only: the check asks
    // nobody else, and the user's list of typed addresses stays as it was.
    list.addManual("127.0.0.55", P, false);
    // The device list's part of a refresh: expiry and favourites.
    list.prune();
    list.mergeFavorites();
    auto& ips = env_.discovery->localIPs();
    std::string url = "http://" + (ips.empty() ? std::string("127.0.0.1") : ips.front()) + ":" + std::to_string(P - 1);
    auto& clipboard = platform_.platform().clipboard;
    clipboard.clear();
    clipboard.setText(url);
    bool kept = false;
    for (auto& p : env_.discovery->peers()) kept = kept || p.host == "127.0.0.55";
    if (!kept) fail("刷新后手动设备丢失");
    if (clipboard.text() != url) fail("复制网址失败");
  });
}

void Run::discoveryRoles() {
  std::string udpId = "win-udp-" + makeUUID();
  std::string tcpId = "win-tcp-" + makeUUID();
  auto packet = DiscoveryPacket(1, udpId, "Windows测试机", 41789, 41788, "Windows").encode();
  if (!packet) fail("发现包生成失败");
  sendDatagram(*packet, uint16_t(P + 1));

  Hello hello{tcpId, "Windows握手机", 0, 0, "Windows", "1.0.0", std::nullopt};
  auto handshake = spawnOnNet(helloExchange(P, hello, 2000ms, 2));
  try {
    waitUntil(3, [this, udpId, tcpId] {
      bool udp = false, tcp = false;
      for (auto& p : env_.discovery->peers()) {
        udp = udp || p.id == udpId;
        tcp = tcp || p.id == tcpId;
      }
      return udp && tcp;
    });
  } catch (...) {
    // The handshake's own failure says more than the wait's.
    if (handshake.wait_for(0s) == std::future_status::ready) handshake.get();
    throw;
  }
  handshake.get();
}

void Run::receiveFolder() {
  std::error_code ec;
  if (!fs::is_directory(env_.recv, ec)) fail("接收文件夹不存在");
}

void Run::emptyFile() {
  auto file = env_.send / fs::u8path("空文件.txt");
  writeText(file, "");
  onMain([this] { setAutoAccept(true); });
  sendFiles({file});
  waitForFiles(12, {"空文件.txt"});
  std::error_code ec;
  auto size = fs::file_size(env_.recv / fs::u8path("空文件.txt"), ec);
  if (ec || size != 0) fail("空文件收到后不是 0 字节");
}

void Run::smallAndBig() {
  const std::string note = "Tessora自检：你好";
  auto small = env_.send / fs::u8path("短信.txt");
  auto big = env_.send / fs::u8path("大文件.bin");
  writeText(small, note);
  writeTestContent(big, 12 * MiB);
  sendFiles({small, big});
  waitForFiles(25, {"大文件.bin"});
  if (readText(env_.recv / fs::u8path("短信.txt")) != note) fail("小文件内容不一致");
  // Compared whole: a damaged last chunk must not pass.
  compareFiles(big, env_.recv / fs::u8path("大文件.bin"), "大文件.bin");
}

void Run::folder() {
  auto album = env_.send / fs::u8path("相册");
  fs::create_directories(album);
  writeText(album / fs::u8path("一.jpg"), "a");
  writeText(album / fs::u8path("二.jpg"), "bb");
  sendFiles({album});
  waitForFiles(15, {"相册/一.jpg", "相册/二.jpg"});
  compareFiles(album / fs::u8path("一.jpg"), env_.recv / fs::u8path("相册/一.jpg"), "一.jpg");
  compareFiles(album / fs::u8path("二.jpg"), env_.recv / fs::u8path("相册/二.jpg"), "二.jpg");
}

void Run::refuse() {
  const std::string name = "拒绝我.txt";
  auto file = env_.send / fs::u8path(name);
  writeText(file, "no");
  onMain([this] { setAutoAccept(false); });
  try {
    sendFiles({file});
    waitUntil(8, [this, name] {
      auto& offer = env_.transfers->incoming();
      if (!offer) return false;
      for (auto& f : offer->files)
        if (f.relativePath == name) return true;
      return false;
    });
    onMain([this] {
      if (auto offer = env_.transfers->incoming()) env_.transfers->rejectIncoming(offer->id);
    });
    waitUntil(8, [this, name] {
      auto* row = sendRow(name);
      return row && row->state == TransferState::failed;
    });
  } catch (...) {
    onMain([this] { setAutoAccept(true); });
    throw;
  }
  onMain([this] { setAutoAccept(true); });
  // Refused, so never saved.
  std::error_code ec;
  if (fs::exists(env_.recv / fs::u8path(name), ec)) fail("拒绝的文件不该收下");
}

void Run::wrongPin() {
  onMain([this] { env_.settings->setPin("4826"); });
  pause(50ms);
  Hello hello{"x", "闯关", 1, 1, "macOS", "1.0.0", std::string("1357")};
  WireFrame frame;
  try {
    frame = spawnOnNet(helloExchange(P, hello, 12000ms, 8)).get();
  } catch (...) {
    onMain([this] { env_.settings->setPin(""); });
    throw;
  }
  onMain([this] { env_.settings->setPin(""); });
  bool refused = false;
  try {
    refused = frame.kind == FrameKind::json &&
              ControlMessage::decodeJSON(frame.payload).type() == ControlMessage::Type::reject;
  } catch (const std::exception&) {
  }
  if (!refused) fail("错误口令没有被拦住");
}

void Run::text() {
  const std::string body = "你好，这是一段测试文字";
  onMain([this, body] {
    auto& t = *env_.transfers;
    setAutoAccept(true);
    env_.settings->setPin("");
    t.resetDialogs();
    t.sendText(peer(), body);
  });
  waitUntil(8, [this, body] {
    auto& t = env_.transfers->incomingText();
    return t && t->body == body;
  });
  bool copied = onMain([this, body] {
    // What the copy button of the text dialog does.
    auto& clipboard = platform_.platform().clipboard;
    clipboard.clear();
    clipboard.setText(env_.transfers->incomingText()->body);
    bool same = clipboard.text() == body;
    env_.transfers->clearIncomingText();
    return same;
  });
  if (!copied) fail("复制收到的文字失败");
}

void Run::cancelSend() {
  const std::string name = "取消.bin";
  auto file = env_.send / fs::u8path(name);
  onMain([this] {
    setAutoAccept(true);
    env_.transfers->resetDialogs();
  });
  writeTestContent(file, 16 * MiB);
  // Cancelled the moment the row shows up: a quick loopback transfer could
  // otherwise finish between two looks.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto slot = onMain([this, name, cancelled] {
    std::weak_ptr<TransferCenter> engine = env_.transfers->shared_from_this();
    return env_.transfers->itemChanged.connect([this, engine, name, cancelled](const TransferItem& row) {
      if (*cancelled || row.direction != TransferItem::Direction::send || row.title != name) return;
      if (row.state != TransferState::waiting && row.state != TransferState::transferring) return;
      *cancelled = true;
      loop_.post([engine, id = row.id] {
        if (auto t = engine.lock()) t->cancel(id);
      });
    });
  });
  auto disconnect = [this, slot] { onMain([this, slot] { env_.transfers->itemChanged.disconnect(slot); }); };
  try {
    sendFiles({file});
    waitUntil(10, [cancelled] { return cancelled->load(); }, [] { return std::string("取消任务没出现"); });
    waitUntil(8, [this, name] {
      for (auto& r : env_.transfers->items())
        if (r.title.find(name) != std::string::npos && std::string(stateText(r.state)) == "已取消") return true;
      return false;
    });
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
}

void Run::resume() {
  const std::string name = "续传.bin";
  const uint64_t size = 8 * MiB;
  onMain([this] { env_.transfers->resetDialogs(); });
  auto source = env_.send / fs::u8path(name);
  writeTestContent(source, size);
  // The receive side as an earlier attempt left it: chunks 0 and 1 on disk.
  try {
    auto plan = ChunkPlan::plan(size);
    auto part = env_.recv / fs::u8path(name + RecvSession::partSuffix);
    auto bits = env_.recv / fs::u8path(name + RecvSession::bitsSuffix);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, off_t(size)) == 0;
    ChunkBitmap held(plan.chunkCount());
    for (int64_t i : {0, 1}) {
      auto range = plan.byteRange(i);
      std::vector<uint8_t> chunk(range.length());
      ok = ok && ::pread(in, chunk.data(), chunk.size(), off_t(range.lower)) == ssize_t(chunk.size()) &&
           ::pwrite(out, chunk.data(), chunk.size(), off_t(range.lower)) == ssize_t(chunk.size());
      held.insert(i);
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok) fail("写文件失败");
    writeText(bits, std::string_view(reinterpret_cast<const char*>(held.bytes().data()), held.bytes().size()));
    // The part file is this sender's (its key), of this very file: only then is it resumed.
    auto key = onMain([this] { return env_.engine->identity().deviceKey().publicKey(); });
    markPartOrigin(part, PeerTrust::principalOf(key), offerOf(source));
  } catch (const std::exception&) {
    fail("写文件失败");
  }
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto slot = onMain([this, name, resumed] {
    return env_.transfers->itemChanged.connect([name, resumed](const TransferItem& row) {
      if (row.direction == TransferItem::Direction::receive && row.title == name && row.detail == "接着上次继续收")
        *resumed = true;
    });
  });
  auto disconnect = [this, slot] { onMain([this, slot] { env_.transfers->itemChanged.disconnect(slot); }); };
  try {
    sendFiles({source});
    waitForFiles(20, {name});
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
  compareFiles(source, env_.recv / fs::u8path(name), name);
  // Received whole from the start would pass the comparison too.
  if (!*resumed) fail(name + " 没有接着上次继续收");
}

void Run::offlineQueue() {
  auto away = onMain([this] {
    auto p = peer();
    p.lastSeen = Clock::time_point{};
    p.online = false;
    p.favorite = true;
    return p;
  });
  auto waitParked = [this](const std::string& name) {
    std::string id;
    waitUntil(8, [this, name, &id] {
      auto* row = sendRow(name);
      if (!row || row->state != TransferState::waitingPeer) return false;
      id = row->id;
      return true;
    });
    return id;
  };

  const std::string dropped = "取消排队.txt", queued = "排队.txt";
  const std::string queuedText = "排队等对方上线后发出";
  writeText(env_.send / fs::u8path(dropped), "不该发出去");
  sendFiles({env_.send / fs::u8path(dropped)}, away);
  auto droppedId = waitParked(dropped);
  onMain([this, droppedId] { env_.transfers->cancel(droppedId); });

  writeText(env_.send / fs::u8path(queued), queuedText);
  sendFiles({env_.send / fs::u8path(queued)}, away);
  waitParked(queued);

  onMain([this] {
    auto back = peer();
    back.favorite = true;
    env_.transfers->flush(back);
  });
  waitForFiles(12, {queued});
  std::error_code ec;
  if (fs::exists(env_.recv / fs::u8path(dropped), ec)) fail("已取消的排队不该发出去");
  if (readText(env_.recv / fs::u8path(queued)) != queuedText) fail("排队发出的内容不对");
}

void Run::webChannel() {
  auto answer = httpGet(uint16_t(P - 1), "/api/info");
  if (answer.empty()) fail("网页通道没有结果");
  auto statusLine = answer.substr(0, answer.find("\r\n"));
  if (statusLine.find(" 200") == std::string::npos) fail("网页信息接口失败：" + firstCharacters(answer, 80));
  if (answer.find(kDeviceName) == std::string::npos) fail("网页信息没有电脑名：" + firstCharacters(answer, 120));

  print("  网页页面");
  auto page = phonePage();
  struct Need {
    const char* text;
    const char* failure;
  };
  for (auto n : {Need{"选择文件", "手机网页页面不完整"}, Need{"选择文件夹", "手机网页没有选文件夹"},
                 Need{"new Blob", "网页上传没有按实际字节发送"}, Need{"保存到手机", "手机网页不能接收电脑文件"},
                 Need{"另一部手机", "手机网页不能两部手机互传"}, Need{"/file/", "手机网页没有图片直链"},
                 Need{"保存到相册", "手机网页没有长按保存提示"}, Need{"?save=1", "手机网页不能保存普通文件"},
                 Need{"showPlayer", "手机网页不能收视频音频"}})
    if (page.find(n.text) == std::string_view::npos) fail(n.failure);
}

void Run::settingsKept() {
  auto folder = env_.root / ("tessora-settings-" + makeUUID());
  fs::create_directories(folder);
  onMain([folder] {
    auto domain = SettingsDomain::open(SettingsDomain::selfTestName);
    domain->clear();
    domain->setString("receiveFolder", folder.string());
    {
      SettingsStore first(domain);
      first.setDeviceName(kPersistName);
      first.setReceiveFolder(folder);
      first.setAutoAccept(true);
      first.setMaxConnections(6);
      first.setPort(41999);
      first.setReceiveMode(ReceiveMode::fav);
      first.setDiscoverMode(DiscoverMode::favorites);
      first.setAutoCopyText(false);
    }
    // Read back from the file, not from the copy this process holds.
    SettingsStore second(std::make_shared<SettingsDomain>(domain->name(), domain->file()));
    if (second.deviceName() != kPersistName) fail("设置名称没记住");
    if (second.receiveFolder() != folder) fail("接收文件夹没记住");
    if (second.port() != 41999) fail("端口没记住");
    if (second.maxConnections() != 6) fail("并行路数没记住");
    if (second.receiveMode() != ReceiveMode::fav) fail("接收方式没记住");
    if (second.discoverMode() != DiscoverMode::favorites) fail("发现范围没记住");
    if (second.autoCopyText()) fail("剪贴板开关没记住");
    if (second.shouldAutoAccept(CallerIdentity{"stranger", std::nullopt, true}) == AutoDecision::accept) fail("没收藏的人不该自动收");
    if (second.autoAccept()) fail("只自动收收藏的人时不该还是全部自动收下");
  });
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Run::historyKept() {
  auto folder = env_.root / ("tessora-history-" + makeUUID());
  auto file = folder / "history.json";
  onMain([file] {
    double now = double(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    {
      HistoryStore writer(file);
      writer.add({makeUUID(), "收到的单据.pdf", "对面", "/tmp/收到的单据.pdf", "", now - 5, "recv"});
      writer.add({makeUUID(), "发给对面", "对面", "", "", now, "send"});
      writer.save();
    }
    HistoryStore reader(file);
    auto& items = reader.items();
    if (items.size() != 2) fail("收发记录条数不对");
    bool sent = false;
    for (auto& i : items) sent = sent || (i.kind == "send" && i.title == "发给对面");
    if (!sent) fail("发送记录没记上");
    if (items[0].title != "发给对面" || items[1].kind != "recv") fail("收发记录没按新到旧保存");
    reader.clear();
    if (!HistoryStore(file).items().empty()) fail("清空收发记录失败");
  });
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Run::meetCodeAndModes() {
  if (MeetCode::of("设备甲", "设备乙") != MeetCode::of("设备乙", "设备甲")) fail("见面码两边不一样");
  onMain([this] {
    auto domain = SettingsDomain::open(SettingsDomain::selfTestName);
    domain->clear();
    domain->setString("receiveFolder", env_.recv.string());
    SettingsStore settings(domain);
    DiscoveryConfig config;
    config.lookAround = false;
    config.listen = false;
    auto discovery = DiscoveryService::create(loop_, *net_, settings, [](tcp::socket) {}, config);
    auto& list = discovery->list();
    settings.setDiscoverMode(DiscoverMode::off);
    if (list.allowsPeer("stranger", PeerDevice::Source::heard)) fail("关闭发现后不该出现陌生人");
    if (!list.allowsPeer("manual-1", PeerDevice::Source::manual)) fail("关闭发现后仍应能手填 IP");
    settings.setDiscoverMode(DiscoverMode::favorites);
    settings.setFavorites({FavoritePeer{"fav-1", "收藏的电脑", "10.0.0.8", 41789}});
    if (!list.allowsPeer("fav-1", PeerDevice::Source::heard)) fail("仅收藏时应能看见收藏的人");
    if (list.allowsPeer("stranger", PeerDevice::Source::heard)) fail("仅收藏时不该看见陌生人");
  });
}

void Run::storeCode() {
  const std::string base = "http://127.0.0.1:" + std::to_string(P - 1);
  const std::string name = "店单.pdf";
  auto session = onMain([this, base] { return env_.hub->open("店里电脑", base); });
  std::string url = base + "/b/" + session.id + "/upload?name=" + percentEncode(name) + "&p=" + session.pin;
  auto close = [this, session] { onMain([this, session] { env_.hub->close(session.id, session.token); }); };
  if (session.id.empty() || !HttpClient::isValidURL(url)) {
    close();
    fail("门店码网址不对");
  }
  auto answer = HttpClient::post(url, "application/octet-stream", "booth-ok", 60s);
  close();
  if (!answer.transportOk || answer.status != 200 || answer.body.find("\"ok\":true") == std::string::npos)
    fail("门店码上传失败");
  waitForFiles(6, {name});
  if (WanAddress::isPublicIPv4("192.168.1.8") || WanAddress::isPublicIPv4("100.64.1.2")) fail("内网地址不该当外网");
  if (!WanAddress::isPublicIPv4("8.8.8.8")) fail("外网地址判断不对");
}

}  // namespace

void SelfTest::scrubLeftovers(SettingsDomain& domain) {
  auto name = domain.string("deviceName");
  if (name && (*name == kDeviceName || *name == kPersistName))
    domain.setString("deviceName", SettingsStore::defaultDeviceName());
  if (auto port = domain.integer("port"))
    for (uint16_t p : kRunPorts)
      if (*port == p) domain.setInteger("port", SettingsStore::defaultPort);
}

void SelfTest::scrubUserLeftovers() {
  auto folder = paths::settingsFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  int fd = ::open((folder / lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    try {
      scrubLeftovers(*SettingsDomain::open(SettingsDomain::standardName));
    } catch (const std::exception&) {
      // Settings that cannot be opened are reported by whatever opens them next.
    }
  }
  ::close(fd);
}

int SelfTest::runAll(std::ostream& out, std::ostream& err) {
  auto folder = paths::settingsFolder();
  RunLock lock;
  if (!lock.acquire(folder, out)) {
    err << "自检失败：另一个自检还在运行" << '\n' << std::flush;
    return 1;
  }
  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto root = temp / ("tessora-selftest-" + makeUUID());
  // Before anything else: the file that records the run's folder and any
  // write into the user's settings, so that a kill is mended at the next start.
  auto backup = SettingsBackup::save(folder, root);

  std::string error;
  try {
    heading(out, "→ 协议与安全路径");
    CoreSelfCheck::run();
    checkFault("协议与安全路径");
    Run run(out, root, *backup);
    error = run.execute();
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "未知错误";
  }
  try {
    backup->restore();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  if (error.empty()) {
    out << "自检通过：全部功能正常" << '\n' << std::flush;
    return 0;
  }
  err << "自检失败：" << error << '\n' << std::flush;
  return 1;
}

void SelfTest::runAndExit() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  int status = runAll(std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace tessora
