#include "app/app_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "booth/port_opener.h"
#include "core/errors.h"
#include "core/names.h"
#include "web/http_message.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

std::weak_ptr<AppState>& currentState() {
  static std::weak_ptr<AppState> state;
  return state;
}

std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

double secondsNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

bool isPhone(const PeerDevice& p) { return p.id == PeerDevice::phoneWebId; }

}  // namespace

const char* rawValue(AppDialog d) {
  switch (d) {
    case AppDialog::settings: return "settings";
    case AppDialog::manual: return "manual";
    case AppDialog::phone: return "phone";
    case AppDialog::store: return "store";
    case AppDialog::textComposer: return "textComposer";
    case AppDialog::incoming: return "incoming";
    case AppDialog::incomingText: return "incomingText";
    case AppDialog::help: return "help";
  }
  return "";
}

const char* rawValue(MainPage p) {
  switch (p) {
    case MainPage::welcome: return "welcome";
    case MainPage::chat: return "chat";
    case MainPage::settings: return "settings";
    case MainPage::phone: return "phone";
    case MainPage::store: return "store";
    case MainPage::addIP: return "addIP";
    case MainPage::history: return "history";
    case MainPage::help: return "help";
  }
  return "";
}

std::string PhoneIP::normalize(const std::string& text) {
  std::string s = trimmed(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s = s.substr(0, pct);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.rfind("::ffff:", 0) == 0) s = s.substr(7);
  return s.empty() ? "手机" : s;
}

Signal<const std::string&>& AppCommands::center() {
  static Signal<const std::string&> signal;
  return signal;
}

// ---- construction ----

std::shared_ptr<AppState> AppState::create(MainLoop& loop, NetContext& net, Platform& platform, AppStateConfig config) {
  std::shared_ptr<AppState> state(new AppState(loop, net, platform, std::move(config)));
  state->construct();
  return state;
}

AppState::AppState(MainLoop& loop, NetContext& net, Platform& platform, AppStateConfig config)
    : loop_(loop), net_(net), platform_(platform), config_(std::move(config)),
      loopGate_(std::make_shared<LoopGate>(loop)) {}

AppState::~AppState() {
  loopGate_->close();
  for (auto& undo : bag_) undo();
  if (http_) http_->stop();
  if (discovery_) discovery_->stop();
}

void AppState::construct() {
  auto domain = config_.domain ? config_.domain : SettingsDomain::open(SettingsDomain::standardName);
  settings_ = std::make_unique<SettingsStore>(domain, true);
  transfers_ = TransferCenter::create(loop_, net_, *settings_, config_.transfer, &platform_.notifier);
  std::weak_ptr<TransferCenter> engine = transfers_;
  discovery_ = DiscoveryService::create(
      loop_, net_, *settings_,
      [engine](tcp::socket s) {
        if (auto t = engine.lock()) t->handleInbound(std::move(s));
      },
      config_.discovery);
  std::weak_ptr<DiscoveryService> finder = discovery_;
  transfers_->onDiscovered = [finder](const PeerDevice& p) {
    if (auto d = finder.lock()) d->list().upsert(p);
  };
  http_ = HTTPGateway::create(loop_, net_, *settings_, config_.gateway);
  history_ = std::make_unique<HistoryStore>(config_.historyFile);
  hub_ = std::make_shared<BoothHub>(config_.hub);
  BoothHub::attach(http_, hub_);
  store_ = StoreBooth::create(
      loop_, *settings_, hub_,
      [finder] {
        auto d = finder.lock();
        return d ? d->localIPs() : std::vector<std::string>{};
      },
      config_.booth);
  transfers_->history = history_.get();

  // Each service is observed weakly: a late announcement after this object
  // is gone does nothing.
  std::weak_ptr<AppState> weak = weak_from_this();
  auto relay = [weak] {
    if (auto s = weak.lock()) s->willChange.emit();
  };
  auto id1 = settings_->willChange.connect([relay](const std::string&) { relay(); });
  auto id2 = discovery_->changed.connect(relay);
  auto id3 = transfers_->willChange.connect(relay);
  auto id4 = history_->willChange.connect(relay);
  auto id5 = store_->changed.connect(relay);
  bag_.push_back([this, id1, id2, id3, id4, id5] {
    settings_->willChange.disconnect(id1);
    discovery_->changed.disconnect(id2);
    transfers_->willChange.disconnect(id3);
    history_->willChange.disconnect(id4);
    store_->changed.disconnect(id5);
  });
}

