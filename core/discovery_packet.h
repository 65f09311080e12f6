// The UDP announcement: one JSON object per datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace tessora {

struct DiscoveryPacket {
  static constexpr size_t maxDatagram = 2048;

  int64_t v = 1;
  std::string id;
  std::string name;
  uint16_t port = 0;
  uint16_t httpPort = 0;
  std::string os;
  std::optional<bool> reply;  // written only when true; a decoded false is kept
  std::optional<std::string> phoneClaim;

  DiscoveryPacket() = default;
  DiscoveryPacket(int64_t v, std::string id, std::string name, uint16_t port, uint16_t httpPort, std::string os,
                  bool reply = false, std::optional<std::string> phoneClaim = std::nullopt);

  std::optional<Bytes> encode() const;
  static std::optional<DiscoveryPacket> decode(ByteView bytes);

  bool operator==(const DiscoveryPacket&) const = default;
};

}  // namespace tessora
