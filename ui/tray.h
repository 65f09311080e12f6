// The tray icon and what closing the window means. Closing the window never
// ends the program (it is the receiver): with a tray the icon's menu
// (rebuilt each time it opens) brings the window back, sends to an online
// computer or quits, and the icon is marked while an offer waits unseen;
// without a tray a notification says once per run how to get the window
// back. Owns the icon and its menu; borrows the window and the state, which
// outlive it. Main thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "core/language.h"
#include "ui/main_window.h"

namespace tessora {

class TrayShell : public QObject {
  Q_OBJECT
 public:
  // Tessora's texts; shown in the user's language.
  static constexpr const char* noTrayTitle = N_("Tessora 还在后台接收文件");
  static constexpr const char* noTrayText =
      N_("这个桌面没有系统托盘。要回到窗口，再打开一次 Tessora（应用列表里的图标，或运行 tessora）；"
         "要退出，在窗口菜单里选「退出Tessora」或按 Ctrl+Q。");
  static constexpr const char* idleTip = "Tessora";

  struct Options {
    bool trayAvailable = false;
    // A desktop notification (stderr by default).
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Ends the program (the event loop's quit by default).
    std::function<void()> quit;
  };

  TrayShell(MainWindow& main, AppState& state, Options options, QObject* parent = nullptr);
  ~TrayShell() override;

  bool trayShown() const { return icon_ != nullptr; }
  // An offer waits while the window is hidden: the icon says so.
  bool marked() const { return marked_; }
  QString toolTip() const { return icon_ ? icon_->toolTip() : QString(); }
  // The menu as it was last built; rebuilt before each showing.
  QMenu& menu() { return *menu_; }
  void rebuildMenu();

  void showMainWindow();
  void openHelp();
  // Brings the window, opens that computer's conversation and asks for files.
  void sendToPeer(const QString& peerId);
  void quitApp();

  // The application icon with the waiting-offer badge.
  static QIcon markedIcon(const QIcon& base);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateMark();

  MainWindow& main_;
  AppState& state_;
  Options options_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
  QIcon plain_, badged_;
  bool told_ = false;
  bool marked_ = false;
  bool markQueued_ = false;
  Signal<>::Id subscription_ = 0;
};

}  // namespace tessora
