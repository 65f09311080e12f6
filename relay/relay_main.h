// The relay's program: `tessora-relay ...` and `tessora relay ...` both run this.
#pragma once

#include <string>
#include <vector>

namespace tessora {

// `--listen ADDR:PORT --public-url URL [--behind-proxy]`: runs until SIGINT
// or SIGTERM, on a network context of its own; the exit code (2: bad arguments).
int runRelay(const std::vector<std::string>& args);

}  // namespace tessora
