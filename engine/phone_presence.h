// PhonePresence: the phones' entry in the device list and what arrives from
// or goes to the phones' page (rows, history, notifications, the store
// code's deliveries). It owns only the few facts the entry cannot hold
// (whether its address is a real one); the services it writes are the
// engine's. What the window should react to it tells as typed events.
//
// Threads: made and used on the main loop only (folders are packed on the
// engine's pool, whose results come back on the main loop).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "booth/store_booth.h"
#include "discovery/discovery_service.h"
#include "net/blocking_pool.h"
#include "persist/history_store.h"
#include "persist/settings_store.h"
#include "transfer/transfer_center.h"
#include "web/http_gateway.h"
#include "core/language.h"

namespace tessora {

// `text` without leading and trailing white space, as typed fields and addresses are read.
std::string trimmed(const std::string& text);

namespace PhoneIP {
// The bare address of a phone, or none when nothing is left.
std::optional<std::string> address(const std::string& text);
// The bare address of a phone: no interface suffix, brackets or IPv4-mapped
// prefix; "手机" when nothing is left.
std::string normalize(const std::string& text);
}  // namespace PhoneIP

// The phones' invitation address: the first of `ips` (else `fallbackHost`),
// the port the gateway listens on (before it listens: the settings' port
// minus one) and the key that lets a phone in.
std::string phoneInviteURL(const std::vector<std::string>& ips, const std::string& fallbackHost, uint16_t httpPort,
                           const std::string& key);

namespace events {
// The phone's page was opened by a scan (or a delivery came from it).
struct PhoneOnline {
  PeerDevice entry;
  // It had not been heard of within the phone's window before.
  bool arrived = false;
};
// A file the phones' page or a store-code customer delivered is on disk.
struct WebFileArrived {
  std::filesystem::path path;
  bool fromPhone = true;
};
// Another computer took the phone over: its entry is gone.
struct PhoneLeft {};
}  // namespace events

using PhoneEvent = std::variant<events::PhoneOnline, events::WebFileArrived, events::PhoneLeft>;

class PhonePresence {
 public:
  static constexpr const char* phoneName = N_("手机网页");

  struct Services {
    SettingsStore& settings;
    DiscoveryService& discovery;
    TransferCenter& transfers;
    HTTPGateway& gateway;
    HistoryStore& history;
    StoreBooth& store;
    BlockingPool& pool;
  };
  using Tell = std::function<void(const PhoneEvent&)>;
  PhonePresence(Services services, Tell tell);

  // The phones' entry, refreshed; a loopback or empty host keeps the address it had.
  void ensureEntry(const std::string& host);
  // A poll: moves a listed entry to `host` unless a listed computer is there.
  void touch(const std::string& host);
  void noteOnline(const std::string& host);
  bool isLive() const;
  std::optional<PeerDevice> entry() const;
  // A claim for `claimedIP` from another computer drops the entry living there.
  void drop(const std::string& claimedIP);
  std::string inviteURL(const std::string& fallbackHost) const;

  // A delivery on disk: its row, history entry and notification.
  void fileSaved(const std::filesystem::path& path, bool fromPhone);
  void downloaded(const std::string& sessionId);
  // A text queued for the phones, under the entry's name.
  void sendText(const std::string& peerName, const std::string& text);
  using Queued = std::function<void(const std::optional<PhoneJob>&, const std::string& error)>;
  // Packs on the pool; the row (or the failed row) comes back on the main loop.
  void sendFiles(const std::vector<std::filesystem::path>& urls, Queued done);

 private:
  void place(const std::string& host, bool known);
  void noteOnlineAt(const std::optional<std::string>& address);

  Services s_;
  Tell tell_;
  // The entry's host is an address a phone used, not the placeholder.
  bool hostKnown_ = false;
  // Gone with this object: a packing result already waiting on the main
  // loop when it goes finds it expired and does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessora
