// The application state as the QML views read it: properties with change
// signals, list models of devices, of the open conversation and of transfer
// rows, and the user's operations. The state announces a change before it
// happens; the bridge re-reads once control is back in the event loop
// (several announcements make one re-read) and signals only what differs.
// Owns the three row models and what the views saw last; borrows the state
// and the file shell, which outlive it. Main thread only.
// It reads the engine's services for display only; every action goes
// through an AppState method.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <unordered_map>

#include "app/app_state.h"
#include "ui/qt_platform.h"
#include "ui/row_model.h"

namespace tessora {

class AppBridge : public QObject {
  Q_OBJECT
  // Where the window is.
  Q_PROPERTY(QString page READ page NOTIFY navigationChanged)
  Q_PROPERTY(QString dialog READ dialog NOTIFY navigationChanged)
  Q_PROPERTY(QString selectedPeerId READ selectedPeerId NOTIFY navigationChanged)
  Q_PROPERTY(bool pickingMany READ pickingMany WRITE setPickingMany NOTIFY navigationChanged)
  Q_PROPERTY(QStringList multiIDs READ multiIDs NOTIFY navigationChanged)
  Q_PROPERTY(bool waitingForPhone READ waitingForPhone NOTIFY navigationChanged)
  Q_PROPERTY(bool showSettings READ showSettings NOTIFY navigationChanged)
  Q_PROPERTY(bool showManual READ showManual NOTIFY navigationChanged)
  Q_PROPERTY(bool showPhone READ showPhone NOTIFY navigationChanged)
  Q_PROPERTY(bool showTextComposer READ showTextComposer NOTIFY navigationChanged)
  // The forms.
  Q_PROPERTY(QString textDraft READ textDraft WRITE setTextDraft NOTIFY textDraftChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY textDraftChanged)
  Q_PROPERTY(QString manualHost READ manualHost WRITE setManualHost NOTIFY formChanged)
  Q_PROPERTY(QString manualPort READ manualPort WRITE setManualPort NOTIFY formChanged)
  // The open conversation's device, as the peer list has it now.
  Q_PROPERTY(QVariantMap chatPeer READ chatPeer NOTIFY chatPeerChanged)
  // Settings and discovery.
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY settingsChanged)
  Q_PROPERTY(int port READ port NOTIFY settingsChanged)
  Q_PROPERTY(QString receiveFolder READ receiveFolder NOTIFY settingsChanged)
  Q_PROPERTY(QString addressLine READ addressLine NOTIFY discoveryChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY discoveryChanged)
  Q_PROPERTY(QString sidebarNotice READ sidebarNotice NOTIFY discoveryChanged)
  Q_PROPERTY(QString networkTip READ networkTip NOTIFY discoveryChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY discoveryChanged)
  Q_PROPERTY(bool hasPeers READ hasPeers NOTIFY discoveryChanged)
  // The offer waiting for an answer.
  Q_PROPERTY(bool hasIncoming READ hasIncoming NOTIFY incomingChanged)
  Q_PROPERTY(QString incomingId READ incomingId NOTIFY incomingChanged)
  Q_PROPERTY(QString incomingTitle READ incomingTitle NOTIFY incomingChanged)
  Q_PROPERTY(QString incomingSummary READ incomingSummary NOTIFY incomingChanged)
  Q_PROPERTY(QVariantList incomingFiles READ incomingFiles NOTIFY incomingChanged)
  Q_PROPERTY(QString incomingTrust READ incomingTrust NOTIFY incomingChanged)
  Q_PROPERTY(bool incomingIdentityChanged READ incomingIdentityChanged NOTIFY incomingChanged)
  // Files handed over from outside, waiting for the user to pick a device.
  Q_PROPERTY(int pendingCount READ pendingCount NOTIFY pendingChanged)
  // The desktop's chooser picks files or folders, not both: folders get a button of their own.
  Q_PROPERTY(bool chooserSplitsFolders READ chooserSplitsFolders CONSTANT)
  // Lists.
  Q_PROPERTY(QObject* peers READ peers CONSTANT)
  Q_PROPERTY(QObject* chatItems READ chatItems CONSTANT)
  Q_PROPERTY(QObject* transfers READ transfers CONSTANT)

 public:
  AppBridge(AppState& state, FileShell& shell, QObject* parent = nullptr);
  ~AppBridge() override;

  QString page() const;
  QString dialog() const;
  QString selectedPeerId() const;
  bool pickingMany() const { return state_.pickingMany(); }
  void setPickingMany(bool on);
  QStringList multiIDs() const;
  bool waitingForPhone() const { return state_.waitingForPhone(); }
  bool showSettings() const { return state_.showSettings(); }
  bool showManual() const { return state_.showManual(); }
  bool showPhone() const { return state_.showPhone(); }
  bool showTextComposer() const { return state_.showTextComposer(); }
  QString textDraft() const { return QString::fromStdString(state_.textDraft()); }
  void setTextDraft(const QString& text) { state_.setTextDraft(text.toStdString()); }
  bool canSend() const;
  QString manualHost() const { return QString::fromStdString(state_.manualHost()); }
  void setManualHost(const QString& v) { state_.setManualHost(v.toStdString()); }
  QString manualPort() const { return QString::fromStdString(state_.manualPort()); }
  void setManualPort(const QString& v) { state_.setManualPort(v.toStdString()); }
  QVariantMap chatPeer() const { return chatPeer_; }
  QString deviceName() const { return QString::fromStdString(state_.settings().deviceName()); }
  int port() const { return state_.settings().port(); }
  QString receiveFolder() const { return QString::fromStdString(state_.settings().receiveFolder().string()); }
  QString addressLine() const;
  QString statusText() const { return QString::fromStdString(display(state_.discovery().statusText())); }
  QString sidebarNotice() const;
  QString networkTip() const;
  QString deviceId() const { return QString::fromStdString(state_.discovery().deviceId()); }
  bool hasPeers() const { return !state_.discovery().peers().empty(); }
  bool hasIncoming() const { return state_.transfers().incoming().has_value(); }
  QString incomingId() const;
  QString incomingTitle() const;
  QString incomingSummary() const;
  QVariantList incomingFiles() const;
  QString incomingTrust() const;
  bool incomingIdentityChanged() const;
  QObject* peers() { return &peers_; }
  QObject* chatItems() { return &chat_; }
  QObject* transfers() { return &rows_; }
  RowModel& peerModel() { return peers_; }
  RowModel& chatModel() { return chat_; }
  RowModel& transferModel() { return rows_; }
  AppState& state() { return state_; }

  // ---- navigation ----
  // A navigation row by the page it leads to ("settings", "phone", "store",
  // "addIP", "history", "help").
  Q_INVOKABLE void navigate(const QString& page);
  Q_INVOKABLE void openReceiveFolder();
  Q_INVOKABLE void closeDialog() { state_.closeDialog(); }
  Q_INVOKABLE void refreshPeers() { state_.refreshPeers(); }

  // ---- devices ----
  Q_INVOKABLE void openChat(const QString& peerId);
  // A click on a device row: tick it while picking several, else open it.
  Q_INVOKABLE void rowClicked(const QString& peerId);
  Q_INVOKABLE void toggleFavorite(const QString& peerId);
  Q_INVOKABLE void markMeetChecked(const QString& peerId);
  Q_INVOKABLE void trustNewIdentity(const QString& peerId);
  Q_INVOKABLE bool isFavorite(const QString& peerId) const;
  // The device row's menu: off the list (a typed address also off the
  // settings, a favourite off the favourites), and its host:port to the clipboard.
  Q_INVOKABLE void removePeer(const QString& peerId) { state_.removePeer(peerId.toStdString()); }
  Q_INVOKABLE void copyPeerAddress(const QString& peerId);
  Q_INVOKABLE void toggleMultiSelect();
  // The add-address pane's button: the typed address joins the list.
  Q_INVOKABLE void addManual() { state_.addManual(); }

