// The harness: the run's stages, its plumbing, and the order of the scenarios.
#include "selftest/self_test_run.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "core/errors.h"
#include "discovery/discovery_service.h"
#include "persist/credential_store.h"
#include "persist/settings_store.h"
#include "transfer/transfer_center.h"
#include "web/http_gateway.h"
#include "core/language.h"

namespace tessora::selftest {

using namespace std::chrono_literals;

namespace {

bool sameFault(const std::string& name) {
  const char* chosen = std::getenv(SelfTest::faultVariable);
  return chosen && name == chosen;
}

}  // namespace

void checkFault(const std::string& name) {
  if (sameFault(name)) fail(wireText("按要求在「{0}」处失败", name));
}

SettingsValues autoAcceptWrites(bool on) {
  return {{"autoAccept", on}, {"receiveMode", rawValue(on ? ReceiveMode::autoAccept : ReceiveMode::ask)}};
}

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

const std::vector<Run::Scenario>& Run::scenarios() {
  static const std::vector<Scenario> list = {
      {N_("刷新 / 手动添加 IP / 复制网址"), verbatim("刷新 / 手动添加 IP / 复制网址"), &Run::refreshAndCopy},
      {N_("局域网发现（UDP + 加密握手）"), verbatim("局域网发现（UDP + 加密握手）"), &Run::discoveryRoles},
      {N_("打开接收箱目录"), verbatim("打开接收箱目录"), &Run::receiveFolder},
      {nullptr, verbatim("空文件"), &Run::emptyFile},
      {N_("小文件 + 大文件"), verbatim("小文件 + 大文件"), &Run::smallAndBig},
      {nullptr, verbatim("文件夹"), &Run::folder},
      {N_("拒绝接收"), verbatim("拒绝接收"), &Run::refuse},
      {N_("口令拦截"), verbatim("口令拦截"), &Run::wrongPin},
      {N_("发送文字"), verbatim("发送文字"), &Run::text},
      {N_("取消传输"), verbatim("取消传输"), &Run::cancelSend},
      {N_("断点续传"), verbatim("断点续传"), &Run::resume},
      {N_("离线排队"), verbatim("离线排队"), &Run::offlineQueue},
      {N_("手机网页通道"), verbatim("手机网页通道"), &Run::webChannel},
      {N_("设置保存"), verbatim("设置保存"), &Run::settingsKept},
      {N_("接收记录"), verbatim("接收记录"), &Run::historyKept},
      {N_("见面码与发现范围"), verbatim("见面码与发现范围"), &Run::meetCodeAndModes},
      {nullptr, verbatim("门店码"), &Run::storeCode},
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
      if (error.empty()) error = N_("未知错误");
    } catch (...) {
      error = N_("未知错误");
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
    if (loopError.empty()) loopError = N_("未进入运行循环");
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

  print(N_("→ 按钮与弹窗状态"));
  buttonsAndDialogs();
  checkFault(verbatim("按钮与弹窗状态"));

  buildEnvironment();
  for (auto& s : scenarios()) {
    if (s.heading) print(wireText("→ {0}", s.heading));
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
                                  : [seconds] { return wireText("等待超时（{0} 秒）", seconds); };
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
  if (rows.empty()) return tr("无");
  std::string out;
  for (auto& r : rows) {
    if (!out.empty()) out += tr("；");
    // Already in the user's language: a list is no one text to look up later.
    out += tr("{0} {1} {2} {3}", r.direction == TransferItem::Direction::receive ? tr("收") : tr("发"), display(r.title),
              display(stateText(r.state)), display(r.detail));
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
              fail(wireText("「{0}」失败：{1}", n, r.detail));
        return false;
      },
      [this, missing] { return wireText("没有收到 {0}。当前任务：{1}", missing().value_or(""), rowsText()); });
}

PeerDevice Run::peer() const {
  PeerDevice p;
  p.id = "loop";
  p.name = env_.settings->deviceName();
  p.host = "127.0.0.1";
  p.port = env_.settings->port();
  p.httpPort = uint16_t(p.port - 1);
  p.os = "macOS";
  p.via = verbatim("自检");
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
    if (!backup_.wrote(key, env_.domain->raw(key))) fail(wireText("自检写下的设置没有记进备份：{0}", key));
}

// ---- the environment ----

void Run::buildEnvironment() {
  onMain([this] {
    try {
      if (std::getenv(SelfTest::userDomainVariable)) fail(N_("按要求不用自检自己的设置"));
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
      if (!secrets->set("pin", "") || !secrets->set("storeWifiPassword", "")) fail(N_("自检的口令存不下"));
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
        if (!announced_.count(key)) fail(wireText("自检要改没记进备份的设置：{0}", key));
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
  if (!answer.get()) fail(wireText("没有成功监听端口 {0}", P));
  waitUntil(4, [this] { return env_.http->isListening(); }, [] { return std::string(N_("网页通道没有启动")); });
}

void Run::tearDown() {
  if (env_.engine) env_.engine->stop();
}

}  // namespace tessora::selftest
