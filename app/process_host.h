// The running process as this user's one instance of Tessora, hosted the
// same way for the headless run and the window: the per-user lock, the
// application state over the engine, the control socket, the engine's start
// and the orderly end (control closed, store code closed, network stopped).
// The front end brings its main loop, its desktop and its signal handling.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/control_channel.h"
#include "app/control_handlers.h"

namespace tessora {

// What the test-only environment knobs change in the engine (slow chunks,
// quick retries); nothing when they are unset.
TransferConfig transferConfigFromEnvironment();

// Owns the per-user lock and where the control socket goes. Taken first, on
// the main thread, before the front end builds anything that would show.
class InstanceClaim {
 public:
  enum class Outcome { taken, held, failed };
  // `failed` (the runtime folder cannot be used) has been said on stderr.
  Outcome take();

 private:
  friend class ProcessHost;
  std::unique_ptr<InstanceLock> lock_;
  std::filesystem::path runtime_;
};

// Owns the network context, the application state and the control server
// with its handlers. Made, used and ended on the main thread; the front end
// runs its main loop between start() and finish().
class ProcessHost {
 public:
  // Answers first what only the front end knows ("show", the window's
  // probe); false leaves the request to the shared handlers.
  using FrontHandler = std::function<bool(AppState&, const Json&, std::shared_ptr<ControlReply>&)>;

  ProcessHost(InstanceClaim& claim, MainLoop& loop, Platform& platform);
  ~ProcessHost();
  ProcessHost(const ProcessHost&) = delete;
  ProcessHost& operator=(const ProcessHost&) = delete;

  AppState& state() { return *state_; }
  // Opens the control socket and tells later command-line runs where it is;
  // `quit` runs `exit` on the main loop. False (said on stderr) when it cannot open.
  bool openControl(FrontHandler front, std::function<void()> exit);
  // Follows and starts the engine.
  void start();
  // After the main loop: no more requests, no store code left open at the
  // relay or the router, the network stopped. Whether a store code was open.
  bool finish();

 private:
  InstanceClaim& claim_;
  MainLoop& loop_;
  std::unique_ptr<NetContext> net_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ControlHandlers> handlers_ = std::make_shared<ControlHandlers>();
  std::shared_ptr<ControlServer> control_;
};

}  // namespace tessora
