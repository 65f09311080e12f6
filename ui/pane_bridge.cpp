#include "ui/pane_bridge.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include "app/view_logic.h"
#include "core/language.h"

#include <algorithm>
#include <chrono>

#include "booth/store_wifi.h"
#include "core/port_text.h"
#include "ui/qt_platform.h"
#include "ui/qt_text.h"
#include "web/qr_code.h"

#ifndef TESSORA_VERSION
// Used only when the build does not define the version itself.
#define TESSORA_VERSION "1.0.0"
#endif

namespace tessora {

namespace {

namespace fs = std::filesystem;

// A port the settings pane takes: unprivileged, with an optional leading plus.
std::optional<uint16_t> typedPort(const QString& text) {
  auto digits = text.toStdString();
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  return parsePort(digits, PortFloor::unprivileged);
}

// The desktop's own folder chooser, not blocking the window.
void chooseWithDialog(std::function<void(std::optional<fs::path>)> done) {
  chooseFolderWithDialog(tr("选择收到文件后的保存位置"), std::move(done));
}

}  // namespace

PaneBridge::PaneBridge(AppState& state, PaneDesk desk, QObject* parent)
    : QObject(parent),
      state_(state),
      desk_(std::move(desk)),
      history_({"itemId", "title", "peerName", "timeText", "path", "isSend"}) {
  if (!desk_.chooseFolder) desk_.chooseFolder = chooseWithDialog;
  if (!desk_.readWifiName) desk_.readWifiName = [] { return StoreWifi::fillCurrentSSID(); };
  if (!desk_.loginItemEnabled) desk_.loginItemEnabled = [] { return LaunchAtLogin().isEnabled(); };
  subscription_ = state_.willChange.connect([this] {
    if (queued_) return;
    queued_ = true;
    QMetaObject::invokeMethod(this, &PaneBridge::refresh, Qt::QueuedConnection);
  });
  refresh();
}

PaneBridge::~PaneBridge() {
  *alive_ = false;
  // The subscribed lambda holds a plain `this`, so it must be gone before the object is.
  state_.willChange.disconnect(subscription_);
}

void PaneBridge::refresh() {
  // Cleared before anything is read or emitted, so a change announced during this refresh, for
  // example by a handler of changed(), queues another one.
  queued_ = false;
  // The secrets only as a digest: what was seen last is kept, they are not.
  QCryptographicHash secrets(QCryptographicHash::Sha256);
  secrets.addData(pin().toUtf8());
  // The zero byte keeps neighbouring values apart: without it, PIN "12" with password "3" would
  // hash the same as PIN "1" with password "23".
  secrets.addData(QByteArray(1, '\0'));
  secrets.addData(storeWifiPassword().toUtf8());
  secrets.addData(QByteArray(1, '\0'));
  secrets.addData(phoneURL().toUtf8());  // it carries the phones' key
  // A property that notifies through changed() has to be represented here, or its change goes
  // unnoticed by the views. joinCode is covered indirectly, since it is built from the Wi-Fi name
  // and password.
  QVariantList now{deviceName(),       receiveFolder(),   receiveMode(),    secrets.result(),
                   discoverMode(),     autoCopyText(),    storeWifiName(),
                   storeRelayURL(),    storePublicURL(),  launchAtLogin(),  port(),
                   maxConnections(),   waitingForPhone(), phoneLive(),
                   hasSession(),       storeOpening(),    sessionURL(),      sessionPin(),     reachHint(),
                   errorText(),        storeNotice(),     sessionFileNames(), sessionFileCount()};
  if (now != seen_) {
    // Stored before the signal, so a handler that calls refresh() again compares with the new
    // values and does not emit the same change twice.
    seen_ = std::move(now);
    Q_EMIT changed();
  }
  // Runs even when the snapshot is equal: history items are not part of it, and their time texts
  // depend on the current time.
  syncHistory();
}

void PaneBridge::syncHistory() {
  std::vector<RowModel::Row> rows;
  double now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count()) / 1000;
  for (auto& h : state_.history().items()) {
    QString timeText = q(historyTimeText(h.time, now));
    // Items made before ids existed still need distinct keys.
    QString key = h.id.empty() ? q(h.title) + QString::number(h.time, 'f', 3) : q(h.id);
    rows.push_back({key, {key, q(displayName(displayTitle(h.title))), q(displayName(displayPeer(h.peerName))), timeText, q(h.path),
                           h.kind == "send"}});
  }
  history_.sync(std::move(rows));
}

