#include "ui/app_bridge.h"

#include <QMetaObject>

#include "app/view_logic.h"
#include "core/language.h"
#include "core/names.h"
#include "ui/qt_text.h"

namespace tessora {

namespace {

// Fixed keys for the interface to test against; the wording for the user travels beside them from
// stateText.
const char* stateName(TransferState s) {
  switch (s) {
    case TransferState::waiting: return "waiting";
    case TransferState::waitingPeer: return "waitingPeer";
    case TransferState::waitingPhone: return "waitingPhone";
    case TransferState::transferring: return "transferring";
    case TransferState::paused: return "paused";
    case TransferState::completed: return "completed";
    case TransferState::failed: return "failed";
    case TransferState::cancelled: return "cancelled";
  }
  return "";
}

// Paused rows and the three ended states offer no cancel.
bool cancellable(TransferState s) {
  return s == TransferState::transferring || s == TransferState::waiting || s == TransferState::waitingPeer ||
         s == TransferState::waitingPhone;
}

// URLs that yield no local path are left out, so the result may be empty; the drop handlers then
// refuse the drop.
std::vector<DroppedItem> droppedItems(const QList<QUrl>& urls) {
  std::vector<DroppedItem> items;
  for (const QUrl& url : urls)
    if (auto path = localFilePath(url)) items.push_back(DroppedItem{*path, {}});
  return items;
}

QString shown(const std::string& name) { return QString::fromStdString(displayName(name)); }

// A text of Tessora's own from the lower layers (a state, a detail, a title made of a count).
QString said(const std::string& text) { return QString::fromStdString(display(text)); }

// The phone entry's name and its rows' peer are Tessora's words; a device's is its own.
QString peerName(const PeerDevice& p) { return p.id == PeerDevice::phoneWebId ? said(p.name) : shown(p.name); }
QString rowPeer(const TransferItem& r) {
  return r.origin == TransferItem::Origin::phone ? said(r.peerName) : shown(r.peerName);
}

}  // namespace

// The role names given to each model are matched by position with the cells built in syncPeers,
// syncChat and syncRows. Adding or moving a role means changing the matching row there too.
AppBridge::AppBridge(AppState& state, FileShell& shell, QObject* parent)
    : QObject(parent),
      state_(state),
      shell_(shell),
      peers_({"peerId", "name", "host", "online", "favorite", "checked", "selected", "preview", "color", "initial",
              "isPhone"}),
      chat_({"itemId", "kind", "outgoing", "html", "plain", "isSend", "title", "state", "stateText", "hasTotal",
             "progress", "sizeLine", "detail", "localPath", "canCancel", "completed"}),
      rows_({"rowId", "peerName", "title", "isSend", "state", "stateText", "done", "total", "detail", "localPath",
             "speed", "fileCount"}) {
  // A burst of changes costs one refresh: the first sets queued_, and the rest return until
  // refresh has cleared it.
  subscription_ = state_.willChange.connect([this] {
    if (queued_) return;
    queued_ = true;
    // Announced before the change: read it once the change has been made.
    QMetaObject::invokeMethod(this, &AppBridge::refresh, Qt::QueuedConnection);
  });
  // Fills the kept copies and the models at once, without waiting for a first change.
  refresh();
}

// The connected lambda holds a bare this, so it must be gone before the bridge is.
AppBridge::~AppBridge() { state_.willChange.disconnect(subscription_); }

// ---- re-reading ----

void AppBridge::refresh() {
  queued_ = false;
  QStringList ticks = multiIDs();
  QVariantList navigation{page(),           dialog(),        selectedPeerId(), pickingMany(),
                          ticks,            waitingForPhone(), showSettings(),   showManual(),
                          showPhone(),      showTextComposer()};
  if (differs(navigation_, navigation)) Q_EMIT navigationChanged();
  if (differs(draft_, textDraft())) Q_EMIT textDraftChanged();
  bool host = differs(manualHost_, manualHost());
  bool portMoved = differs(manualPort_, manualPort());
  if (host || portMoved) Q_EMIT formChanged();
  QVariantList settings{deviceName(), port(), receiveFolder(), int(state_.settings().favorites().size())};
  if (differs(settings_, settings)) Q_EMIT settingsChanged();
  QVariantList discovery{addressLine(), statusText(), deviceId(), hasPeers(), sidebarNotice(), networkTip()};
  if (differs(discovery_, discovery)) Q_EMIT discoveryChanged();
  QVariantList incoming{hasIncoming(),   incomingId(),    incomingTitle(), incomingSummary(),
                        incomingFiles(), incomingTrust(), incomingIdentityChanged()};
  if (differs(incoming_, incoming)) Q_EMIT incomingChanged();
  if (differs(pending_, pendingCount())) Q_EMIT pendingChanged();
  if (differs(chatPeer_, readChatPeer())) Q_EMIT chatPeerChanged();
  syncPeers();
  syncChat();
  syncRows();
}

void AppBridge::syncPeers() {
  auto& messages = state_.messages();
  auto& items = state_.transfers().items();
  auto& ticks = state_.multiIDs();
  auto& selected = state_.selectedPeer();
  bool chat = state_.page() == MainPage::chat;
  std::vector<RowModel::Row> rows;
  for (auto& p : state_.discovery().peers()) {
    rows.push_back({q(p.id),
                    {q(p.id), peerName(p), q(p.host), p.online, state_.settings().isFavorite(p.id),
                     ticks.count(p.id) > 0, chat && selected && selected->id == p.id,
                     shown(previewText(p, messages, items)), q(tessora::peerColor(p.id).hex()),
                     q(tessora::avatarInitial(displayName(p.name))), p.id == PeerDevice::phoneWebId}});
  }
  peers_.sync(std::move(rows));
}

void AppBridge::syncChat() {
  std::vector<RowModel::Row> rows;
  std::unordered_map<std::string, std::pair<QString, QString>> lines;
  if (auto peer = livePeer()) {
    for (auto& item : tessora::chatItems(*peer, state_.messages(), state_.transfers().items())) {
      if (item.isText()) {
        auto& line = std::get<ChatLine>(item.kind);
        auto& [html, plain] = lines[item.id];
        if (auto known = lines_.find(item.id); known != lines_.end()) {
          html = std::move(known->second.first);
          plain = std::move(known->second.second);
        } else {
          auto link = line.outgoing ? Rgb{1, 1, 1} : palette::celadon;
          html = q(linkedHtml(shownText(line.kind == ChatLine::Kind::phoneArrived ? display(line.text) : line.text), link));
          plain = q(line.kind == ChatLine::Kind::phoneArrived ? display(line.text) : line.text);
          ++linesRendered_;
        }
        rows.push_back({q(item.id),
                        {q(item.id), "text", line.outgoing, html, plain, false, "", "", "", false, 0.0, "", "", "",
                         false, false}});
      } else {
        auto& r = std::get<TransferItem>(item.kind);
        double progress = r.total > 0 ? std::min(double(r.done) / double(r.total), 1.0) : 0.0;
        rows.push_back({q(item.id),
                        {q(item.id), "file", false, "", "", r.direction == TransferItem::Direction::send, shown(displayTitle(r.title)),
                         stateName(r.state), said(stateText(r.state)), r.total > 0, progress,
                         q(ByteFormat::size(r.done) + " / " + ByteFormat::size(r.total)), said(r.detail),
                         r.localPath ? q(*r.localPath) : QString(), cancellable(r.state),
                         r.state == TransferState::completed}});
      }
    }
  }
  lines_ = std::move(lines);
  chat_.sync(std::move(rows));
}

void AppBridge::syncRows() {
  std::vector<RowModel::Row> rows;
  for (auto& r : state_.transfers().items())
    rows.push_back({q(r.id),
                    {q(r.id), rowPeer(r), shown(displayTitle(r.title)), r.direction == TransferItem::Direction::send,
                     stateName(r.state), said(stateText(r.state)), qulonglong(r.done), qulonglong(r.total), said(r.detail),
                     r.localPath ? q(*r.localPath) : QString(), r.speed, qlonglong(r.fileCount)}});
  rows_.sync(std::move(rows));
}

QVariantMap AppBridge::readChatPeer() const {
  auto p = livePeer();
  if (!p) return {{"valid", false}};
  bool phone = p->id == PeerDevice::phoneWebId;
  auto meet = phone ? AppState::MeetingCode{} : state_.meetingCode(*p);
  return {{"valid", true},
          {"id", q(p->id)},
          {"name", peerName(*p)},
          {"host", q(p->host)},
          {"address", q(p->address())},
          {"handAdded", state_.discovery().list().isHandAdded(*p)},
          {"trust", q(meet.trustText)},
          {"trustChanged", meet.trust == AppState::MeetingCode::Trust::changed},
          {"via", said(p->via)},
          {"online", p->online},
          {"favorite", state_.settings().isFavorite(p->id)},
          {"isPhone", phone},
          {"meetCode", q(meet.code)},
          {"meetPending", q(meet.pending)},
          {"meetFromKeys", meet.fromKeys},
          {"meetChecked", meet.checked},
          {"color", q(tessora::peerColor(p->id).hex())},
          {"initial", q(tessora::avatarInitial(displayName(p->name)))}};
}

// ---- reading ----

QString AppBridge::page() const { return rawValue(state_.page()); }

// An empty string stands for no open dialog.
QString AppBridge::dialog() const { return state_.dialog() ? rawValue(*state_.dialog()) : ""; }

QString AppBridge::selectedPeerId() const { return state_.selectedPeer() ? q(state_.selectedPeer()->id) : QString(); }

QStringList AppBridge::multiIDs() const {
  QStringList ids;
  for (auto& id : state_.multiIDs()) ids << q(id);
  return ids;
}

// A draft of nothing but white space counts as empty.
bool AppBridge::canSend() const { return !textDraft().trimmed().isEmpty(); }

QString AppBridge::addressLine() const {
  return q(tessora::addressLine(state_.discovery().localIPs(), state_.settings().port()));
}

QString AppBridge::sidebarNotice() const {
  auto& d = state_.discovery();
  return q(tessora::sidebarNotice(d.listenFailed(), state_.settings().port(), state_.settings().discoverMode()));
}

QString AppBridge::networkTip() const {
  return q(tessora::networkTip(state_.discovery().localIPs(), state_.settings().port()));
}

QString AppBridge::incomingTitle() const {
  return textOf(state_.transfers().incoming(), [](auto& o) { return displayName(tessora::tr("{0} 要发给你", o.peerName)); });
}

QString AppBridge::incomingId() const {
  return textOf(state_.transfers().incoming(), [](auto& o) { return o.id; });
}

QString AppBridge::incomingTrust() const {
  return textOf(state_.transfers().incoming(), [](auto& o) { return displayName(display(o.trust)); });
}

bool AppBridge::incomingIdentityChanged() const {
  auto& offer = state_.transfers().incoming();
  return offer && offer->identityChanged;
}

QString AppBridge::incomingSummary() const {
  auto& offer = state_.transfers().incoming();
  if (!offer) return {};
  uint64_t total = 0;
  for (auto& f : offer->files) total += f.size;
  return q(trn("共 {0} 个文件，{1}", "共 {0} 个文件，{1}", offer->files.size(), ByteFormat::size(total)));
}

QVariantList AppBridge::incomingFiles() const {
  auto& offer = state_.transfers().incoming();
  if (!offer) return {};
  // An offer may list thousands of files, and this is read at every change
  // of the state: sorted once per list.
  if (offerFilesFor_ == offer->files) return offerFiles_;
  // Sorts pointers, which spares copying every FileOffer; they stay valid because the offer's list
  // is not touched before the function returns. Files whose names compare equal keep the order in
  // which they were offered.
  std::vector<const FileOffer*> sorted;
  for (auto& f : offer->files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return naturalLess(a->relativePath, b->relativePath); });
  QVariantList files;
  for (auto* f : sorted) files << QVariantMap{{"name", shown(f->relativePath)}, {"size", q(ByteFormat::size(f->size))}};
  // The whole list is kept as the cache key, so another offer with an identical list reuses the
  // result, while any difference in a file rebuilds it.
  offerFilesFor_ = offer->files;
  offerFiles_ = files;
  return files;
}

std::optional<PeerDevice> AppBridge::peerById(const std::string& id) const { return state_.listedPeer(id); }

// Prefers the discovery list's entry, whose address and presence may be newer than those saved at
// selection. A device that has left the list falls back to the saved copy, so its conversation
// stays open.
std::optional<PeerDevice> AppBridge::livePeer() const {
  auto& selected = state_.selectedPeer();
  if (!selected) return std::nullopt;
  if (auto live = peerById(selected->id)) return live;
  return selected;
}

// ---- operations ----

void AppBridge::setPickingMany(bool on) {
  state_.setPickingMany(on);
  // Leaving the mode drops the ticks, so a later multi-pick starts with none and windowTakesDrops
  // no longer sees a group.
  if (!on) state_.setMultiIDs({});
}

void AppBridge::toggleMultiSelect() { setPickingMany(!state_.pickingMany()); }

void AppBridge::navigate(const QString& page) {
  if (page == "settings") {
    state_.openDialog(AppDialog::settings);
  } else if (page == "phone") {
    state_.openDialog(AppDialog::phone);
  } else if (page == "store") {
    state_.openDialog(AppDialog::store);
  } else if (page == "addIP") {
    state_.openDialog(AppDialog::manual);
  } else if (page == "history") {
    state_.setPage(MainPage::history);
    state_.setDialog(std::nullopt);
  } else if (page == "help") {
    state_.openDialog(AppDialog::help);
  }
}

