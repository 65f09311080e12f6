// The tray icon and what closing the window means. With a tray the icon's
// menu (rebuilt each time it opens) brings the window back, sends to an
// online computer or quits, and closing the window only hides it. Without a
// tray, closing the window ends the program, after saying so.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "ui/main_window.h"

namespace tessora {

class TrayShell : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* noTrayText =
      "这个桌面没有系统托盘，Tessora没法留在后台：关掉窗口就会退出，别人也发不过来了。";

  struct Options {
    bool trayAvailable = false;
    // Tells the user something once (a message box by default).
    std::function<void(const QString&)> tell;
    // Ends the program (the event loop's quit by default).
    std::function<void()> quit;
  };

  TrayShell(MainWindow& main, Options options, QObject* parent = nullptr);
  ~TrayShell() override;

  bool trayShown() const { return icon_ != nullptr; }
  // The menu as it was last built; rebuilt before each showing.
  QMenu& menu() { return *menu_; }
  void rebuildMenu();

  void showMainWindow();
  void openHelp();
  // Brings the window, opens that computer's conversation and asks for files.
  void sendToPeer(const QString& peerId);
  void quitApp();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MainWindow& main_;
  Options options_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
  bool told_ = false;
};

}  // namespace tessora
