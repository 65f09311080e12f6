// The record by which every part of the system names another device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessora {

using Clock = std::chrono::system_clock;

struct PeerDevice {
  // How the entry came to the list; the permission to list it follows from this, never from `via`'s text.
  enum class Source { heard, manual, favorite, phone };
  static constexpr const char* phoneWebId = "phone-web";
  static constexpr std::chrono::seconds onlineWindow{45};
  static constexpr std::chrono::seconds phoneOnlineWindow{12};

  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  uint16_t httpPort = 0;
  std::string os;
  Clock::time_point lastSeen{};
  std::string via;
  bool favorite = false;
  bool online = false;
  Source source = Source::heard;

  // Online while now − lastSeen is at most the window (12 s for the phone, 45 s otherwise).
  bool isOnline(Clock::time_point now) const;
  // The window of every entry but the phone's: onlineWindow, unless a test
  // process shortened it before anything ran.
  static Clock::duration deviceWindow();
  static void shortenDeviceWindow(Clock::duration window);
  // "host:port", with an IPv6 host in brackets.
  static std::string addressText(const std::string& host, uint16_t port);
  std::string address() const { return addressText(host, port); }
  static bool isManualId(const std::string& id) { return id.rfind("manual-", 0) == 0; }

  // An address typed by the user: id "manual-" + host + "-" + port.
  static PeerDevice manual(const std::string& host, uint16_t port, Clock::time_point lastSeen);
  // Ids of this computer's own entries (hand-added addresses, the phones):
  // never taken from the network, where anyone could claim them.
  static bool isReservedId(const std::string& id) { return id == phoneWebId || id.rfind("manual-", 0) == 0; }

  bool operator==(const PeerDevice&) const = default;
};

struct PeerDeviceHash {
  size_t operator()(const PeerDevice& p) const;
};

}  // namespace tessora
