#include "app/app_state.h"


#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/errors.h"
#include "core/names.h"
#include "core/port_text.h"
#include "web/http_message.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {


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

// ---- construction ----

std::shared_ptr<AppState> AppState::create(MainLoop& loop, NetContext& net, Platform& platform, AppStateConfig config) {
  auto engine = Engine::create(loop, net, &platform.notifier, std::move(config));
  std::shared_ptr<AppState> state(new AppState(loop, platform, std::move(engine)));
  state->construct();
  return state;
}

AppState::AppState(MainLoop& loop, Platform& platform, std::shared_ptr<Engine> engine)
    : loop_(loop),
      platform_(platform),
      engine_(std::move(engine)),
      settings_(&engine_->settings()),
      transfers_(&engine_->transfers()),
      discovery_(&engine_->discovery()),
      http_(&engine_->gateway()),
      history_(&engine_->history()) {}

AppState::~AppState() {
  for (auto& undo : bag_) undo();
}

void AppState::construct() {
  // The engine is observed weakly: a late announcement after this object
  // is gone does nothing.
  std::weak_ptr<AppState> weak = weak_from_this();
  auto changed = engine_->changed.connect([weak] {
    if (auto s = weak.lock()) s->willChange.emit();
  });
  auto heard = engine_->events.connect([weak](const EngineEvent& event) {
    if (auto s = weak.lock()) s->hear(event);
  });
  // A typed address became a device: its conversation goes with it.
  auto rebound = discovery_->rebound.connect([weak](const std::string& from, const std::string& to) {
    if (auto s = weak.lock()) s->rekey(from, to);
  });
  bag_.push_back([this, changed, heard, rebound] {
    engine_->changed.disconnect(changed);
    engine_->events.disconnect(heard);
    discovery_->rebound.disconnect(rebound);
  });
}

void AppState::start() {
  assertOnMain(loop_);
  engine_->start();
  // Asking the desktop for permission to notify: nothing to ask here.
}

void AppState::hear(const EngineEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PhoneOnline>) {
          setWaitingForPhone(false);
          bool said = std::any_of(messages_.begin(), messages_.end(),
                                  [](const ChatLine& l) { return l.kind == ChatLine::Kind::phoneArrived; });
          if (e.arrived && !said)
            appendLine({makeUUID(), PeerDevice::phoneWebId, phoneName, false, phoneArrivedLine, Clock::now(),
                        ChatLine::Kind::phoneArrived});
          if (phoneMayTakeOver()) openChat(e.entry);
        } else if constexpr (std::is_same_v<E, events::WebFileArrived>) {
          if (e.fromPhone && phoneMayTakeOver())
            if (auto entry = phoneEntry()) openChat(*entry);
        } else if constexpr (std::is_same_v<E, events::PhoneLeft>) {
          if (selectedPeer_ && isPhone(*selectedPeer_)) {
            setSelectedPeer(std::nullopt);
            if (page_ == MainPage::chat) setPage(MainPage::welcome);
          }
        }
      },
      event);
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
  auto command = commands_.posted.connect([weak](const std::string& name) {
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
    commands_.posted.disconnect(command);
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
    // Viewing the pane lights nothing: a code invites strangers in (and may
    // ask the router for a port), so only the pane's button opens one.
    case AppDialog::store: setPage(MainPage::store); break;
    case AppDialog::textComposer: setPage(MainPage::chat); break;
    case AppDialog::help: setPage(MainPage::help); break;
    case AppDialog::incoming:
    case AppDialog::incomingText: break;
  }
}

void AppState::leaveSettings() {
  engine_->relisten();
  setPage(selectedPeer_ ? MainPage::chat : MainPage::welcome);
  setDialog(std::nullopt);
}

void AppState::closeDialog() {
  if (dialog_ == AppDialog::incoming)
    if (auto& offer = transfers_->incoming()) transfers_->rejectIncoming(offer->id);
  if (dialog_ == AppDialog::incomingText) transfers_->clearIncomingText();
  setDialog(std::nullopt);
  setShowSettings(false);
  setShowManual(false);
  setShowPhone(false);
  setShowTextComposer(false);
}

void AppState::offerFiles(std::vector<fs::path> files) { set(pendingFiles_, std::move(files)); }