std::function<void()> AppState::weakly(std::function<void(AppState&)> fn) {
  std::weak_ptr<AppState> weak = weak_from_this();
  return [weak, fn = std::move(fn)] {
    if (auto s = weak.lock()) fn(*s);
  };
}

std::shared_ptr<AppState> AppState::current() { return currentState().lock(); }

void AppState::start() {
  currentState() = weak_from_this();
  transfers_->senderId = discovery_->deviceId();
  transfers_->senderName = settings_->deviceName();
  std::weak_ptr<AppState> weak = weak_from_this();
  transfers_->livePeer = [weak](const std::string& id) -> std::optional<PeerDevice> {
    auto s = weak.lock();
    return s ? s->peerById(id) : std::nullopt;
  };
  discovery_->list().onPeerCameOnline = [weak](const PeerDevice& p) {
    if (auto s = weak.lock()) s->transfers_->flush(p);
  };
  discovery_->onPhoneClaimed = [weak](const std::string& ip) {
    if (auto s = weak.lock()) s->dropPhone(ip);
  };
  discovery_->start();
  transfers_->restoreQueue();
  transfers_->flushPending();
  transfers_->startRetryTimer();

  // The gateway's callbacks already arrive on the main loop.
  http_->onFileSaved = [weak](const fs::path& p) {
    if (auto s = weak.lock()) s->rememberPhoneFile(p);
  };
  http_->onBoothSaved = [weak](const fs::path& p) {
    if (auto s = weak.lock()) s->rememberStoreFile(p);
  };
  http_->onPhonePing = [weak](const std::string& host, bool pair) {
    if (auto s = weak.lock()) pair ? s->notePhoneOnline(host) : s->touchPhone(host);
  };
  http_->onPhoneDownloaded = [weak](const std::string& session) {
    if (auto s = weak.lock()) s->phoneDownloaded(session);
  };
  std::weak_ptr<HTTPGateway> gate = http_;
  transfers_->onCancelSession = [gate](const std::string& session) {
    if (auto g = gate.lock()) g->outbox().cancel(session);
  };
  http_->start();
  // Asking the desktop for permission to notify: nothing to ask here.
}

void AppState::followEngine() {
  if (following_) return;
  following_ = true;
  std::weak_ptr<AppState> weak = weak_from_this();
  auto offer = transfers_->offerArrived.connect([weak](const IncomingOffer&) {
    if (auto s = weak.lock()) {
      s->hadOffer_ = true;
      s->setDialog(AppDialog::incoming);
    }
  });
  // The engine announces before it changes: look after the change has happened.
  auto change = transfers_->willChange.connect([this, weak] {
    if (!hadOffer_) return;
    loop_.post([weak] {
      auto s = weak.lock();
      if (!s) return;
      if (s->hadOffer_ && !s->transfers_->incoming()) {
        s->hadOffer_ = false;
        if (s->dialog_ == AppDialog::incoming) s->setDialog(std::nullopt);
      }
    });
  });
  auto text = transfers_->textArrived.connect([weak](const IncomingText& t) {
    if (auto s = weak.lock()) {
      s->rememberIncomingText(t);
      s->transfers_->clearIncomingText();
    }
  });
  auto command = AppCommands::center().connect([weak](const std::string& name) {
    auto s = weak.lock();
    if (!s) return;
    if (name == AppCommands::openSettings) {
      s->setDialog(AppDialog::settings);
      s->setPage(MainPage::settings);
    } else if (name == AppCommands::openHelp) {
      s->setDialog(AppDialog::help);
      s->setPage(MainPage::help);
    }
  });
  bag_.push_back([this, offer, change, text, command] {
    transfers_->offerArrived.disconnect(offer);
    transfers_->willChange.disconnect(change);
    transfers_->textArrived.disconnect(text);
    AppCommands::center().disconnect(command);
  });
}

