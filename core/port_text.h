// Port numbers as people and files write them: one reading, one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessora {

// The lowest port each use accepts: a peer's address may name any port; a
// port this computer listens on is never 1, since its neighbour below is
// taken too; the settings pane keeps to ports that need no privilege.
enum class PortFloor : uint16_t { any = 0, peer = 1, listen = 2, unprivileged = 1024 };

// Decimal digits only (no sign, no spaces, at most five), from the floor to
// 65535; nothing otherwise.
std::optional<uint16_t> parsePort(std::string_view text, PortFloor floor = PortFloor::peer);

// What the user is told of a port that parsePort refused.
std::string portError(std::string_view text, PortFloor floor = PortFloor::peer);

}  // namespace tessora
