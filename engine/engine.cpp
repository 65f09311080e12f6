#include "engine/engine.h"

#include "persist/paths.h"

namespace tessora {

std::shared_ptr<Engine> Engine::create(MainLoop& loop, NetContext& net, Notifier* notifier, EngineConfig config) {
  std::shared_ptr<Engine> engine(new Engine(loop, net, notifier, std::move(config)));
  // Not done in the constructor: weak_from_this() in build() gives an empty pointer until a
  // shared_ptr owns the engine.
  engine->build();
  return engine;
}

Engine::Engine(MainLoop& loop, NetContext& net, Notifier* notifier, EngineConfig config)
    : loop_(loop), net_(net), notifier_(notifier), config_(std::move(config)) {}

Engine::~Engine() {
  assertOnMain(loop_);
  // Results of blocking work are dropped from here on: what they would touch goes now.
  pool_->close();
  boothPool_->close();
  // Runs while the services still exist, since each function disconnects from them through this.
  for (auto& undo : unsubscribe_) undo();
  stop();
}

void Engine::build() {
  assertOnMain(loop_);
  pool_ = std::make_unique<BlockingPool>(loop_);
  boothPool_ = std::make_unique<BlockingPool>(loop_, 2);
  auto domain = config_.domain ? config_.domain : SettingsDomain::open(SettingsDomain::standardName);
  settings_ = std::make_unique<SettingsStore>(domain, std::move(config_.credentials), std::move(config_.launch));
  identity_ = config_.sender ? std::make_shared<LocalIdentity>(*settings_, *config_.sender)
                             : std::make_shared<LocalIdentity>(*settings_);
  history_ = std::make_unique<HistoryStore>(config_.historyFile);
  known_ = std::make_shared<KnownDevices>(config_.knownDevicesFile.empty()
                                             ? paths::appSupportFolder() / "known-devices.json"
                                             : config_.knownDevicesFile);
  std::weak_ptr<Engine> self = weak_from_this();
  TransferHooks hooks;
  // A computer that connected to us enters the device list.
  hooks.discovered = [self](const PeerDevice& p) {
    if (auto e = self.lock(); e && e->discovery_) e->discovery_->list().upsert(p);
  };
  hooks.cancelSession = [self](const std::string& session) {
    if (auto e = self.lock(); e && e->gateway_) e->gateway_->outbox().cancel(session);
  };
  hooks.livePeer = config_.livePeer ? config_.livePeer : [self](const std::string& id) -> std::optional<PeerDevice> {
    auto e = self.lock();
    return e && e->started_ ? e->peerById(id) : std::nullopt;
  };
  transfers_ = TransferCenter::create(loop_, net_, *settings_, config_.transfer,
                                      TransferLinks{notifier_, history_.get(), identity_, known_}, std::move(hooks));

  std::weak_ptr<TransferCenter> center = transfers_;
  // Arrivals and phone claims are heard of only once the engine has started.
  DiscoveryLinks links{{}, {}, identity_, known_};
  links.onPeerCameOnline = [self](const PeerDevice& p) {
    if (auto e = self.lock(); e && e->started_) e->transfers_->flush(p);
  };
  links.onPhoneClaimed = [self](const std::string& ip) {
    if (auto e = self.lock(); e && e->started_) e->phones_->drop(ip);
  };
  discovery_ = DiscoveryService::create(
      loop_, net_, *settings_,
      [center](tcp::socket s) {
        if (auto t = center.lock()) t->handleInbound(std::move(s));
      },
      config_.discovery, std::move(links));
  std::weak_ptr<DiscoveryService> finder = discovery_;

  // What was filed under a typed address follows it when it becomes a device.
  auto rebound = discovery_->rebound.connect([center, finder](const std::string& from, const std::string& to) {
    std::string name;
    if (auto d = finder.lock())
      for (const auto& p : d->list().peers())
        if (p.id == to) name = p.name;
    if (auto t = center.lock()) t->rekeyPeer(from, to, name);
  });
  unsubscribe_.push_back([this, rebound] { discovery_->rebound.disconnect(rebound); });

  hub_ = std::make_shared<BoothHub>(config_.hub);
  auto gatewayHooks = BoothHub::gatewayHooks(hub_);
  // The gateway's callbacks already arrive on the main loop; it calls none before `start`.
  gatewayHooks.onFileSaved = [self](const std::filesystem::path& p) {
    if (auto e = self.lock(); e && e->phones_) e->phones_->fileSaved(p, true);
  };
  gatewayHooks.onBoothSaved = [self](const std::filesystem::path& p) {
    if (auto e = self.lock(); e && e->phones_) e->phones_->fileSaved(p, false);
  };
  gatewayHooks.onPhonePing = [self](const std::string& host, bool pair) {
    if (auto e = self.lock(); e && e->phones_) pair ? e->phones_->noteOnline(host) : e->phones_->touch(host);
  };
  gatewayHooks.onPhoneDownloaded = [self](const std::string& s) {
    if (auto e = self.lock(); e && e->phones_) e->phones_->downloaded(s);
  };
  gateway_ = HTTPGateway::create(loop_, net_, *settings_, config_.gateway, std::move(gatewayHooks));
  store_ = StoreBooth::create(
      loop_, *boothPool_, *settings_, hub_,
      [finder] {
        auto d = finder.lock();
        return d ? d->localIPs() : std::vector<std::string>{};
      },
      config_.booth);
  phones_ = std::make_unique<PhonePresence>(
      PhonePresence::Services{*settings_, *discovery_, *transfers_, *gateway_, *history_, *store_, *pool_},
      [self](const PhoneEvent& event) {
        if (auto e = self.lock()) e->events.emit(event);
      });

  // Each service is observed weakly: a late announcement after the engine
  // is gone does nothing.
  std::weak_ptr<Engine> weak = weak_from_this();
  auto relay = [weak] {
    if (auto e = weak.lock()) e->changed.emit();
  };
  auto id1 = settings_->willChange.connect([relay](const std::string&) { relay(); });
  auto id2 = discovery_->changed.connect(relay);
  auto id3 = transfers_->willChange.connect(relay);
  auto id4 = history_->willChange.connect(relay);
  auto id5 = store_->changed.connect(relay);
  unsubscribe_.push_back([this, id1, id2, id3, id4, id5] {
    settings_->willChange.disconnect(id1);
    discovery_->changed.disconnect(id2);
    transfers_->willChange.disconnect(id3);
    history_->willChange.disconnect(id4);
    store_->changed.disconnect(id5);
  });
}

// Returns a copy, so the caller's record does not follow later updates. A placeholder that is
// still listed wins; otherwise a typed address is looked up again under the id of the device bound
// to it.
std::optional<PeerDevice> Engine::peerById(const std::string& id) const {
  for (auto& p : discovery_->peers())
    if (p.id == id) return p;
  // A send queued for a typed address (by a command, before it answered)
  // waits for the device it became.
  if (PeerDevice::isManualId(id))
    for (auto& m : settings_->manualPeers())
      if (!m.deviceId.empty() && PeerDevice::manual(m.host, m.port, {}).id == id) return peerById(m.deviceId);
  return std::nullopt;
}

void Engine::start(EngineStart parts) {
  assertOnMain(loop_);
  if (started_) return;
  started_ = true;
  if (parts.receiving) transfers_->startReceiving();
  if (parts.discovery) discovery_->start();
  if (parts.queue) {
    transfers_->restoreQueue();
    if (parts.flushNow) transfers_->flushPending();
    transfers_->startRetryTimer();
  }

  if (parts.gateway) gateway_->start();
}

void Engine::relisten() {
  assertOnMain(loop_);
  // A restart on the same port can fail: the old listener closes asynchronously
  // and the new one binds the port at once.
  bool moved = discovery_->listeningPort() != settings_->port();
  if (moved || !discovery_->isListening()) discovery_->start();
  if (moved || !gateway_->isListening()) gateway_->start();
}

// The null checks matter when build() throws halfway: the destructor then gets here with some
// services never made.
void Engine::stop() {
  assertOnMain(loop_);
  if (gateway_) gateway_->stop();
  if (discovery_) discovery_->stop();
}

}  // namespace tessora
