// DNS-SD through the Avahi client: advertises "_tessora._tcp" in "local."
// with TXT id/name/http/os, and browses and resolves the same type. Without a
// reachable Avahi daemon DNS-SD is simply off. Avahi runs on its own thread;
// found peers are handed to the callback from there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/peer_device.h"

namespace tessora {

// What a resolved service turns into; one record per usable IPv4 address.
std::vector<PeerDevice> peersFromService(const std::string& serviceName, int port,
                                         const std::map<std::string, std::string>& txt,
                                         const std::vector<std::string>& ipv4Addresses, Clock::time_point now);

class DnsSd {
 public:
  struct Advert {
    std::string name;
    uint16_t port = 0;
    std::map<std::string, std::string> txt;
  };

  DnsSd();
  ~DnsSd();
  DnsSd(const DnsSd&) = delete;
  DnsSd& operator=(const DnsSd&) = delete;

  // False when no daemon answers (said once in the system log per process).
  bool start(const Advert& advert, bool browse, std::function<void(PeerDevice)> onPeer);
  void stop();
  bool running() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessora
