#include "ui/main_window.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>

#include "app/view_logic.h"
#include "ui/image_providers.h"

namespace tessora {

MainWindow::MainWindow(AppState& state, FileShell& shell, PaneDesk desk, QObject* parent)
    : QObject(parent),
      bridge_(std::make_unique<AppBridge>(state, shell)),
      panes_(std::make_unique<PaneBridge>(state, std::move(desk))),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
  // Chinese first: with a Latin font first, punctuation such as "：" comes
  // out of the Latin font, narrow and off-centre.
  QFont font = QGuiApplication::font();
  font.setFamilies({"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", font.family()});
  QGuiApplication::setFont(font);
  engine_->addImageProvider("qr", new QrImageProvider(panes_->qrTexts()));
  engine_->addImageProvider("icon", new IconImageProvider);
  engine_->rootContext()->setContextProperty("app", bridge_.get());
  engine_->rootContext()->setContextProperty("panes", panes_.get());
  connect(panes_.get(), &PaneBridge::languageChanged, this, [this] {
    language_.apply();
    engine_->retranslate();
    bridge_->refresh();
    panes_->refresh();
  });
}

MainWindow::~MainWindow() {
  // The views go before the bridge they read.
  engine_.reset();
  panes_.reset();
  bridge_.reset();
}

bool MainWindow::load() {
  engine_->load(QUrl("qrc:/tessora/qml/Main.qml"));
  // Loading from qrc is synchronous, so the roots exist by now; a failed load leaves none and the
  // result is false.
  for (QObject* root : engine_->rootObjects())
    if (auto* w = qobject_cast<QQuickWindow*>(root)) window_ = w;
  return window_ != nullptr;
}

void MainWindow::showFitted() {
  if (!window_) return;
  // Only the first show places the window; later ones keep the position and size the user gave it.
  if (!fitted_) {
    fitted_ = true;
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    std::optional<Frame> visible;
    if (screen) {
      auto r = screen->availableGeometry();
      visible = Frame{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
    }
    // Where the desktop would first put a window of the default size: centred.
    Frame v = visible.value_or(Frame{0, 0, 1280, 800});
    // An available area of 1920 by 1040 at the origin gives x 530, y 240.
    Frame current{v.x + (v.width - 860) / 2, v.y + (v.height - 560) / 2, 860, 560};
    Frame f = fitMainWindow(visible, current);
    window_->setGeometry(int(f.x), int(f.y), int(f.width), int(f.height));
  }
  window_->show();
}

void MainWindow::bringForward() {
  if (!window_) return;
  if (!fitted_) return showFitted();
  // Clears the minimized bit alone, so a maximized window comes back maximized.
  window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->requestActivate();
}

}  // namespace tessora