// ---- settings ----

QString PaneBridge::deviceName() const { return q(state_.settings().deviceName()); }
void PaneBridge::setDeviceName(const QString& v) { state_.settings().setDeviceName(v.toStdString()); }
QString PaneBridge::receiveFolder() const { return q(state_.settings().receiveFolder().string()); }
QString PaneBridge::receiveMode() const { return rawValue(state_.settings().receiveMode()); }
void PaneBridge::setReceiveMode(const QString& raw) {
  if (auto m = parseReceiveMode(raw.toStdString())) state_.settings().setReceiveMode(*m);
}
QVariantList PaneBridge::receiveModes() {
  QVariantList list;
  for (auto m : {ReceiveMode::ask, ReceiveMode::autoAccept, ReceiveMode::fav, ReceiveMode::off})
    list << QVariantMap{{"value", rawValue(m)}, {"label", q(display(label(m)))}};
  return list;
}
QString PaneBridge::pin() const { return q(state_.settings().pin()); }
void PaneBridge::setPin(const QString& v) { state_.settings().setPin(v.toStdString()); }
QString PaneBridge::discoverMode() const { return rawValue(state_.settings().discoverMode()); }
void PaneBridge::setDiscoverMode(const QString& raw) {
  if (auto m = parseDiscoverMode(raw.toStdString())) state_.settings().setDiscoverMode(*m);
}
QVariantList PaneBridge::discoverModes() {
  QVariantList list;
  for (auto m : {DiscoverMode::everyone, DiscoverMode::favorites, DiscoverMode::off})
    list << QVariantMap{{"value", rawValue(m)}, {"label", q(display(label(m)))}};
  return list;
}
QString PaneBridge::language() const { return rawValue(state_.settings().language()); }
void PaneBridge::setLanguage(const QString& raw) {
  auto choice = parseLanguageChoice(raw.toStdString());
  if (rawValue(choice) != raw.toStdString() || choice == state_.settings().language()) return;
  auto now = chooseLanguage(choice, systemLanguage());
  bool switched = now != tessora::language();
  // The language first: what the setting's announcement makes re-read speaks it.
  if (switched) tessora::setLanguage(now);
  state_.settings().setLanguage(choice);
  if (switched) Q_EMIT languageChanged();
}
QVariantList PaneBridge::languages() {
  QVariantList list;
  for (auto c : {LanguageChoice::system, LanguageChoice::zh, LanguageChoice::en}) {
    const char* label = c == LanguageChoice::system ? tessora::tr("跟随系统")
                        : c == LanguageChoice::zh   ? tessora::tr("中文")
                                                    : verbatim("English");
    list << QVariantMap{{"value", rawValue(c)}, {"label", QString::fromUtf8(label)}};
  }
  return list;
}
bool PaneBridge::autoCopyText() const { return state_.settings().autoCopyText(); }
void PaneBridge::setAutoCopyText(bool v) { state_.settings().setAutoCopyText(v); }
QString PaneBridge::storeWifiName() const { return q(state_.settings().storeWifiName()); }
void PaneBridge::setStoreWifiName(const QString& v) { state_.settings().setStoreWifiName(v.toStdString()); }
QString PaneBridge::storeWifiPassword() const { return q(state_.settings().storeWifiPassword()); }
void PaneBridge::setStoreWifiPassword(const QString& v) { state_.settings().setStoreWifiPassword(v.toStdString()); }
QString PaneBridge::storeRelayURL() const { return q(state_.settings().storeRelayURL()); }
void PaneBridge::setStoreRelayURL(const QString& v) { state_.settings().setStoreRelayURL(v.toStdString()); }
QString PaneBridge::storePublicURL() const { return q(state_.settings().storePublicURL()); }
void PaneBridge::setStorePublicURL(const QString& v) { state_.settings().setStorePublicURL(v.toStdString()); }
bool PaneBridge::launchAtLogin() const { return state_.settings().launchAtLogin(); }
void PaneBridge::setLaunchAtLogin(bool v) { state_.settings().setLaunchAtLogin(v); }
int PaneBridge::port() const { return state_.settings().port(); }
int PaneBridge::maxConnections() const { return int(state_.settings().maxConnections()); }
void PaneBridge::setMaxConnections(int v) { state_.settings().setMaxConnections(std::clamp(v, 1, 16)); }
QString PaneBridge::version() { return TESSORA_VERSION; }

