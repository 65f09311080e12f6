#include "ui/tray.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <iostream>

#include "ui/tray_menu.h"

namespace tessora {

TrayShell::TrayShell(MainWindow& main, Options options, QObject* parent)
    : QObject(parent), main_(main), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
  if (!options_.tell)
    options_.tell = [](const QString& text) {
      std::cerr << text.toStdString() << "\n";
      QMessageBox::information(nullptr, "Tessora", text);
    };
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  // Fresh devices every time the menu opens.
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayShell::rebuildMenu);
  rebuildMenu();
  if (options_.trayAvailable) {
    icon_ = new QSystemTrayIcon(QIcon::fromTheme("tessora", QIcon(":/tessora/data/tessora.svg")), this);
    icon_->setToolTip("Tessora");
    icon_->setContextMenu(menu_.get());
    // A plain click on the icon brings the window, as the menu's first item does.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showMainWindow();
    });
    icon_->show();
  }
  if (auto* w = main_.window()) w->installEventFilter(this);
}

TrayShell::~TrayShell() {
  if (auto* w = main_.window()) w->removeEventFilter(this);
  if (icon_) icon_->setContextMenu(nullptr);
}

void TrayShell::rebuildMenu() {
  menu_->clear();
  auto state = AppState::current();
  const std::vector<PeerDevice>* peers = state ? &state->discovery().peers() : nullptr;
  for (auto& item : trayMenu(peers)) {
    if (item.kind == TrayItem::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(item.text));
    if (item.kind == TrayItem::Kind::disabled) {
      action->setEnabled(false);
      continue;
    }
    switch (item.command) {
      case TrayItem::Command::open: connect(action, &QAction::triggered, this, &TrayShell::showMainWindow); break;
      case TrayItem::Command::help: connect(action, &QAction::triggered, this, &TrayShell::openHelp); break;
      case TrayItem::Command::send:
        action->setData(QString::fromStdString(item.peerId));
        connect(action, &QAction::triggered, this, [this, action] {
          sendToPeer(action->data().typeId() == QMetaType::QString ? action->data().toString() : QString());
        });
        break;
      case TrayItem::Command::quit:
        action->setShortcut(QKeySequence("Ctrl+Q"));
        connect(action, &QAction::triggered, this, &TrayShell::quitApp);
        break;
      case TrayItem::Command::none: break;
    }
  }
}

void TrayShell::showMainWindow() { main_.bringForward(); }

void TrayShell::openHelp() {
  showMainWindow();
  AppCommands::post(AppCommands::openHelp);
}

void TrayShell::sendToPeer(const QString& peerId) {
  showMainWindow();
  // After the window is up: the device may have gone meanwhile.
  QTimer::singleShot(0, this, [peerId] {
    auto state = AppState::current();
    if (peerId.isEmpty() || !state) return;
    for (auto& p : state->discovery().peers())
      if (p.id == peerId.toStdString()) {
        PeerDevice entry = p;
        state->openChat(entry);
        state->pickAndSend(entry);
        return;
      }
  });
}

void TrayShell::quitApp() { options_.quit(); }

bool TrayShell::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close || watched != main_.window()) return QObject::eventFilter(watched, event);
  if (icon_) {
    // The window stays as it is, only hidden; the tray brings it back.
    event->ignore();
    QTimer::singleShot(0, main_.window(), [w = main_.window()] { w->hide(); });
    return true;
  }
  if (!told_) {
    told_ = true;
    options_.tell(noTrayText);
  }
  options_.quit();
  return false;
}

}  // namespace tessora