// ---- pages and dialogs ----

void AppState::openChat(const PeerDevice& peer) {
  setSelectedPeer(peer);
  setPage(MainPage::chat);
  setDialog(std::nullopt);
}

void AppState::openDialog(AppDialog d) {
  setDialog(d);
  switch (d) {
    case AppDialog::settings: setPage(MainPage::settings); break;
    case AppDialog::manual: setPage(MainPage::addIP); break;
    case AppDialog::phone:
      setPage(MainPage::phone);
      setWaitingForPhone(!phoneIsLive());
      break;
    case AppDialog::store:
      setPage(MainPage::store);
      if (!store_->session()) store_->open();
      break;
    case AppDialog::textComposer: setPage(MainPage::chat); break;
    case AppDialog::help: setPage(MainPage::help); break;
    case AppDialog::incoming:
    case AppDialog::incomingText: break;
  }
}

void AppState::closeDialog() {
  if (dialog_ == AppDialog::incoming) transfers_->rejectIncoming();
  if (dialog_ == AppDialog::incomingText) transfers_->clearIncomingText();
  setDialog(std::nullopt);
  setShowSettings(false);
  setShowManual(false);
  setShowPhone(false);
  setShowTextComposer(false);
}

void AppState::toggleMulti(const std::string& id) {
  auto ids = multiIDs_;
  if (!ids.erase(id)) ids.insert(id);
  setMultiIDs(std::move(ids));
}

// ---- sending ----

std::optional<PeerDevice> AppState::peerById(const std::string& id) const {
  for (auto& p : discovery_->peers())
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<PeerDevice> AppState::phoneEntry() const { return peerById(PeerDevice::phoneWebId); }

std::optional<std::string> AppState::sendFiles(const PeerDevice& to, const std::vector<fs::path>& urls) {
  if (urls.empty()) return std::nullopt;
  if (isPhone(to)) {
    sendToPhone(urls);
    return std::nullopt;
  }
  transfers_->senderId = discovery_->deviceId();
  transfers_->senderName = settings_->deviceName();
  // The engine sends from the settings as they are now; it runs in the
  // background and reports through its rows.
  auto deviceId = discovery_->deviceId();
  auto name = settings_->deviceName();
  return transfers_->send(to, urls, deviceId, name);
}

void AppState::pickAndSend(const PeerDevice& to) {
  ChooserRequest request{"选择要发给「" + to.name + "」的文件或文件夹", "发送"};
  platform_.chooser.choose(request, [weak = weak_from_this(), to](std::optional<std::vector<fs::path>> chosen) {
    auto s = weak.lock();
    if (s && chosen && !chosen->empty()) s->sendFiles(to, *chosen);
  });
}

std::optional<fs::path> AppState::droppedURL(const DroppedItem& item) {
  if (item.file) return item.file;
  if (!item.bytes) return std::nullopt;
  // A text/uri-list: the first line that is a file URL.
  std::string text = *item.bytes;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string line = trimmed(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("file://", 0) != 0) continue;
    std::string rest = line.substr(7);
    // file://host/path: only this computer's files.
    auto slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    auto decoded = http::percentDecode(rest.substr(slash));
    if (!decoded || decoded->find('\0') != std::string::npos) continue;
    return fs::path(*decoded);
  }
  return std::nullopt;
}

