// What the six panes (settings, phone, store code, add address, history,
// help) and the window's menu read and call, beside the main bridge: every
// setting as a writable property, the phone address, the store code's
// session, the history rows. Re-read after the state announces a change,
// like the main bridge. Owns the history rows and the QR texts; borrows the
// state. Main thread only (the Wi-Fi name is read on the engine's pool).
// It reads the services for display and writes settings through their plain
// setters; anything that makes a service act goes through an AppState method.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "ui/image_providers.h"
#include "ui/row_model.h"

namespace tessora {

// What the panes ask of the desktop, given at construction (tests give
// stand-ins); each one left empty is the desktop's own.
struct PaneDesk {
  // Answers with the folder picked, or nothing when cancelled.
  using FolderChooser = std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;
  FolderChooser chooseFolder;
  // The Wi-Fi network's name; run off the main thread.
  std::function<std::optional<std::string>()> readWifiName;
  // The login item's state as the desktop has it.
  std::function<bool()> loginItemEnabled;
};

class PaneBridge : public QObject {
  Q_OBJECT
  // ---- settings ----
  Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
  Q_PROPERTY(QString receiveFolder READ receiveFolder NOTIFY changed)
  Q_PROPERTY(QString receiveMode READ receiveMode WRITE setReceiveMode NOTIFY changed)
  Q_PROPERTY(QVariantList receiveModes READ receiveModes NOTIFY languageChanged)
  Q_PROPERTY(QString pin READ pin WRITE setPin NOTIFY changed)
  Q_PROPERTY(QString discoverMode READ discoverMode WRITE setDiscoverMode NOTIFY changed)
  Q_PROPERTY(QVariantList discoverModes READ discoverModes NOTIFY languageChanged)
  // The language setting ("system", "zh", "en"); a change applies at once.
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(QVariantList languages READ languages NOTIFY languageChanged)
  Q_PROPERTY(bool autoCopyText READ autoCopyText WRITE setAutoCopyText NOTIFY changed)
  Q_PROPERTY(QString storeWifiName READ storeWifiName WRITE setStoreWifiName NOTIFY changed)
  Q_PROPERTY(QString storeWifiPassword READ storeWifiPassword WRITE setStoreWifiPassword NOTIFY changed)
  Q_PROPERTY(QString storeRelayURL READ storeRelayURL WRITE setStoreRelayURL NOTIFY changed)
  Q_PROPERTY(QString storePublicURL READ storePublicURL WRITE setStorePublicURL NOTIFY changed)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY changed)
  Q_PROPERTY(int port READ port NOTIFY changed)
  Q_PROPERTY(int maxConnections READ maxConnections WRITE setMaxConnections NOTIFY changed)
  Q_PROPERTY(QString version READ version CONSTANT)
  // ---- phone ----
  Q_PROPERTY(QString phoneURL READ phoneURL NOTIFY changed)
  Q_PROPERTY(bool waitingForPhone READ waitingForPhone NOTIFY changed)
  Q_PROPERTY(bool phoneLive READ phoneLive NOTIFY changed)
  // ---- store code ----
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
  Q_PROPERTY(bool storeOpening READ storeOpening NOTIFY changed)
  Q_PROPERTY(QString sessionURL READ sessionURL NOTIFY changed)
  Q_PROPERTY(QString sessionPin READ sessionPin NOTIFY changed)
  Q_PROPERTY(QString reachHint READ reachHint NOTIFY changed)
  Q_PROPERTY(bool reachesByMobileData READ reachesByMobileData NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString storeNotice READ storeNotice NOTIFY changed)
  Q_PROPERTY(QString joinCode READ joinCode NOTIFY changed)
  Q_PROPERTY(int sessionFileCount READ sessionFileCount NOTIFY changed)
  Q_PROPERTY(QStringList sessionFileNames READ sessionFileNames NOTIFY changed)
  // ---- history ----
  Q_PROPERTY(QObject* history READ history CONSTANT)

 public:
  explicit PaneBridge(AppState& state, PaneDesk desk = {}, QObject* parent = nullptr);
  ~PaneBridge() override;

