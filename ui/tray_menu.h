// The tray menu's items, worked out without the toolkit: the window's two
// entries, the online computers to send to, and quitting.
#pragma once

#include <string>
#include <vector>

#include "discovery/peer_device.h"

namespace tessora {

struct TrayItem {
  enum class Kind { action, separator, disabled };
  enum class Command { none, open, help, send, quit };
  Kind kind = Kind::action;
  Command command = Command::none;
  std::string text;
  std::string peerId;  // for `send`
  bool operator==(const TrayItem&) const = default;
};

// At most this many computers are offered.
inline constexpr size_t trayPeerLimit = 8;

// The menu as it opens now: `peers` in list order, or none while no
// application state runs. The phone entry is never offered.
std::vector<TrayItem> trayMenu(const std::vector<PeerDevice>* peers);

}  // namespace tessora