void AppState::sendDropped(const PeerDevice& to, const std::vector<DroppedItem>& items) {
  std::vector<fs::path> urls;
  for (auto& item : items)
    if (auto url = droppedURL(item)) urls.push_back(*url);
  if (!urls.empty()) sendFiles(to, urls);
}

void AppState::sendDroppedMany(const std::vector<DroppedItem>& items) {
  std::vector<fs::path> urls;
  for (auto& item : items)
    if (auto url = droppedURL(item)) urls.push_back(*url);
  if (!urls.empty()) sendToMany(urls);
}

void AppState::sendToMany(const std::vector<fs::path>& urls) {
  std::vector<PeerDevice> targets;
  for (auto& p : discovery_->peers())
    if (multiIDs_.count(p.id)) targets.push_back(p);
  for (auto& t : targets) sendFiles(t, urls);
  setPickingMany(false);
  setMultiIDs({});
  if (!targets.empty()) openChat(targets.front());
}

void AppState::pickAndSendMany() {
  std::string names;
  for (auto& p : discovery_->peers())
    if (multiIDs_.count(p.id)) names += (names.empty() ? "" : "、") + p.name;
  if (names.empty()) return;
  platform_.chooser.choose({"发给：" + names, "发送"}, [weak = weak_from_this()](std::optional<std::vector<fs::path>> chosen) {
    auto s = weak.lock();
    if (s && chosen && !chosen->empty()) s->sendToMany(*chosen);
  });
}

void AppState::pasteToCurrent() {
  auto files = platform_.clipboard.files();
  if (!files.empty()) {
    if (pickingMany_ && !multiIDs_.empty())
      sendToMany(files);
    else if (selectedPeer_)
      sendFiles(*selectedPeer_, files);
    return;
  }
  if (platform_.focus.textFieldFocused()) return;
  auto text = trimmed(platform_.clipboard.text());
  if (!text.empty() && selectedPeer_) {
    setTextDraft(text);
    sendComposer();
  }
}

void AppState::sendClipboard(const PeerDevice&) {
  auto text = trimmed(platform_.clipboard.text());
  if (text.empty()) return;
  setTextDraft(text);
  sendComposer();
}

void AppState::appendLine(ChatLine line) {
  willChange.emit();
  messages_.push_back(std::move(line));
}

void AppState::sendComposer() {
  auto text = trimmed(textDraft_);
  if (!selectedPeer_ || text.empty()) return;
  auto peer = *selectedPeer_;
  if (isPhone(peer)) {
    http_->outbox().enqueueText(text);
    appendLine({makeUUID(), PeerDevice::phoneWebId, peer.name, true, text, Clock::now()});
    setTextDraft("");
    ensurePhonePeer("");
    return;
  }
  auto deviceId = discovery_->deviceId();
  auto name = settings_->deviceName();
  transfers_->sendText(peer, text, deviceId, name);
  appendLine({makeUUID(), peer.id, peer.name, true, text, Clock::now()});
  setTextDraft("");
}

void AppState::sendPhoneText(const std::string& text) {
  auto t = trimmed(text);
  if (t.empty()) return;
  http_->outbox().enqueueText(t);
  auto entry = phoneEntry();
  appendLine({makeUUID(), PeerDevice::phoneWebId, entry ? entry->name : phoneName, true, t, Clock::now()});
  ensurePhonePeer("");
}

void AppState::rememberIncomingText(const IncomingText& t) {
  std::optional<PeerDevice> sender;
  for (auto& p : discovery_->peers())
    if (p.name == t.peerName) {
      sender = p;
      break;
    }
  appendLine({makeUUID(), sender ? sender->id : t.peerName, t.peerName, false, t.body, Clock::now()});
  if (settings_->autoCopyText()) {
    platform_.clipboard.clear();
    platform_.clipboard.setText(t.body);
  }
  // A half-typed message stays with the device it was typed for.
  if (sender && textDraft_.empty()) {
    setSelectedPeer(*sender);
    setPage(MainPage::chat);
  }
}

