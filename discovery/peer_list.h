// The list of every device this computer knows of, and the one merge rule by
// which every source (UDP, probes, Bonjour, by hand, favourites, callers)
// adds or refreshes an entry. It also owns the typed addresses: kept in the
// settings until the user removes them, each listed as a placeholder until
// whoever answers there (a connection this computer made to that very
// address) makes it that device's entry. Main loop only; the clock comes in
// from outside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/peer_device.h"
#include "persist/settings_store.h"

namespace tessora {

// Whom the list tells of its changes, all called on the main loop in the
// middle of the change that caused them; any may be empty.
struct PeerListHooks {
  // Told when an entry turns online or is added online (not the phone entry).
  std::function<void(const PeerDevice&)> onPeerCameOnline;
  // Told after every change of the list.
  std::function<void()> onChanged;
  // Told when a typed address's placeholder became a device: what was filed
  // under `from` belongs to `to` now. Before onPeerCameOnline hears of it.
  std::function<void(const std::string& from, const std::string& to)> onRebound;
  // A record claims a typed address that has not answered yet (or one was
  // just typed): worth asking that address who it is.
  std::function<void(const std::string& host, uint16_t port)> onManualClaimed;
};

// Owns the entries; borrows the settings. Main loop only.
class PeerList {
 public:
  using Now = std::function<Clock::time_point()>;

  PeerList(SettingsStore& settings, std::string ownId, Now now = [] { return Clock::now(); }, PeerListHooks hooks = {});

  const std::vector<PeerDevice>& peers() const { return peers_; }
  // Own addresses: records at these hosts are this computer.
  void setLocalIPs(std::vector<std::string> ips) { localIPs_ = std::move(ips); }
  const std::vector<std::string>& localIPs() const { return localIPs_; }

  bool allowsPeer(const std::string& id, PeerDevice::Source source) const;
  void upsert(PeerDevice peer);
  // A typed address; `keep` writes it to the settings (the user's own list),
  // otherwise it is listed for this run only (a one-off command's send).
  void addManual(const std::string& host, uint16_t port, bool keep = true);
  // Lists every kept address: as its device when one answered there before.
  void restoreManual();
  // A connection this computer made to host:port was answered by `peer`
  // (its own id, and the key its id is pinned to when it has one): a typed
  // address that had no device becomes that device's entry.
  void bindManual(const std::string& host, uint16_t port, PeerDevice peer);
  // The typed addresses worth asking now: those whose entry is not online,
  // or was last heard of more than `stale` ago.
  std::vector<std::pair<std::string, uint16_t>> manualToProbe(Clock::duration stale) const;
  // The entry a typed address or a listed address stands for.
  std::optional<std::string> idAt(const std::string& host, uint16_t port) const;
  // The user removes an entry: its kept address, its favourite and the entry
  // (a device that is around comes back when it is heard again). False when
  // nothing was there.
  bool remove(const std::string& id);
  // Added by hand: a placeholder, or the device a kept address became.
  bool isHandAdded(const PeerDevice& p) const;
  void mergeFavorites();
  void prune();
  // True when an entry added by hand went back to its typed address.
  bool refreshPresence();
  void removeId(const std::string& id);

  // "pc 2" < "PC 10": natural, case-insensitive.
  static bool naturalLess(const std::string& a, const std::string& b);

 private:
  void sort();
  bool ownHost(const std::string& host) const;
  const ManualPeer* kept(const std::string& host, uint16_t port) const;
  void keep(const std::function<void(std::vector<ManualPeer>&)>& change);
  void notify(const std::optional<PeerDevice>& cameOnline);

  SettingsStore& settings_;
  std::string ownId_;
  Now now_;
  PeerListHooks hooks_;
  std::vector<std::string> localIPs_;
  std::vector<PeerDevice> peers_;
};

}  // namespace tessora
