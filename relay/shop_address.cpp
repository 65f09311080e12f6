#include "relay/shop_address.h"

#include <algorithm>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "core/port_text.h"
#include "net/connection.h"
#include "web/http_message.h"
#include "web/local_network.h"

using asio::ip::tcp;

namespace tessora {

namespace {
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A decimal number from 1 to 65535 written without leading zeros.
bool isPort(std::string_view s) {
  return !s.empty() && s.front() != '0' && parsePort(s).has_value();
}

// Four decimal parts of 0-255 without leading zeros: nothing that an
// address parser elsewhere could read differently.
std::optional<asio::ip::address_v4> dottedQuad(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  for (size_t i = 0; i < 4; ++i) {
    auto dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto part = s.substr(0, dot);
    if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    auto value = std::stoul(std::string(part));
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return asio::ip::address_v4(bytes);
}

bool isPrivateV4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Addresses no customer should be sent to as a shop's public one.
bool isNonPublic(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast() || a.is_loopback()) return true;
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    auto b = v4.to_bytes();
    return isPrivateV4(v4) || (b[0] == 169 && b[1] == 254) || b[0] == 0 || v4 == asio::ip::address_v4::broadcast();
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  // Link-local fe80::/10, unique local fc00::/7, the old site-local fec0::/10.
  return v6.is_link_local() || v6.is_site_local() || (b[0] & 0xFE) == 0xFC || v6.is_v4_mapped();
}

// The characters a base may carry at all: none that could break a Location
// line or smuggle in credentials, a query or a fragment.
bool isCleanText(std::string_view s) {
  if (s.empty() || s.size() > maxShopBaseLength) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"<>\\^`{|}@?#").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// "http(s)://" + host [":" port] [path]: what the relay's own public address may be.
bool isHttpBase(std::string_view s) {
  size_t rest;
  if (!isCleanText(s)) return false;
  if (startsWithNoCase(s, "http://")) {
    rest = 7;
  } else if (startsWithNoCase(s, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  auto host = s.substr(rest, s.find('/', rest) - rest);
  return !host.empty() && host.front() != ':';
}

std::string acceptedLanBase(std::string_view base) {
  if (!isCleanText(base) || base.substr(0, 7) != "http://") return "";
  auto hostPort = base.substr(7);
  auto colon = hostPort.find(':');
  if (colon == std::string_view::npos || !isPort(hostPort.substr(colon + 1))) return "";
  auto host = dottedQuad(hostPort.substr(0, colon));
  if (!host || !isPrivateV4(*host)) return "";
  return "http://" + host->to_string() + ":" + std::string(hostPort.substr(colon + 1));
}

std::string acceptedWanBase(std::string_view base, const asio::ip::address& announcer, bool allowLoopback) {
  if (!isCleanText(base)) return "";
  std::string scheme;
  if (startsWithNoCase(base, "http://")) {
    scheme = "http://";
  } else if (startsWithNoCase(base, "https://")) {
    scheme = "https://";
  } else {
    return "";
  }
  auto hostPort = base.substr(scheme.size());
  std::optional<asio::ip::address> host;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return "";
    auto rest = hostPort.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(port = rest.substr(1)))) return "";
    asio::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(hostPort.substr(1, close - 1)), ec);
    // A zone id names an interface of whoever reads it: never one address.
    if (ec || v6.scope_id() != 0) return "";
    host = v6;
  } else {
    auto colon = hostPort.find(':');
    if (colon != std::string_view::npos && !isPort(port = hostPort.substr(colon + 1))) return "";
    // A name, a path or anything else: the relay cannot tell that it is the
    // shop, and would otherwise be a trusted-looking link to any site.
    if (auto v4 = dottedQuad(hostPort.substr(0, colon))) host = *v4;
  }
  // Only the address the announce itself came from is the shop's.
  if (!host || *host != unmapped(announcer)) return "";
  if (isNonPublic(*host) && !(allowLoopback && host->is_loopback())) return "";
  std::string out = scheme + (host->is_v6() ? "[" + host->to_string() + "]" : host->to_string());
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::optional<tcp::endpoint> parseListenAddress(std::string_view text) {
  text = http::trimmed(text);
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 address needs its brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto number = parsePort(port, PortFloor::any);
  if (host.empty() || !number) return std::nullopt;
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(address, *number);
  if (text.front() == '[') return std::nullopt;
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

}  // namespace tessora