void AppBridge::acceptIncoming(const QString& offerId) { state_.acceptIncoming(offerId.toStdString()); }

void AppBridge::rejectIncoming(const QString& offerId) { state_.rejectIncoming(offerId.toStdString()); }

void AppBridge::openReceiveFolder() { shell_.openFolder(state_.settings().receiveFolder()); }

// An id that is no longer in the discovery list is ignored.
void AppBridge::openChat(const QString& peerId) {
  if (auto p = peerById(peerId.toStdString())) state_.openChat(*p);
}

// While several devices are being picked a click ticks or unticks the row; otherwise it opens the
// conversation.
void AppBridge::rowClicked(const QString& peerId) {
  if (state_.pickingMany())
    state_.toggleMulti(peerId.toStdString());
  else
    openChat(peerId);
}

void AppBridge::toggleFavorite(const QString& peerId) {
  auto p = peerById(peerId.toStdString());
  if (!p) {
    auto& selected = state_.selectedPeer();
    if (!selected || selected->id != peerId.toStdString()) return;
    p = selected;
  }
  state_.toggleFavorite(*p);
}

void AppBridge::markMeetChecked(const QString& peerId) {
  auto p = peerById(peerId.toStdString());
  if (p) state_.markMeetingCodeChecked(*p, true);
}

