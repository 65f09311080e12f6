// Asks the shop's router to forward the HTTP gateway's port from its public
// address to this computer: UPnP IGD first (SSDP, device description, SOAP),
// NAT-PMP (RFC 6886) second, for each LAN address in turn.
//
// Owns the last UPnP mapping it made (one opener per store booth), so the
// mapping is closed by whoever opened it. Threads: everything here blocks
// and runs off the main thread (the blocking pool); the mapping sits under
// the opener's mutex, so a probe finishing and a `closeLast` cannot both take it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessora {

struct WanAddress {
  // Dotted IPv4 outside 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12
  // and 192.168/16 (multicast and broadcast count as public).
  static bool isPublicIPv4(std::string_view text);
};

class PortOpener {
 public:
  // Tests send the searches and the NAT-PMP requests to loopback instead.
  // The NAT-PMP gateway is still the local address with its last octet 1.
  struct Endpoints {
    std::string ssdpHost = "239.255.255.250";
    uint16_t ssdpPort = 1900;
    uint16_t natpmpPort = 5351;
  };
  // The remembered mapping's (control URL, service type, port), if any.
  struct Mapping {
    std::string control;
    std::string service;
    uint16_t port = 0;
  };

  PortOpener() = default;
  PortOpener(const PortOpener&) = delete;
  PortOpener& operator=(const PortOpener&) = delete;

  // The public base ("http://" + public IPv4 + ":" + port) or nothing.
  // Blocking (about 1.4 s + 1.2 s per address at worst, more when a router
  // answers slowly): run it off the main thread.
  std::optional<std::string> openHTTP(uint16_t port, const std::vector<std::string>& localIPs);
  // Takes and clears the last UPnP mapping and deletes it on the router,
  // without looking at the answer.
  void closeLast();
  std::optional<Mapping> lastMapping() const;
  void setEndpoints(Endpoints endpoints);

  // The pieces, public for the tests.
  std::optional<std::string> upnpMap(const std::string& localIP, uint16_t port);
  std::optional<std::string> natpmpMap(const std::string& localIP, uint16_t port) const;
  // The LOCATION header of the first SSDP answer.
  std::optional<std::string> ssdpLocation(const std::string& localIP) const;
  // (absolute control URL, service type) of the router's WAN connection service.
  static std::optional<std::pair<std::string, std::string>> controlURL(const std::string& location);
  static std::optional<std::pair<std::string, std::string>> controlURLFromDescription(std::string_view xml,
                                                                                      const std::string& location);
  static std::string absoluteControlURL(const std::string& control, const std::string& location);
  static std::optional<std::string> xmlTag(std::string_view xml, std::string_view tag);
  static std::string soapBody(std::string_view action, std::string_view service,
                              const std::vector<std::pair<std::string, std::string>>& arguments);
  // The answer body on a 2xx status with a UTF-8 body; nothing otherwise.
  static std::optional<std::string> soap(const std::string& control, const std::string& service,
                                         const std::string& action,
                                         const std::vector<std::pair<std::string, std::string>>& arguments);
  static constexpr std::string_view mappingDescription = "tessora-booth";
  static constexpr std::string_view leaseSeconds = "7200";

 private:
  Endpoints endpoints() const;

  mutable std::mutex mutex_;
  Endpoints endpoints_;
  std::optional<Mapping> remembered_;
};

}  // namespace tessora
