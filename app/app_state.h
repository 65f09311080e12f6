// AppState: the window's view model over the engine. It holds what the user
// interface shows (page, dialog, selected device, chat lines, the text being
// typed, the multi-select and add-address state) and turns the engine's
// events into it; every user action that sends something goes through it.
// Owns its engine (and so every service) and the view's fields; runs on the
// main loop for the whole run, like the engine's events it hears.
// Toolkit-free, so the headless application is this object without a window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/language.h"
#include "core/signal.h"
#include "engine/engine.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "platform/platform.h"

namespace tessora {

enum class MainPage { welcome, chat, settings, phone, store, addIP, history, help };
enum class AppDialog { settings, manual, phone, store, textComposer, incoming, incomingText, help };
const char* rawValue(AppDialog d);
const char* rawValue(MainPage p);

struct ChatLine {
  // What the line is: words someone said, or the window's notice that the phone arrived.
  enum class Kind { said, phoneArrived };
  std::string id;
  std::string peerId;
  std::string peerName;
  bool outgoing = false;
  std::string text;
  Clock::time_point time{};
  Kind kind = Kind::said;
  bool operator==(const ChatLine&) const = default;
};

// One dropped item: a file URL object, or bytes holding a URL as text.
struct DroppedItem {
  std::optional<std::filesystem::path> file;
  std::optional<std::string> bytes;
};

// The application-wide commands of the menus ("设置…", "Tessora用法"), one
// channel per AppState: the menus post, the followed window reacts.
struct AppCommands {
  static constexpr const char* openSettings = "tessoraOpenSettings";
  static constexpr const char* openHelp = "tessoraOpenHelp";
  Signal<const std::string&> posted;
  void post(const std::string& name) { posted.emit(name); }
};

using AppStateConfig = EngineConfig;

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static constexpr const char* phoneName = PhonePresence::phoneName;
  // Kept as Tessora writes it; shown in the user's language.
  static constexpr const char* phoneArrivedLine = N_("手机已连通，可以发文件或说话了");

  static std::shared_ptr<AppState> create(MainLoop& loop, NetContext& net, Platform& platform,
                                          AppStateConfig config = {});
  ~AppState();

  // Fires before every change of this object and after every change
  // announcement of its services: one observer sees everything.
  Signal<> willChange;

  // ---- services ----
  Engine& engine() { return *engine_; }

  // The meeting code beside a conversation. From both device keys when the
  // peer has shown one (eight digits), from the two ids for a peer without
  // keys (four); a hand-added address has none until it first answered.
  struct MeetingCode {
    std::string code;
    bool fromKeys = false;
    bool checked = false;
    // Why there is no code yet.
    std::string pending;
    // How far the device is known to be itself: verified (with whether the
    // codes were compared), without keys, or claimed by another key lately.
    enum class Trust { none, unverified, verified, checked, changed };
    Trust trust = Trust::none;
    std::string trustText;
  };
  MeetingCode meetingCode(const PeerDevice& peer);
  // The user saw the same code on both screens.
  void markMeetingCodeChecked(const PeerDevice& peer, bool checked);
  // The device was set up again: with `shownKeyOnly` (the window) the key
  // its changed-identity warning showed is pinned; otherwise the old pin
  // goes and its next verified contact pins again. The favourite's key goes
  // and queued sends go out.
  void trustNewIdentity(const PeerDevice& peer, bool shownKeyOnly);
  SettingsStore& settings() { return engine_->settings(); }
  TransferCenter& transfers() { return engine_->transfers(); }
  DiscoveryService& discovery() { return engine_->discovery(); }
  HTTPGateway& http() { return engine_->gateway(); }
  HistoryStore& history() { return engine_->history(); }
  StoreBooth& store() { return engine_->store(); }
  PhonePresence& phones() { return engine_->phones(); }
  BoothHub& hub() { return engine_->hub(); }
  Platform& platform() { return platform_; }
  MainLoop& loop() { return loop_; }

  // ---- observable properties ----
  bool showSettings() const { return showSettings_; }
  bool showManual() const { return showManual_; }
  bool showPhone() const { return showPhone_; }
  bool showTextComposer() const { return showTextComposer_; }
  const std::optional<AppDialog>& dialog() const { return dialog_; }
  MainPage page() const { return page_; }
  const std::string& textDraft() const { return textDraft_; }
  const std::optional<PeerDevice>& selectedPeer() const { return selectedPeer_; }
  const std::set<std::string>& multiIDs() const { return multiIDs_; }
  bool pickingMany() const { return pickingMany_; }
  const std::vector<ChatLine>& messages() const { return messages_; }
  const std::string& manualHost() const { return manualHost_; }
  const std::string& manualPort() const { return manualPort_; }
  bool waitingForPhone() const { return waitingForPhone_; }
  // Files handed over from outside (a file manager's "open with", a second
  // start) that wait for the user to pick the device in the window.
  const std::vector<std::filesystem::path>& pendingFiles() const { return pendingFiles_; }

