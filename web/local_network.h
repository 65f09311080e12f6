// Whether an address belongs to the local network: loopback, private,
// link-local and carrier-grade NAT ranges, and this computer's own subnets.
#pragma once

#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace tessora {

// Pure checks over an address and a list of subnets; any thread.
class LocalNetwork {
 public:
  // Reads this computer's subnets now.
  static LocalNetwork current();
  LocalNetwork() = default;
  explicit LocalNetwork(std::vector<std::pair<asio::ip::address, unsigned>> subnets) : subnets_(std::move(subnets)) {}

  bool contains(const asio::ip::address& address) const;
  static bool isLocalRange(const asio::ip::address& address);

 private:
  std::vector<std::pair<asio::ip::address, unsigned>> subnets_;  // network address and prefix length
};

}  // namespace tessora
