// The engine: the one place that builds the services (settings, this
// computer's identity, transfers, discovery, the web gateway with its booth
// hub, history, the store code, the phones' presence) and wires them to each other. It owns the
// blocking pool whose results come back only through the main loop, and it
// publishes what the user should hear of as typed events. The headless
// application, the command line, the window and the self-check are its
// clients; none of them builds a service itself.
//
// Threads: made, started, stopped and used on the main loop only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "booth/booth_hub.h"
#include "booth/store_booth.h"
#include "engine/phone_presence.h"
#include "core/signal.h"
#include "discovery/discovery_service.h"
#include "net/blocking_pool.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/credential_store.h"
#include "persist/history_store.h"
#include "persist/local_identity.h"
#include "persist/settings_store.h"
#include "platform/platform.h"
#include "transfer/transfer_center.h"
#include "web/http_gateway.h"

namespace tessora {

// Where the services keep their files and which ports and folders they use;
// what is left empty is the user's own (standard settings domain, default
// files, the user's credential store and autostart folder).
struct EngineConfig {
  std::shared_ptr<SettingsDomain> domain;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<LaunchAtLogin> launch;
  // Sends introduce themselves as this instead of this computer.
  std::optional<DeviceIdentity> sender;
  std::optional<std::filesystem::path> historyFile;
  // The keys of devices met before; empty: known-devices.json in the data folder.
  std::filesystem::path knownDevicesFile;
  TransferConfig transfer;
  // Where sends learn of a device; empty: the engine's lists, once started.
  std::function<std::optional<PeerDevice>(const std::string&)> livePeer;
  DiscoveryConfig discovery;
  GatewayConfig gateway;
  StoreBoothConfig booth;
  BoothConfig hub;
};

// What the engine tells its clients, on the main loop: what came of the
// phones' page and the store code's deliveries.
using EngineEvent = PhoneEvent;

// What `start` runs. An instance runs everything; a command's own engine
// only what the command does, so that nothing listens or announces beside a
// running instance.
struct EngineStart {
  bool receiving = true;
  // Discovery with its listener; the queue then finds its peers in the
  // device list (without it, the peer lookup the client gave stays).
  bool discovery = true;
  bool gateway = true;
  // The offline queue restored and retried; `flushNow` also tries it at once.
  bool queue = true;
  bool flushNow = true;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(MainLoop& loop, NetContext& net, Notifier* notifier, EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every change announcement of every service, before the change.
  Signal<> changed;
  Signal<const EngineEvent&> events;

  SettingsStore& settings() { return *settings_; }
  const LocalIdentity& identity() const { return *identity_; }
  KnownDevices& knownDevices() { return *known_; }
  TransferCenter& transfers() { return *transfers_; }
  DiscoveryService& discovery() { return *discovery_; }
  HTTPGateway& gateway() { return *gateway_; }
  HistoryStore& history() { return *history_; }
  BoothHub& hub() { return *hub_; }
  StoreBooth& store() { return *store_; }
  PhonePresence& phones() { return *phones_; }
  // For blocking work of the clients (packing for phones, reading the Wi-Fi name).
  BlockingPool& pool() { return *pool_; }
  MainLoop& loop() { return loop_; }
  NetContext& net() { return net_; }

  // Starts what `parts` names, by default everything that runs: receiving
  // (with the space that killed runs still hold given back), discovery with
  // its listener, the offline queue (restored, flushed, retried) and the gateway.
  void start(EngineStart parts = {});
  // After a port change: the listeners not on the settings' port (or not listening) start again.
  void relisten();
  // Stops the listeners; sends and receives under way end with their connections.
  void stop();

  // A listed device by id.
  std::optional<PeerDevice> peerById(const std::string& id) const;

 private:
  Engine(MainLoop& loop, NetContext& net, Notifier* notifier, EngineConfig config);
  void build();

  MainLoop& loop_;
  NetContext& net_;
  Notifier* notifier_;
  EngineConfig config_;

  std::unique_ptr<BlockingPool> pool_;
  // The store code's relay and router requests have a pool of their own:
  // slow work of the clients never delays an announce or a farewell.
  std::unique_ptr<BlockingPool> boothPool_;
  std::unique_ptr<SettingsStore> settings_;
  std::shared_ptr<LocalIdentity> identity_;
  std::shared_ptr<KnownDevices> known_;
  std::unique_ptr<HistoryStore> history_;
  std::shared_ptr<TransferCenter> transfers_;
  std::shared_ptr<DiscoveryService> discovery_;
  std::shared_ptr<HTTPGateway> gateway_;
  std::shared_ptr<BoothHub> hub_;
  std::shared_ptr<StoreBooth> store_;
  std::unique_ptr<PhonePresence> phones_;
  std::vector<std::function<void()>> unsubscribe_;
  bool started_ = false;
};

}  // namespace tessora