  void setShowSettings(bool v) { set(showSettings_, v); }
  void setShowManual(bool v) { set(showManual_, v); }
  void setShowPhone(bool v) { set(showPhone_, v); }
  void setShowTextComposer(bool v) { set(showTextComposer_, v); }
  void setDialog(std::optional<AppDialog> v) { set(dialog_, v); }
  void setPage(MainPage v) { set(page_, v); }
  void setTextDraft(const std::string& v) { set(textDraft_, v); }
  void setSelectedPeer(std::optional<PeerDevice> v) { set(selectedPeer_, std::move(v)); }
  void setMultiIDs(std::set<std::string> v) { set(multiIDs_, std::move(v)); }
  void toggleMulti(const std::string& id);
  void setPickingMany(bool v) { set(pickingMany_, v); }
  void setManualHost(const std::string& v) { set(manualHost_, v); }
  void setManualPort(const std::string& v) { set(manualPort_, v); }
  void setWaitingForPhone(bool v) { set(waitingForPhone_, v); }

  // ---- lifecycle ----
  void start();
  // The window's reactions to the engine, shared with the headless run: an
  // offer opens the incoming dialog (and its end closes it), a received text
  // becomes a chat line, the menu commands open their pages.
  void followEngine();
  // Where the menus post their commands.
  AppCommands& commands() { return commands_; }

  // ---- user actions ----
  void openChat(const PeerDevice& peer);
  void openDialog(AppDialog d);
  void closeDialog();
  // The settings pane is done: listeners move to a changed port, the conversation (or welcome) shows.
  void leaveSettings();
  // The id of the send's row (none for the phone, whose row comes later).
  std::optional<std::string> sendFiles(const PeerDevice& to, const std::vector<std::filesystem::path>& urls);
  void pickAndSend(const PeerDevice& to, ChooserRequest::Pick pick = ChooserRequest::Pick::filesAndFolders);
  void sendDropped(const PeerDevice& to, const std::vector<DroppedItem>& items);
  void sendDroppedMany(const std::vector<DroppedItem>& items);
  void sendToMany(const std::vector<std::filesystem::path>& urls);
  void pickAndSendMany();
  void pasteToCurrent();
  void sendClipboard(const PeerDevice& to);
  void sendComposer();
  void rememberIncomingText(const IncomingText& t);
  void addManual();
  // Replaces the waiting files; they go nowhere until `sendPendingTo`.
  void offerFiles(std::vector<std::filesystem::path> files);
  void cancelPendingFiles() { set(pendingFiles_, {}); }
  // The launcher's "发送文件…": the chooser first, then the files wait for a device.
  void pickFilesToOffer();
  // The user picked `to` for the waiting files: sent, and its conversation shown.
  void sendPendingTo(const PeerDevice& to);
  // The user removes a device from the list (a typed address from the
  // settings, a favourite from the favourites).
  void removePeer(const std::string& id);
  // The device as the list has it now; none once it left the list.
  std::optional<PeerDevice> listedPeer(const std::string& id) const;
  // Asks the network again who is there.
  void refreshPeers();
  // The device joins or leaves the favourites, and the list shows it.
  void toggleFavorite(const PeerDevice& peer);
  // The device's host:port to the clipboard (the phone entry has none).
  void copyPeerAddress(const PeerDevice& peer);
  // Files dropped on the window: answered at once, sent on the next turn of the loop.
  void sendDroppedSoon(const PeerDevice& to, const std::vector<DroppedItem>& items);
  void sendDroppedManySoon(const std::vector<DroppedItem>& items);

  // ---- offers and transfer rows ----
  void acceptIncoming(const std::string& offerId) { transfers_->acceptIncoming(offerId); }
  void rejectIncoming(const std::string& offerId) { transfers_->rejectIncoming(offerId); }
  void cancelTransfer(const std::string& rowId) { transfers_->cancel(rowId); }

