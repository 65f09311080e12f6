// The application without a window (`tessora receive`): the hosted process
// reporting on the terminal what arrives, the phone address and the store
// code, and asking about offers when there is a terminal to answer.
#pragma once

#include <string>
#include <vector>

namespace tessora::cli {

// The exit status of a second instance for the same user (the service
// manager does not restart on it).
constexpr int alreadyRunningStatus = 4;
// `tessora receive [options]`: runs until a signal; returns the exit status.
int receive(const std::vector<std::string>& args);

}  // namespace tessora::cli
