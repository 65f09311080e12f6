/*
 * Decides whether an address belongs to the local network. The fixed private, loopback and
 * link-local ranges are tested first, then the subnets of this machine's own interfaces. Those
 * subnets are a snapshot taken by `current`, so an interface that changes later is not seen until
 * it is called again.
 */
#include "web/local_network.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "net/connection.h"

namespace tessora {

namespace {

using Bytes16 = std::array<unsigned char, 16>;

// Both families as 16 bytes: IPv4 as its IPv4-mapped IPv6 form.
Bytes16 bytesOf(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// Compares whole bytes, then the top bits of the last one: for 20 bits, two full bytes and the
// third under mask 0xF0. Zero bits match any pair.
bool samePrefix(const Bytes16& a, const Bytes16& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

unsigned prefixOf(const sockaddr* mask) {
  unsigned bits = 0;
  const unsigned char* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b)
      if (p[i] & (1 << b)) ++bits;
  return bits;
}

}  // namespace

bool LocalNetwork::isLocalRange(const asio::ip::address& address) {
  auto a = unmapped(address);
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The masks cover 172.16 to 172.31 and 100.64 to 100.127.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  auto b = a.to_v6().to_bytes();
  return a.to_v6().is_link_local() || (b[0] & 0xFE) == 0xFC;  // fe80::/10, fc00::/7
}

bool LocalNetwork::contains(const asio::ip::address& address) const {
  if (isLocalRange(address)) return true;
  auto bytes = bytesOf(unmapped(address));
  for (auto& [net, prefix] : subnets_) {
    // The mapped form puts 96 fixed bits before an IPv4 address, so a /24 compares 120 bits.
    unsigned bits = net.is_v4() ? prefix + 96 : prefix;
    if (samePrefix(bytes, bytesOf(net), bits)) return true;
  }
  return false;
}

LocalNetwork LocalNetwork::current() {
  std::vector<std::pair<asio::ip::address, unsigned>> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return LocalNetwork();
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may leave the address null for an interface.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      subnets.emplace_back(asio::ip::make_address_v4(b), prefixOf(i->ifa_netmask));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      subnets.emplace_back(asio::ip::make_address_v6(b), prefixOf(i->ifa_netmask));
    }
  }
  // The addresses were copied out above, so nothing points into the list any more.
  freeifaddrs(list);
  return LocalNetwork(std::move(subnets));
}

}  // namespace tessora
