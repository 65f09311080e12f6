// The main window: the QML views over one AppState, with the image
// providers, first sizing and bringing the window forward. The window
// process and the tests build it the same way. Owns the QML engine, the two
// bridges, the image providers and the translators; borrows the state. A
// change of the language setting re-reads every text at once. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <memory>

#include "ui/app_bridge.h"
#include "ui/pane_bridge.h"
#include "ui/qt_platform.h"
#include "ui/window_language.h"

namespace tessora {

class MainWindow : public QObject {
  Q_OBJECT
 public:
  MainWindow(AppState& state, FileShell& shell, PaneDesk desk = {}, QObject* parent = nullptr);
  ~MainWindow() override;

  // Loads the views; false (with the errors on stderr) when they do not load.
  bool load();
  QQuickWindow* window() const { return window_; }
  AppBridge& bridge() { return *bridge_; }
  PaneBridge& panes() { return *panes_; }
  QQmlApplicationEngine& engine() { return *engine_; }

  // The first showing: sized and placed for the screen, then shown.
  void showFitted();
  // Shown again, raised and given the keyboard.
  void bringForward();

 private:
  // Before the views: their first texts are already translated.
  WindowLanguage language_;
  std::unique_ptr<AppBridge> bridge_;
  std::unique_ptr<PaneBridge> panes_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
  bool fitted_ = false;
};

}  // namespace tessora
