// What the relay accepts as text from strangers: the bases a shop announces,
// its own public address and its listen address. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace tessora {

// Longest base text a shop may announce.
constexpr size_t maxShopBaseLength = 300;

// `prefix` given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// "http(s)://" + host [":" port] [path]: what the relay's own public address may be.
bool isHttpBase(std::string_view s);

// What a shop may announce. Each gives the base in its canonical form, or
// "" when the relay will not send customers there.
// LAN: exactly "http://" + a private IPv4 address + ":" + port.
std::string acceptedLanBase(std::string_view base);
// Public: "http://" or "https://" + the IP address the announce came from
// [":" port], an address that is neither loopback (unless `allowLoopback`),
// private nor link-local.
std::string acceptedWanBase(std::string_view base, const asio::ip::address& announcer, bool allowLoopback);

// "ADDR:PORT", "[IPv6]:PORT" or "host:PORT"; nothing when it does not parse
// or the host does not resolve.
std::optional<asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

}  // namespace tessora