void AppState::addManual() {
  auto host = trimmed(manualHost_);
  if (host.empty()) return;
  uint16_t port = SettingsStore::defaultPort;
  unsigned value = 0;
  auto& text = manualPort_;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535) port = uint16_t(value);
  discovery_->list().addManual(host, port);
  for (auto& p : discovery_->peers())
    if (p.host == host && p.port == port) {
      openChat(p);
      break;
    }
  setDialog(std::nullopt);
  setShowManual(false);
  setManualHost("");
}

// ---- phones ----

void AppState::ensurePhonePeer(const std::string& rawHost) {
  std::string h = trimmed(rawHost);
  std::string host = h;
  if (h.empty() || h == "127.0.0.1" || h == "::1" || h == "localhost") {
    auto entry = phoneEntry();
    if (entry && entry->host != "网页" && entry->host != "手机")
      host = entry->host;
    else
      host = h.empty() ? "手机" : h;
  }
  PeerDevice p;
  p.id = PeerDevice::phoneWebId;
  p.name = phoneName;
  p.host = host;
  p.port = settings_->port();
  p.httpPort = uint16_t(settings_->port() - 1);
  p.os = "手机";
  p.lastSeen = Clock::now();
  p.via = phoneName;
  discovery_->list().upsert(p);
}

void AppState::touchPhone(const std::string& host) {
  if (!phoneEntry()) return;
  // A poll from a listed computer's address does not move the phone there.
  auto n = PhoneIP::normalize(host);
  for (auto& p : discovery_->peers())
    if (!isPhone(p) && PhoneIP::normalize(p.host) == n) return;
  ensurePhonePeer(host);
}

// A phone's arrival shows its chat, but never takes away a page the user
// opened on purpose (settings, store code, history, help, add-address).
// Nor a conversation with words typed in it: Return would send them to the phone.
bool AppState::phoneMayTakeOver() const {
  if (!textDraft_.empty()) return false;
  return page_ == MainPage::welcome || page_ == MainPage::chat || page_ == MainPage::phone;
}

bool AppState::phoneIsLive() const {
  auto entry = phoneEntry();
  return entry && Clock::now() - entry->lastSeen < PeerDevice::phoneOnlineWindow;
}

void AppState::notePhoneOnline(const std::string& host) {
  auto n = PhoneIP::normalize(host);
  bool local = n == "127.0.0.1" || n == "::1" || n == "localhost" || n == "手机";
  if (!local)
    for (auto& p : discovery_->peers())
      if (!isPhone(p) && PhoneIP::normalize(p.host) == n) return;
  bool wasLive = phoneIsLive();
  ensurePhonePeer(n);
  setWaitingForPhone(false);
  auto entry = phoneEntry();
  if (!entry) return;
  if (!wasLive) {
    bool said = std::any_of(messages_.begin(), messages_.end(), [](const ChatLine& l) {
      return l.peerId == PeerDevice::phoneWebId && l.text.find("已连通") != std::string::npos;
    });
    if (!said) appendLine({makeUUID(), PeerDevice::phoneWebId, phoneName, false, phoneArrivedLine, Clock::now()});
    if (!local) transfers_->notify("手机已连通", "可以给手机发文件了");
  }
  if (phoneMayTakeOver()) openChat(*entry);
  if (!local) discovery_->broadcastPhoneClaim(n);
}

void AppState::dropPhone(const std::string& claimedIP) {
  auto n = PhoneIP::normalize(claimedIP);
  if (n.empty() || n == "手机") return;
  auto entry = phoneEntry();
  if (!entry || PhoneIP::normalize(entry->host) != n) return;
  discovery_->removePhonePeer();
  if (selectedPeer_ && isPhone(*selectedPeer_)) {
    setSelectedPeer(std::nullopt);
    if (page_ == MainPage::chat) setPage(MainPage::welcome);
  }
}

