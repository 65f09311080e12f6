#include "app/app_state.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/errors.h"
#include "core/names.h"

namespace tessora {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The return after it covers values outside the enum.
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

// The undo functions use engine_ and the service pointers, which are still valid here because
// members are destroyed only after this body has run.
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
  // Capturing the raw this is fine for these functions: they are kept in bag_ and called from the
  // destructor, while the object still exists.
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

// Sets the dialog and the matching page together, so a front end can follow either one. The two
// incoming dialogs have no page of their own and leave the current one in place.
void AppState::openDialog(AppDialog d) {
  setDialog(d);
  switch (d) {
    case AppDialog::settings: setPage(MainPage::settings); break;
    case AppDialog::manual: setPage(MainPage::addIP); break;
    case AppDialog::phone:
      setPage(MainPage::phone);
      // The waiting state is shown only if no phone was seen within the online window.
      // notePhoneOnline() ends it.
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
  // Dismissing the incoming dialog is an answer: the offer is rejected. The offer may already be
  // gone, because the dialog is closed one loop turn after it ends. dialog_ is tested here before
  // it is reset below.
  if (dialog_ == AppDialog::incoming)
    if (auto& offer = transfers_->incoming()) transfers_->rejectIncoming(offer->id);
  if (dialog_ == AppDialog::incomingText) transfers_->clearIncomingText();
  setDialog(std::nullopt);
  setShowSettings(false);
  setShowManual(false);
  setShowPhone(false);
  setShowTextComposer(false);
}

// erase() returns the number of ids removed, so zero means the id was absent and has to be added.
// Working on a copy lets setMultiIDs() emit willChange before the set changes.
void AppState::toggleMulti(const std::string& id) {
  auto ids = multiIDs_;
  if (!ids.erase(id)) ids.insert(id);
  setMultiIDs(std::move(ids));
}

std::optional<PeerDevice> AppState::peerById(const std::string& id) const { return engine_->peerById(id); }

std::optional<PeerDevice> AppState::phoneEntry() const { return peerById(PeerDevice::phoneWebId); }

// ---- phones ----

// A phone's arrival shows its chat, but never takes away a page the user
// opened on purpose (settings, store code, history, help, add-address).
// Nor a conversation with words typed in it: Return would send them to the phone.
bool AppState::phoneMayTakeOver() const {
  if (!textDraft_.empty()) return false;
  return page_ == MainPage::welcome || page_ == MainPage::chat || page_ == MainPage::phone;
}

}  // namespace tessora