  // ---- sending ----
  // Files dropped on a device row: its conversation opens and the send starts.
  Q_INVOKABLE bool dropOnPeer(const QString& peerId, const QList<QUrl>& urls);
  // Files dropped on the open conversation.
  Q_INVOKABLE bool dropOnChat(const QList<QUrl>& urls);
  // Files dropped anywhere else on the window; false when refused.
  Q_INVOKABLE bool dropOnWindow(const QList<QUrl>& urls);
  Q_INVOKABLE bool windowTakesDrops() const;
  Q_INVOKABLE void pickAndSend();
  Q_INVOKABLE void pickAndSendMany() { state_.pickAndSendMany(); }
  Q_INVOKABLE void sendClipboard();
  Q_INVOKABLE void sendComposer() { state_.sendComposer(); }
  Q_INVOKABLE void pasteToCurrent() { state_.pasteToCurrent(); }
  Q_INVOKABLE bool clipboardHasFiles() const { return !state_.platform().clipboard.files().empty(); }

  // ---- transfer rows and the offer ----
  // The answer to the offer the card showed, `offerId`; nothing when another
  // offer has taken its place since.
  Q_INVOKABLE void acceptIncoming(const QString& offerId);
  Q_INVOKABLE void rejectIncoming(const QString& offerId);
  Q_INVOKABLE void cancelTransfer(const QString& rowId) { state_.cancelTransfer(rowId.toStdString()); }
  Q_INVOKABLE void openLocal(const QString& path);
  Q_INVOKABLE void revealLocal(const QString& path);
  // Links in texts: only the kinds that the link finder makes.
  Q_INVOKABLE void openLink(const QUrl& url);

  // ---- drawing helpers ----
  Q_INVOKABLE QString peerColor(const QString& id) const;
  Q_INVOKABLE QString avatarInitial(const QString& name) const;

  // Re-reads everything now (normally queued after each announcement).
  void refresh();
  // How many text lines have been turned into HTML so far: each once.
  size_t linesRendered() const { return linesRendered_; }

  int pendingCount() const { return int(state_.pendingFiles().size()); }
  bool chooserSplitsFolders() const { return !state_.platform().chooser.mixesFilesAndFolders(); }
  Q_INVOKABLE void pickFolderAndSend();
  // The waiting files go to the open conversation's device (the user's pick).
  Q_INVOKABLE void sendPending();
  Q_INVOKABLE void cancelPending() { state_.cancelPendingFiles(); }

 Q_SIGNALS:
  void pendingChanged();
  void navigationChanged();
  void textDraftChanged();
  void formChanged();
  void chatPeerChanged();
  void settingsChanged();
  void discoveryChanged();
  void incomingChanged();

 private:
  std::optional<PeerDevice> peerById(const std::string& id) const;
  std::optional<PeerDevice> livePeer() const;
  void syncPeers();
  void syncChat();
  void syncRows();
  QVariantMap readChatPeer() const;

  AppState& state_;
  FileShell& shell_;
  Signal<>::Id subscription_ = 0;
  bool queued_ = false;
  int pending_ = 0;
  // What the views saw last, per signal.
  QVariantList navigation_, settings_, discovery_, incoming_;
  QString draft_, manualHost_, manualPort_;
  QVariantMap chatPeer_;
  RowModel peers_, chat_, rows_;
  // The open conversation's text lines as shown (HTML, plain text), by line
  // id: a line never changes, and refreshes come with every keystroke.
  std::unordered_map<std::string, std::pair<QString, QString>> lines_;
  size_t linesRendered_ = 0;
  // The offer's files in the order shown, made once per list.
  mutable std::vector<FileOffer> offerFilesFor_;
  mutable QVariantList offerFiles_;
};

}  // namespace tessora
