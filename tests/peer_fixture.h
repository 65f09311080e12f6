// A device as the tests list it: named, at an address, on the standard port
// unless told otherwise; callers add what their case needs.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/peer_device.h"

namespace tessora::testing {

inline PeerDevice peerNamed(const std::string& id, const std::string& name, const std::string& host,
                            uint16_t port = 41789) {
  PeerDevice p;
  p.id = id;
  p.name = name;
  p.host = host;
  p.port = port;
  return p;
}

}  // namespace tessora::testing