  QString deviceName() const;
  void setDeviceName(const QString& v);
  QString receiveFolder() const;
  QString receiveMode() const;
  void setReceiveMode(const QString& raw);
  static QVariantList receiveModes();
  QString pin() const;
  void setPin(const QString& v);
  QString discoverMode() const;
  void setDiscoverMode(const QString& raw);
  static QVariantList discoverModes();
  QString language() const;
  // Stores the choice and, when it changes the language in force, switches
  // the process to it and says languageChanged.
  void setLanguage(const QString& raw);
  static QVariantList languages();
  bool autoCopyText() const;
  void setAutoCopyText(bool v);
  QString storeWifiName() const;
  void setStoreWifiName(const QString& v);
  QString storeWifiPassword() const;
  void setStoreWifiPassword(const QString& v);
  QString storeRelayURL() const;
  void setStoreRelayURL(const QString& v);
  QString storePublicURL() const;
  void setStorePublicURL(const QString& v);
  bool launchAtLogin() const;
  void setLaunchAtLogin(bool v);
  int port() const;
  int maxConnections() const;
  void setMaxConnections(int v);
  static QString version();

  QString phoneURL() const;
  bool waitingForPhone() const;
  bool phoneLive() const;

  bool hasSession() const;
  // A code is being asked of the relay: opening another would leave two.
  bool storeOpening() const;
  QString sessionURL() const;
  QString sessionPin() const;
  QString reachHint() const;
  bool reachesByMobileData() const;
  QString errorText() const;
  QString storeNotice() const;
  QString joinCode() const;
  int sessionFileCount() const;
  QStringList sessionFileNames() const;

  QObject* history() { return &history_; }
  RowModel& historyModel() { return history_; }

  // ---- settings pane ----
  // The port field's text as typed: a decimal 16-bit number (a leading sign
  // allowed) of at least 1024 becomes the port at once; anything else is
  // ignored. True when the port was taken.
  Q_INVOKABLE bool typePort(const QString& text);
  // "保存并开始寻找设备": the port as typed, discovery and the gateway
  // (re)started when the port moved or they are not listening, back to the
  // conversation or the welcome page.
  Q_INVOKABLE void saveAndStart(const QString& portText);
  Q_INVOKABLE void pickReceiveFolder();
  // Reads the Wi-Fi name off the main thread, one reading at a time;
  // `wifiFilled` tells the result (an empty name when none was read) after
  // the name has been stored. A name typed meanwhile is kept.
  Q_INVOKABLE void fillCurrentWifi();
  // The pane appears: its port text, and the login item as the desktop has it.
  Q_INVOKABLE QString settingsAppeared();

  // ---- phone pane ----
  Q_INVOKABLE void copyPhoneURL();
  Q_INVOKABLE void renewPhoneLink();

  // ---- store pane ----
  Q_INVOKABLE void openStore();
  Q_INVOKABLE void closeStore();
  Q_INVOKABLE void renewStore();

  // ---- history pane ----
  // False when the emptied list could not be written (the old file stays).
  Q_INVOKABLE bool clearHistory();

  // ---- menu ----
  Q_INVOKABLE void postCommand(const QString& name);
  Q_INVOKABLE void quitApp();

  // The image address of a text's QR code; empty when the text makes none.
  // A Wi-Fi join code (it holds the password) goes by an opaque id.
  Q_INVOKABLE QString qrSource(const QString& text) const;
  const std::shared_ptr<QrTexts>& qrTexts() const { return qrTexts_; }

  void refresh();

 Q_SIGNALS:
  void changed();
  void wifiFilled(const QString& name);
  // The language in force changed: every text is to be read again.
  void languageChanged();

 private:
  void syncHistory();

  AppState& state_;
  PaneDesk desk_;
  Signal<>::Id subscription_ = 0;
  bool queued_ = false;
  QVariantList seen_;
  RowModel history_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<QrTexts> qrTexts_ = std::make_shared<QrTexts>();
  // A Wi-Fi name is being read on the engine's pool.
  bool readingWifi_ = false;
};

}  // namespace tessora
