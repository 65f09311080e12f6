// The application without a window: the application state with discovery,
// transfers and the offline queue, the phone and store-code gateway, history
// and the user's settings, reporting on the terminal and serving the command
// line through the control socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/control_channel.h"

namespace tessora {

// What the test-only environment knobs change in the engine (slow chunks,
// quick retries); nothing when they are unset.
TransferConfig transferConfigFromEnvironment();

// Answers the command line's requests from the running application state.
void handleControl(AppState& state, const Json& request, std::shared_ptr<ControlReply> reply);

namespace cli {
// The exit status of a second instance for the same user (the service
// manager does not restart on it).
constexpr int alreadyRunningStatus = 4;
// `tessora receive [options]`: runs until a signal; returns the exit status.
int receive(const std::vector<std::string>& args);
}  // namespace cli

}  // namespace tessora