std::string AppState::phoneURL() const {
  auto& ips = discovery_->localIPs();
  return "http://" + (ips.empty() ? std::string("本机IP") : ips.front()) + ":" +
         std::to_string(int(settings_->port()) - 1);
}

void AppState::sendToPhone(const std::vector<fs::path>& urls, PhoneQueued done) {
  ensurePhonePeer("");
  // Packing a folder can take long: off the main loop, back for the row.
  std::weak_ptr<AppState> weak = weak_from_this();
  std::shared_ptr<HTTPGateway> web = http_;
  auto loop = loopGate_;
  std::thread([weak, web, loop, urls, done] {
    std::optional<PhoneJob> job;
    std::string error;
    try {
      job = web->outbox().enqueue(urls);
    } catch (const AppError& e) {
      error = e.what();
    } catch (const std::exception&) {
      error = "发给手机失败";
    }
    loop->post([weak, job, error, done] {
      auto s = weak.lock();
      if (!s) return;
      if (job) {
        TransferItem row;
        row.id = makeUUID();
        row.sessionId = job->sessionId;
        row.direction = TransferItem::Direction::send;
        row.peerName = phoneName;
        row.title = job->title;
        row.total = job->size;
        row.state = TransferState::waitingPhone;
        row.detail = "手机打开网页后点「保存到手机」";
        row.fileCount = job->count;
        row.localPath = job->localPath;
        s->transfers_->insertRow(row);
      } else {
        s->transfers_->fail(phoneName, error, std::nullopt);
      }
      if (done) done(job, error);
    });
  }).detach();
}

void AppState::phoneDownloaded(const std::string& sessionId) {
  transfers_->mark(sessionId, TransferState::completed, "手机已保存");
  std::string title = "文件";
  for (auto& row : transfers_->items())
    if (row.sessionId == sessionId) {
      title = row.title;
      auto total = row.total;
      transfers_->mutate(row.id, [total](TransferItem& r) { r.done = total; });
      break;
    }
  transfers_->notify("已发到手机", title);
}

void AppState::rememberWebFile(const fs::path& url, bool fromPhone) {
  const char* from = fromPhone ? phoneName : "门店码";
  if (fromPhone) {
    auto entry = phoneEntry();
    notePhoneOnline(entry ? entry->host : "手机");
  }
  struct stat st{};
  uint64_t size = ::stat(url.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  std::string name = url.filename().string();
  TransferItem row;
  row.id = makeUUID();
  row.sessionId = makeUUID();
  row.direction = TransferItem::Direction::receive;
  row.peerName = from;
  row.title = name;
  row.total = row.done = size;
  row.state = TransferState::completed;
  row.detail = fromPhone ? "已保存" : "门店码投递";
  row.fileCount = 1;
  row.localPath = url.string();
  transfers_->insertRow(row);
  if (fromPhone && phoneMayTakeOver())
    if (auto entry = phoneEntry()) openChat(*entry);
  transfers_->notify(fromPhone ? "手机发来文件" : "门店码收到文件", name);
  history_->add({makeUUID(), name, from, url.string(), "", secondsNow(), "recv"});
  if (!fromPhone) store_->noteIncoming(url);
}

void AppState::rememberPhoneFile(const fs::path& url) { rememberWebFile(url, true); }

void AppState::rememberStoreFile(const fs::path& url) { rememberWebFile(url, false); }

bool closeStoreCode(AppState& state) {
  // Synchronous: the detached deletion of closeLast would not outlive the process.
  if (auto m = PortOpener::lastMapping())
    PortOpener::soap(m->control, m->service, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(m->port)}, {"NewProtocol", "TCP"}});
  auto& booth = state.store();
  if (!booth.session()) return false;
  booth.close();
  booth.waitForFarewells(std::chrono::seconds(5));
  return true;
}

}  // namespace tessora
