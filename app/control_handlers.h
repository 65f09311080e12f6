// The running instance's answers to the command line: one handler per
// request kind of the control socket (send, text, peers, resume, phone,
// history, offers), acting on the application state.
#pragma once

#include <chrono>
#include <memory>

#include "app/app_state.h"
#include "app/control_channel.h"

namespace tessora {

// Owns only when this instance began looking for devices (a `peers` request
// waits until it has looked long enough); the state it acts on is the host's.
// Main loop only.
class ControlHandlers {
 public:
  // Discovery has just started.
  void startedLooking() { lookingSince_ = std::chrono::steady_clock::now(); }
  // Answers one request ("quit", "show" and the window's own are the front end's).
  void handle(AppState& state, const Json& request, std::shared_ptr<ControlReply> reply) const;

 private:
  std::chrono::steady_clock::time_point lookingSince_{};
};

}  // namespace tessora
