// The list of every device this computer knows of, and the one merge rule by
// which every source (UDP, probes, Bonjour, by hand, favourites, callers)
// adds or refreshes an entry. Main loop only; the clock comes in from outside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/peer_device.h"
#include "persist/settings_store.h"

namespace tessora {

class PeerList {
 public:
  using Now = std::function<Clock::time_point()>;

  PeerList(SettingsStore& settings, std::string ownId, Now now = [] { return Clock::now(); });

  const std::vector<PeerDevice>& peers() const { return peers_; }
  // Own addresses: records at these hosts are this computer.
  void setLocalIPs(std::vector<std::string> ips) { localIPs_ = std::move(ips); }
  const std::vector<std::string>& localIPs() const { return localIPs_; }

  bool allowsPeer(const std::string& id, const std::string& via) const;
  void upsert(PeerDevice peer);
  void addManual(const std::string& host, uint16_t port);
  void mergeFavorites();
  void prune();
  void refreshPresence();
  void removeId(const std::string& id);

  // Told when an entry turns online or is added online (not the phone entry).
  std::function<void(const PeerDevice&)> onPeerCameOnline;
  // Told after every change of the list.
  std::function<void()> onChanged;

  // "pc 2" < "PC 10": natural, case-insensitive.
  static bool naturalLess(const std::string& a, const std::string& b);

 private:
  void sort();
  bool ownHost(const std::string& host) const;

  SettingsStore& settings_;
  std::string ownId_;
  Now now_;
  std::vector<std::string> localIPs_;
  std::vector<PeerDevice> peers_;
};

}  // namespace tessora
