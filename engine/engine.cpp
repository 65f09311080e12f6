#include "engine/engine.h"

#include "persist/paths.h"

namespace tessora {

std::shared_ptr<Engine> Engine::create(MainLoop& loop, NetContext& net, Notifier* notifier, EngineConfig config) {
  std::shared_ptr<Engine> engine(new Engine(loop, net, notifier, std::move(config)));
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
  transfers_ = TransferCenter::create(loop_, net_, *settings_, config_.transfer,
                                      TransferLinks{notifier_, history_.get(), identity_, known_});

  std::weak_ptr<TransferCenter> center = transfers_;
  discovery_ = DiscoveryService::create(
      loop_, net_, *settings_,
      [center](tcp::socket s) {
        if (auto t = center.lock()) t->handleInbound(std::move(s));
      },
      config_.discovery);
  discovery_->identity = identity_;
  discovery_->known = known_;
  std::weak_ptr<DiscoveryService> finder = discovery_;
  // A computer that connected to us enters the device list.
  transfers_->onDiscovered = [finder](const PeerDevice& p) {
    if (auto d = finder.lock()) d->list().upsert(p);
  };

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
  auto hooks = BoothHub::gatewayHooks(hub_);
  // The gateway's callbacks already arrive on the main loop; it calls none before `start`.
  std::weak_ptr<Engine> self = weak_from_this();
  auto tell = [self](EngineEvent event) {
    if (auto e = self.lock()) e->events.emit(event);
  };
  hooks.onFileSaved = [tell](const std::filesystem::path& p) { tell(events::PhoneFileSaved{p}); };
  hooks.onBoothSaved = [tell](const std::filesystem::path& p) { tell(events::StoreFileSaved{p}); };
  hooks.onPhonePing = [tell](const std::string& host, bool pair) { tell(events::PhonePinged{host, pair}); };
  hooks.onPhoneDownloaded = [tell](const std::string& s) { tell(events::PhoneDownloaded{s}); };
  gateway_ = HTTPGateway::create(loop_, net_, *settings_, config_.gateway, std::move(hooks));
  std::weak_ptr<HTTPGateway> gate = gateway_;
  transfers_->onCancelSession = [gate](const std::string& session) {
    if (auto g = gate.lock()) g->outbox().cancel(session);
  };
  store_ = StoreBooth::create(
      loop_, *boothPool_, *settings_, hub_,
      [finder] {
        auto d = finder.lock();
        return d ? d->localIPs() : std::vector<std::string>{};
      },
      config_.booth);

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

void Engine::start() {
  assertOnMain(loop_);
  if (started_) return;
  started_ = true;
  std::weak_ptr<Engine> weak = weak_from_this();
  auto tell = [weak](EngineEvent event) {
    if (auto e = weak.lock()) e->events.emit(event);
  };
  transfers_->livePeer = [weak](const std::string& id) -> std::optional<PeerDevice> {
    auto e = weak.lock();
    return e ? e->peerById(id) : std::nullopt;
  };
  discovery_->list().onPeerCameOnline = [weak](const PeerDevice& p) {
    if (auto e = weak.lock()) e->transfers_->flush(p);
  };
  discovery_->onPhoneClaimed = [tell](const std::string& ip) { tell(events::PhoneClaimedElsewhere{ip}); };
  transfers_->startReceiving();
  discovery_->start();
  transfers_->restoreQueue();
  transfers_->flushPending();
  transfers_->startRetryTimer();

  gateway_->start();
}

void Engine::stop() {
  assertOnMain(loop_);
  if (gateway_) gateway_->stop();
  if (discovery_) discovery_->stop();
}

}  // namespace tessora
