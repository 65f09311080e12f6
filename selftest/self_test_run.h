// One self-check run: its folders, the engine under test on its own
// settings domain, and the plumbing the scenarios use (run on the main loop,
// wait for a state, write settings so the backup can undo them). The
// scenarios are members defined in the *_scenario(s).cpp files beside this.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/engine.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "platform/headless_platform.h"
#include "selftest/run_tools.h"
#include "selftest/self_test.h"
#include "selftest/settings_backup.h"
#include "core/language.h"

namespace tessora::selftest {

constexpr uint16_t P = SelfTest::peerPort;
constexpr const char* kSenderId = "sender";
constexpr const char* kSenderName = verbatim("发送端");
constexpr const char* kDeviceName = verbatim("自检接收端");
constexpr const char* kPersistName = verbatim("持久化测试机");
constexpr uint16_t kRunPorts[] = {41999, P, 42131, 42141, 42171, 42181};

// Fails the run when the test-only fault variable names this scenario.
void checkFault(const std::string& name);

using SettingsValues = std::map<std::string, SettingsBackup::Json>;

// What setAutoAccept writes: the flag, and the receive mode that goes with it.
SettingsValues autoAcceptWrites(bool on);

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
EngineConfig runConfig(std::shared_ptr<SettingsDomain> domain, const fs::path& folder);

// One run: the main thread turns the main loop, which owns every service;
// the scenarios run one after another on a driver thread and touch the
// services only through onMain, so they may block while the loop goes on.
class Run {
 public:
  Run(std::ostream& out, fs::path root, SettingsBackup& backup)
      : out_(out), net_(std::make_unique<NetContext>()), backup_(backup) {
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

}  // namespace tessora::selftest
