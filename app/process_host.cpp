#include "app/process_host.h"
#include "core/language.h"

#include <memory>
#include <mutex>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace tessora {

TransferConfig transferConfigFromEnvironment() {
  TransferConfig config;
  if (const char* d = std::getenv("TESSORA_TEST_CHUNK_DELAY_MS")) {
    int ms = std::atoi(d);
    // One chunk at a time, however many cores: a test's pace (and the
    // moments it kills a side in) must not depend on the machine.
    auto pace = std::make_shared<std::mutex>();
    config.chunkFault = [ms, pace](uint32_t, uint32_t, int, Bytes&) {
      std::lock_guard one(*pace);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  if (const char* r = std::getenv("TESSORA_TEST_RETRY_MS")) {
    config.retryInterval = std::chrono::milliseconds(std::atoi(r));
    // One attempt per interval: without a throttle a send that parks at once
    // (a busy receiver) would be tried again back to back.
    config.retryThrottle = config.retryInterval;
  }
  if (const char* idle = std::getenv("TESSORA_TEST_RESERVATION_IDLE_MS"))
    config.reservationIdle = std::chrono::milliseconds(std::atoi(idle));
  // Every engine of the process reads this first; a test need not wait out
  // the 45 s in which a silent device stays listed.
  if (const char* w = std::getenv("TESSORA_TEST_ONLINE_WINDOW_MS"))
    PeerDevice::shortenDeviceWindow(std::chrono::milliseconds(std::atoi(w)));
  return config;
}

InstanceClaim::Outcome InstanceClaim::take() {
  try {
    lock_ = InstanceLock::tryTake();
    if (!lock_) return Outcome::held;
    runtime_ = ControlPaths::folder();
  } catch (const std::exception& e) {
    std::cerr << tr("用不了运行目录：{0}\n", display(e.what()));
    return Outcome::failed;
  }
  return Outcome::taken;
}

ProcessHost::ProcessHost(InstanceClaim& claim, MainLoop& loop, Platform& platform)
    : claim_(claim), loop_(loop), net_(std::make_unique<NetContext>()) {
  AppStateConfig config;
  config.transfer = transferConfigFromEnvironment();
  state_ = AppState::create(loop, *net_, platform, std::move(config));
}

ProcessHost::~ProcessHost() {
  if (control_) control_->stop();
  control_.reset();
  net_->stop();
  state_.reset();
}

bool ProcessHost::openControl(FrontHandler front, std::function<void()> exit) {
  auto socket = claim_.runtime_ / "control.sock";
  try {
    control_ = ControlServer::create(
        loop_, *net_, socket,
        [weak = std::weak_ptr<AppState>(state_), handlers = handlers_, front = std::move(front), exit = std::move(exit),
         &loop = loop_](const Json& request, std::shared_ptr<ControlReply> reply) {
          auto s = weak.lock();
          if (!s) return reply->finish(false, N_("正在退出"));
          if (request.value("cmd", "") == "quit") {
            reply->finish(true);
            return loop.post(exit);
          }
          if (front && front(*s, request, reply)) return;
          handlers->handle(*s, request, std::move(reply));
        });
  } catch (const std::exception& e) {
    std::cerr << tr("控制通道打不开：{0}\n", display(e.what()));
    return false;
  }
  claim_.lock_->recordSocket(socket);
  return true;
}

void ProcessHost::start() {
  state_->followEngine();
  state_->start();
  handlers_->startedLooking();
}

bool ProcessHost::finish() {
  if (control_) control_->stop();
  control_.reset();
  bool lit = closeStoreCode(*state_);
  net_->stop();
  return lit;
}

}  // namespace tessora