  // ---- the panes: store code, history, Wi-Fi name ----
  // A new code, unless one is being asked of the relay already.
  void openStoreCode();
  void closeStoreCode();
  // The old code goes, a new one shows.
  void renewStoreCode();
  // False when the emptied list could not be written (the old file stays).
  bool clearHistory();
  // Runs `read` on the engine's pool; back on the main loop, while `asker`
  // lives, the name read is stored unless a name was typed meanwhile, and
  // `told` hears it (nothing when none was read).
  void fillWifiName(std::function<std::optional<std::string>()> read, std::weak_ptr<void> asker,
                    std::function<void(std::optional<std::string>)> told);
  // The phones' invitation to the clipboard.
  void copyPhoneURL();

  // ---- phones (the engine's PhonePresence keeps them; its events come back here) ----
  void ensurePhonePeer(const std::string& host) { engine_->phones().ensureEntry(host); }
  void touchPhone(const std::string& host) { engine_->phones().touch(host); }
  void notePhoneOnline(const std::string& host) { engine_->phones().noteOnline(host); }
  bool phoneIsLive() const { return engine_->phones().isLive(); }
  void dropPhone(const std::string& claimedIP) { engine_->phones().drop(claimedIP); }
  // The phones' invitation address; it carries the key that lets a phone in.
  std::string phoneURL() const { return engine_->phones().inviteURL(tr("本机IP")); }
  // The same for the instance's client, which shows it in its own language.
  std::string phoneURLOnWire() const { return engine_->phones().inviteURL(N_("本机IP")); }
  // A new invitation: phones that scanned the old one must scan again.
  void renewPhoneLink();
  // A text for the phones, as the composer sends it to the phone entry.
  void sendPhoneText(const std::string& text);
  // Files for the phones, as `sendFiles` sends them to the phone entry;
  // `done` hears the queued job, or the error text.
  using PhoneQueued = PhonePresence::Queued;
  void sendToPhone(const std::vector<std::filesystem::path>& urls, PhoneQueued done = {}) {
    engine_->phones().sendFiles(urls, std::move(done));
  }

  // The file URL an item holds, as `sendDropped` reads it.
  static std::optional<std::filesystem::path> droppedURL(const DroppedItem& item);

 private:
  AppState(MainLoop& loop, Platform& platform, std::shared_ptr<Engine> engine);
  void construct();
  void hear(const EngineEvent& event);
  template <class T>
  void set(T& field, T value) {
    if (field == value) return;
    willChange.emit();
    field = std::move(value);
  }
  static bool isPhone(const PeerDevice& p) { return p.id == PeerDevice::phoneWebId; }
  void appendLine(ChatLine line);
  void rekey(const std::string& from, const std::string& to);
  std::optional<PeerDevice> phoneEntry() const;
  bool phoneMayTakeOver() const;
  std::optional<PeerDevice> peerById(const std::string& id) const;

  MainLoop& loop_;
  Platform& platform_;
  std::shared_ptr<Engine> engine_;
  // Shorthands for the engine's services (it outlives this object's use of them).
  SettingsStore* settings_;
  TransferCenter* transfers_;
  DiscoveryService* discovery_;
  HTTPGateway* http_;
  HistoryStore* history_;

  bool showSettings_ = false, showManual_ = false, showPhone_ = false, showTextComposer_ = false;
  std::optional<AppDialog> dialog_;
  MainPage page_ = MainPage::welcome;
  std::string textDraft_;
  std::optional<PeerDevice> selectedPeer_;
  std::set<std::string> multiIDs_;
  bool pickingMany_ = false;
  std::vector<ChatLine> messages_;
  std::string manualHost_;
  std::string manualPort_ = "41789";
  bool waitingForPhone_ = false;
  std::vector<std::filesystem::path> pendingFiles_;
  AppCommands commands_;
  // Keeps the change subscriptions alive (disconnected on destruction).
  std::vector<std::function<void()>> bag_;
  bool following_ = false;
  bool hadOffer_ = false;
};

// Paths or file:// URLs the user chose outside the window, as they may be
// handed over: absolute, existing, regular files or folders (links
// followed), each once, and nothing that lies inside another given folder.
// `refused` gets the ones that are not files or folders.
std::vector<std::filesystem::path> chosenFiles(const std::vector<std::string>& given,
                                               std::vector<std::string>* refused = nullptr);

// Before the process ends: removes the router mapping made for the store
// code, closes a lit code and waits (at most five seconds) until the relay
// has heard of it. True when a code was lit.
bool closeStoreCode(AppState& state);

}  // namespace tessora
