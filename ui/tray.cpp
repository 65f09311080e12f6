#include "ui/tray.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPen>
#include <QWindow>
#include <QTimer>

#include <iostream>

#include "app/view_logic.h"
#include "ui/tray_menu.h"

namespace tessora {

TrayShell::TrayShell(MainWindow& main, AppState& state, Options options, QObject* parent)
    : QObject(parent), main_(main), state_(state), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
  if (!options_.notify)
    options_.notify = [](const std::string& title, const std::string& body) {
      std::cerr << tessora::tr("{0}：{1}\n", title, body);
    };
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  // Fresh devices every time the menu opens.
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayShell::rebuildMenu);
  rebuildMenu();
  if (options_.trayAvailable) {
    plain_ = QIcon::fromTheme("tessora", QIcon(":/tessora/data/tessora.svg"));
    badged_ = markedIcon(plain_);
    icon_ = new QSystemTrayIcon(plain_, this);
    icon_->setToolTip(idleTip);
    icon_->setContextMenu(menu_.get());
    // A plain click on the icon brings the window, as the menu's first item does.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showMainWindow();
    });
    icon_->show();
    // The state announces before it changes: look once the change is done.
    subscription_ = state_.willChange.connect([this] {
      // Progress announces often: one look per turn of the event loop.
      if (markQueued_) return;
      markQueued_ = true;
      QMetaObject::invokeMethod(this, &TrayShell::updateMark, Qt::QueuedConnection);
    });
    if (auto* w = main_.window()) {
      connect(w, &QWindow::visibleChanged, this, &TrayShell::updateMark);
      connect(w, &QWindow::windowStateChanged, this, &TrayShell::updateMark);
    }
  }
  if (auto* w = main_.window()) w->installEventFilter(this);
}

QIcon TrayShell::markedIcon(const QIcon& base) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    base.paint(&painter, QRect(0, 0, side, side));
    // A cinnabar dot with a light ring at the top right: readable on dark and light panels.
    double r = side * 0.25;
    QRectF dot(side - 2 * r - 0.5, 0.5, 2 * r, 2 * r);
    painter.setPen(QPen(QColor("#f7f2eb"), std::max(1.0, side / 16.0)));
    painter.setBrush(QColor("#bf522e"));
    painter.drawEllipse(dot);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void TrayShell::updateMark() {
  markQueued_ = false;
  if (!icon_) return;
  auto* w = main_.window();
  bool hidden = !w || !w->isVisible() || (w->windowStates() & Qt::WindowMinimized);
  auto& offer = state_.transfers().incoming();
  // Marked when an offer came while the window was out of sight; seeing the window clears it.
  bool mark = offer && hidden;
  // The name is the sender's own words: no direction controls that turn it around.
  QString tip = mark ? QString::fromStdString(tessora::tr("Tessora：{0} 要发文件给你", displayName(offer->peerName)))
                     : QString(idleTip);
  if (mark != marked_) {
    marked_ = mark;
    icon_->setIcon(mark ? badged_ : plain_);
  }
  if (icon_->toolTip() != tip) icon_->setToolTip(tip);
}

TrayShell::~TrayShell() {
  if (subscription_) state_.willChange.disconnect(subscription_);
  if (auto* w = main_.window()) w->removeEventFilter(this);
  if (icon_) icon_->setContextMenu(nullptr);
}

void TrayShell::rebuildMenu() {
  menu_->clear();
  const std::vector<PeerDevice>* peers = &state_.discovery().peers();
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
  state_.commands().post(AppCommands::openHelp);
}

void TrayShell::sendToPeer(const QString& peerId) {
  showMainWindow();
  // After the window is up: the device may have gone meanwhile.
  // The tray lives no longer than the state it was given.
  QTimer::singleShot(0, this, [this, peerId] {
    if (peerId.isEmpty()) return;
    if (auto entry = state_.listedPeer(peerId.toStdString())) {
      state_.openChat(*entry);
      state_.pickAndSend(*entry);
    }
  });
}

void TrayShell::quitApp() { options_.quit(); }

bool TrayShell::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close || watched != main_.window()) return QObject::eventFilter(watched, event);
  // The window stays as it is, only hidden: this program is the receiver.
  event->ignore();
  QTimer::singleShot(0, main_.window(), [w = main_.window()] { w->hide(); });
  // Without a tray nothing on screen shows that it still runs: say so once.
  if (!icon_ && !told_) {
    told_ = true;
    options_.notify(tessora::tr(noTrayTitle), tessora::tr(noTrayText));
  }
  return true;
}

}  // namespace tessora