void AppState::pickFilesToOffer() {
  platform_.chooser.choose({"选择要发送的文件或文件夹", "选好了"},
                           [weak = weak_from_this()](std::optional<std::vector<fs::path>> chosen) {
                             auto s = weak.lock();
                             if (!s || !chosen) return;
                             std::vector<std::string> given;
                             for (auto& p : *chosen) given.push_back(p.string());
                             auto files = chosenFiles(given);
                             if (!files.empty()) s->offerFiles(std::move(files));
                           });
}

void AppState::sendPendingTo(const PeerDevice& to) {
  if (pendingFiles_.empty()) return;
  auto files = pendingFiles_;
  set(pendingFiles_, {});
  sendFiles(to, files);
  openChat(to);
}

std::vector<fs::path> chosenFiles(const std::vector<std::string>& given, std::vector<std::string>* refused) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (auto& text : given) {
    std::optional<fs::path> path;
    if (text.rfind("file://", 0) == 0) {
      // Only this computer's files: no host, or localhost.
      std::string rest = text.substr(7);
      auto slash = rest.find('/');
      std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
      if (slash != std::string::npos && (host.empty() || host == "localhost"))
        if (auto decoded = http::percentDecode(rest.substr(slash)); decoded && decoded->find('\0') == std::string::npos)
          path = fs::path(*decoded);
    } else if (!text.empty() && text.find('\0') == std::string::npos) {
      path = fs::path(text);
    }
    std::error_code ec;
    auto status = path && path->is_absolute() ? fs::status(*path, ec) : fs::file_status{};
    bool ok = path && path->is_absolute() && !ec && (fs::is_regular_file(status) || fs::is_directory(status));
    if (!ok) {
      if (refused) refused->push_back(text);
      continue;
    }
    auto normal = path->lexically_normal();
    // "/a/b/" is the folder "/a/b".
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    if (seen.insert(normal).second) out.push_back(normal);
  }
  // What lies inside another handed-over folder goes out with it already.
  auto inside = [](const fs::path& item, const fs::path& folder) {
    auto [f, i] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    return f == folder.end() && i != item.end();
  };
  std::vector<fs::path> kept;
  for (auto& item : out)
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& other) { return inside(item, other); }))
      kept.push_back(item);
  return kept;
}

void AppState::toggleMulti(const std::string& id) {
  auto ids = multiIDs_;
  if (!ids.erase(id)) ids.insert(id);
  setMultiIDs(std::move(ids));
}

// ---- sending ----

std::optional<PeerDevice> AppState::peerById(const std::string& id) const { return engine_->peerById(id); }

std::optional<PeerDevice> AppState::phoneEntry() const { return peerById(PeerDevice::phoneWebId); }

std::optional<std::string> AppState::sendFiles(const PeerDevice& to, const std::vector<fs::path>& urls) {
  if (urls.empty()) return std::nullopt;
  if (isPhone(to)) {
    sendToPhone(urls);
    return std::nullopt;
  }
  // The engine sends from the settings as they are now; it runs in the
  // background and reports through its rows.
  return transfers_->send(to, urls);
}

void AppState::pickAndSend(const PeerDevice& to, ChooserRequest::Pick pick) {
  ChooserRequest request{"选择要发给「" + to.name + "」的文件或文件夹", "发送", pick};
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

void AppState::rekey(const std::string& from, const std::string& to) {
  willChange.emit();
  for (auto& line : messages_)
    if (line.peerId == from) line.peerId = to;
  if (selectedPeer_ && selectedPeer_->id == from)
    if (auto live = peerById(to)) selectedPeer_ = live;
  if (multiIDs_.erase(from)) multiIDs_.insert(to);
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
    appendLine({makeUUID(), PeerDevice::phoneWebId, peer.name, true, text, Clock::now()});
    engine_->phones().sendText(peer.name, text);
    setTextDraft("");
    return;
  }
  transfers_->sendText(peer, text);
  appendLine({makeUUID(), peer.id, peer.name, true, text, Clock::now()});
  setTextDraft("");
}

void AppState::sendPhoneText(const std::string& text) {
  auto t = trimmed(text);
  if (t.empty()) return;
  auto entry = phoneEntry();
  appendLine({makeUUID(), PeerDevice::phoneWebId, entry ? entry->name : phoneName, true, t, Clock::now()});
  engine_->phones().sendText(entry ? entry->name : phoneName, t);
}

namespace {
// The pinned record of a peer: by its id, or for a hand-added address by
// whoever answered there last.
std::optional<KnownDevice> knownRecord(KnownDevices& known, const PeerDevice& peer) {
  if (peer.id.rfind("manual-", 0) == 0) return known.findByAddress(peer.host, peer.port);
  return known.find(peer.id);
}
}  // namespace