void AppBridge::trustNewIdentity(const QString& peerId) {
  auto p = peerById(peerId.toStdString());
  if (p) state_.trustNewIdentity(*p, true);
}

void AppBridge::copyPeerAddress(const QString& peerId) {
  if (auto p = peerById(peerId.toStdString())) state_.copyPeerAddress(*p);
}

bool AppBridge::isFavorite(const QString& peerId) const { return state_.settings().isFavorite(peerId.toStdString()); }

bool AppBridge::dropOnPeer(const QString& peerId, const QList<QUrl>& urls) {
  auto items = droppedItems(urls);
  auto p = peerById(peerId.toStdString());
  if (items.empty() || !p) return false;
  state_.openChat(*p);
  state_.sendDroppedSoon(*p, items);
  return true;
}

bool AppBridge::dropOnChat(const QList<QUrl>& urls) {
  auto items = droppedItems(urls);
  auto to = livePeer();
  if (items.empty() || !to) return false;
  state_.sendDroppedSoon(*to, items);
  return true;
}

bool AppBridge::windowTakesDrops() const {
  return (state_.pickingMany() && !state_.multiIDs().empty()) ||
         (state_.selectedPeer() && state_.page() == MainPage::chat);
}

bool AppBridge::dropOnWindow(const QList<QUrl>& urls) {
  auto items = droppedItems(urls);
  if (items.empty() || !windowTakesDrops()) return false;
  if (state_.pickingMany() && !state_.multiIDs().empty()) {
    state_.sendDroppedManySoon(items);
    return true;
  }
  return dropOnChat(urls);
}

void AppBridge::sendPending() {
  // Only from the open conversation: the device the user is looking at.
  if (state_.page() != MainPage::chat) return;
  if (auto to = livePeer()) state_.sendPendingTo(*to);
}

void AppBridge::pickFolderAndSend() {
  // Does nothing when no device is selected, as do the two senders below.
  if (auto to = livePeer()) state_.pickAndSend(*to, ChooserRequest::Pick::folders);
}

void AppBridge::pickAndSend() {
  if (auto to = livePeer()) state_.pickAndSend(*to);
}

void AppBridge::sendClipboard() {
  if (auto to = livePeer()) state_.sendClipboard(*to);
}

void AppBridge::openLocal(const QString& path) {
  // A row without a local path arrives here as an empty string, and the receive folder is opened
  // in its place.
  if (path.isEmpty()) return openReceiveFolder();
  shell_.openLocal(state_.transfers(), path.toStdString());
}

void AppBridge::revealLocal(const QString& path) {
  if (path.isEmpty()) return openReceiveFolder();
  shell_.revealLocal(state_.transfers(), path.toStdString());
}

void AppBridge::openLink(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // Chat text can contain any link, so only these four schemes are launched; a file: link, for
  // instance, is dropped without a message.
  if (scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto") shell_.launch(url);
}

// The tessora:: prefix is needed here and in the method below: the member's own name hides the
// free function it calls.
QString AppBridge::peerColor(const QString& id) const { return q(tessora::peerColor(id.toStdString()).hex()); }

QString AppBridge::avatarInitial(const QString& name) const { return q(tessora::avatarInitial(name.toStdString())); }

}  // namespace tessora