bool PaneBridge::typePort(const QString& text) {
  auto port = typedPort(text);
  if (!port) return false;
  state_.settings().setPort(*port);
  return true;
}

void PaneBridge::saveAndStart(const QString& portText) {
  typePort(portText);
  state_.leaveSettings();
}

void PaneBridge::pickReceiveFolder() {
  QPointer<PaneBridge> self(this);
  desk_.chooseFolder([self](std::optional<fs::path> folder) {
    if (self && folder) self->state_.settings().setReceiveFolder(*folder);
  });
}

void PaneBridge::fillCurrentWifi() {
  if (readingWifi_) return;
  readingWifi_ = true;
  QPointer<PaneBridge> self(this);
  // The answer comes back on the window's thread, and only while the bridge lives.
  state_.fillWifiName(desk_.readWifiName, alive_, [self](std::optional<std::string> name) {
    if (!self) return;
    self->readingWifi_ = false;
    Q_EMIT self->wifiFilled(name ? q(*name) : QString());
  });
}

QString PaneBridge::settingsAppeared() {
  bool system = desk_.loginItemEnabled();
  if (system != state_.settings().launchAtLogin()) state_.settings().setLaunchAtLogin(system);
  return QString::number(port());
}

// ---- phone ----

QString PaneBridge::phoneURL() const { return q(state_.phoneURL()); }
bool PaneBridge::waitingForPhone() const { return state_.waitingForPhone(); }
bool PaneBridge::phoneLive() const { return state_.phoneIsLive(); }

void PaneBridge::copyPhoneURL() { state_.copyPhoneURL(); }

void PaneBridge::renewPhoneLink() { state_.renewPhoneLink(); }

// ---- store code ----

bool PaneBridge::hasSession() const { return state_.store().session().has_value(); }
bool PaneBridge::storeOpening() const { return state_.store().opening(); }
QString PaneBridge::sessionURL() const {
  return textOf(state_.store().session(), [](auto& s) { return s.url; });
}
QString PaneBridge::sessionPin() const {
  return textOf(state_.store().session(), [](auto& s) { return s.pin; });
}
QString PaneBridge::reachHint() const { return q(display(state_.store().reachHint())); }
bool PaneBridge::reachesByMobileData() const { return state_.store().reachesByMobileData(); }
QString PaneBridge::errorText() const { return q(display(state_.store().errorText())); }
QString PaneBridge::storeNotice() const { return q(display(state_.store().notice())); }
QString PaneBridge::joinCode() const {
  auto code = StoreWifi::payload(state_.settings().storeWifiName(), state_.settings().storeWifiPassword());
  return code ? q(*code) : QString();
}
int PaneBridge::sessionFileCount() const {
  auto& s = state_.store().session();
  return s ? int(s->files.size()) : 0;
}
QStringList PaneBridge::sessionFileNames() const {
  QStringList names;
  auto& s = state_.store().session();
  if (!s) return names;
  auto& files = s->files;
  for (size_t i = files.size(); i > 0 && names.size() < 8; --i) names << q(files[i - 1].name);
  return names;
}

void PaneBridge::openStore() { state_.openStoreCode(); }
void PaneBridge::closeStore() { state_.closeStoreCode(); }
void PaneBridge::renewStore() { state_.renewStoreCode(); }

// ---- history ----

bool PaneBridge::clearHistory() { return state_.clearHistory(); }

// ---- menu ----

void PaneBridge::postCommand(const QString& name) {
  if (name == AppCommands::openSettings || name == AppCommands::openHelp) state_.commands().post(name.toStdString());
}

void PaneBridge::quitApp() { QCoreApplication::quit(); }

QString PaneBridge::qrSource(const QString& text) const {
  if (text.isEmpty()) return {};
  try {
    // A trial run whose result is thrown away: it only finds out whether the text can be encoded,
    // so the view gets an empty address and not one without an image.
    makeTextQr(text.toStdString());
  } catch (const std::exception&) {
    return {};
  }
  if (text.startsWith("WIFI:")) return "image://qr/id/" + qrTexts_->idFor(text);
  return "image://qr/" + QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace tessora