AppState::MeetingCode AppState::meetingCode(const PeerDevice& peer) {
  MeetingCode out;
  auto& known = engine_->knownDevices();
  if (auto k = knownRecord(known, peer)) {
    out.code = meetCodeOfKeys(engine_->identity().deviceKey().publicKey(), k->key);
    out.fromKeys = true;
    out.checked = k->checked;
    if (known.claimedOtherwise(k->id)) {
      out.trust = MeetingCode::Trust::changed;
      out.trustText = std::string(PeerTrust::changedText) + "，先别发，问清楚再点「重新认这台设备」";
    } else if (k->checked) {
      out.trust = MeetingCode::Trust::checked;
      out.trustText = "身份已验证，见面码核对过";
    } else {
      out.trust = MeetingCode::Trust::verified;
      out.trustText = "身份已验证，见面码还没核对";
    }
    return out;
  }
  // A stand-in id is never seen by the other side: no code could match.
  if (peer.id.rfind("manual-", 0) == 0 || peer.id.rfind("bonjour-", 0) == 0 || peer.id.rfind("tcp-", 0) == 0) {
    out.pending = "第一次连上后显示见面码";
    return out;
  }
  out.code = MeetCode::of(engine_->identity().deviceId(), peer.id);
  out.trust = MeetingCode::Trust::unverified;
  out.trustText = "身份未验证（对方的版本不带身份）";
  return out;
}

void AppState::markMeetingCodeChecked(const PeerDevice& peer, bool checked) {
  auto k = knownRecord(engine_->knownDevices(), peer);
  if (!k) return;
  willChange.emit();
  engine_->knownDevices().setChecked(k->id, checked);
}

void AppState::trustNewIdentity(const PeerDevice& peer, bool shownKeyOnly) {
  std::string id = peer.id;
  if (auto k = knownRecord(engine_->knownDevices(), peer)) id = k->id;
  willChange.emit();
  auto& known = engine_->knownDevices();
  // From the window: the key its warning showed, not whoever calls next.
  // By the device's id typed on the command line: the old pin goes.
  if (shownKeyOnly) {
    if (!known.acceptClaim(id)) return;
  } else {
    known.forget(id);
  }
  settings().clearFavoriteKey(id);
  if (!TransferCenter::shouldQueue(peer)) transfers().flush(peer);
}

void AppState::rememberIncomingText(const IncomingText& t) {
  // By id, never by name: a name is anyone's to take.
  std::optional<PeerDevice> sender;
  if (!t.peerId.empty())
    for (auto& p : discovery_->peers())
      if (p.id == t.peerId) {
        sender = p;
        break;
      }
  // A claim on a pinned id gets a thread of its own, never one it could name.
  auto thread = sender ? sender->id : t.peerId.empty() ? "claim:" + makeUUID() : t.peerId;
  appendLine({makeUUID(), thread, t.peerName, false, t.body, Clock::now()});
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
  // What is no port leaves the default: the form has no place for an error.
  uint16_t port = parsePort(manualPort_, PortFloor::any).value_or(SettingsStore::defaultPort);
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

void AppState::removePeer(const std::string& id) {
  if (id.empty() || id == PeerDevice::phoneWebId) return;
  willChange.emit();
  discovery_->list().remove(id);
  if (selectedPeer_ && selectedPeer_->id == id) {
    setSelectedPeer(std::nullopt);
    if (page_ == MainPage::chat) setPage(MainPage::welcome);
  }
  if (multiIDs_.count(id)) {
    auto ids = multiIDs_;
    ids.erase(id);
    setMultiIDs(std::move(ids));
  }
}

// ---- phones ----

// A phone's arrival shows its chat, but never takes away a page the user
// opened on purpose (settings, store code, history, help, add-address).
// Nor a conversation with words typed in it: Return would send them to the phone.
bool AppState::phoneMayTakeOver() const {
  if (!textDraft_.empty()) return false;
  return page_ == MainPage::welcome || page_ == MainPage::chat || page_ == MainPage::phone;
}

void AppState::renewPhoneLink() {
  willChange.emit();
  http_->renewPhoneLink();
}

bool closeStoreCode(AppState& state) {
  auto& booth = state.store();
  booth.closeMappingNow();
  bool lit = booth.session().has_value();
  if (lit) booth.close();
  // Also a code closed earlier whose farewell still waits in the pool.
  booth.waitForFarewells(std::chrono::seconds(5));
  return lit;
}

}  // namespace tessora
