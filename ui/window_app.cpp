#include "ui/window_app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <iostream>

#include "app/headless_app.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_platform.h"
#include "ui/tray.h"
#include "ui/window_probe.h"

namespace tessora {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// The running instance shows its window; this process ends.
int showRunning() {
  auto socket = ControlPaths::runningSocket();
  if (!socket) {
    std::cerr << "Tessora 已经在运行，但没有应答\n";
    return 1;
  }
  auto answer = ControlClient::call(*socket, Json{{"cmd", "show"}}, {}, std::chrono::seconds(10));
  if (answer && answer->value("ok", false)) return 0;
  // A headless instance (the user service, say) has no window to bring forward.
  std::cerr << (answer ? answer->value("error", "") : std::string("Tessora 已经在运行，但没有应答")) << "\n";
  return 1;
}

}  // namespace

int runWindow(int argc, char** argv) {
  // Decided now, from the environment the process was started with.
  windowProbeEnabled();
  std::filesystem::path runtime;
  std::unique_ptr<InstanceLock> instance;
  try {
    instance = InstanceLock::tryTake();
    runtime = ControlPaths::folder();
  } catch (const std::exception& e) {
    std::cerr << "用不了运行目录：" << e.what() << "\n";
    return 1;
  }
  if (!instance) return showRunning();

  QApplication qtApp(argc, argv);
  QApplication::setApplicationName("Tessora");
  QApplication::setDesktopFileName("tessora");
  QApplication::setWindowIcon(QIcon::fromTheme("tessora", QIcon(":/tessora/data/tessora.svg")));
  // The tray decides what closing the window means.
  const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  QApplication::setQuitOnLastWindowClosed(false);

  auto net = std::make_unique<NetContext>(2);
  QtMainLoop loop;
  QtPlatform desktop;
  FileShell shell;
  AppStateConfig config;
  config.transfer = transferConfigFromEnvironment();
  auto state = AppState::create(loop, *net, desktop.platform, std::move(config));

  MainWindow main(*state, shell);
  if (!main.load()) {
    std::cerr << "窗口加载失败\n";
    return 1;
  }

  // Set once the tray exists; the control handler only reads it later.
  TrayShell* tray = nullptr;
  std::shared_ptr<ControlServer> control;
  try {
    control = ControlServer::create(
        loop, *net, runtime / "control.sock",
        [weak = std::weak_ptr<AppState>(state), &main, &tray](const Json& request, std::shared_ptr<ControlReply> reply) {
          auto s = weak.lock();
          if (!s) return reply->finish(false, "正在退出");
          if (request.value("cmd", "") == "show") {
            main.bringForward();
            return reply->finish(true);
          }
          if (request.value("cmd", "") == "window" && windowProbeEnabled())
            return answerWindowProbe(main, tray && tray->trayShown(), request, std::move(reply));
          handleControl(*s, request, std::move(reply));
        });
  } catch (const std::exception& e) {
    std::cerr << "控制通道打不开：" << e.what() << "\n";
    return 1;
  }
  instance->recordSocket(runtime / "control.sock");

  // Ctrl-C and the session's end close the window like its close button.
  if (::pipe(signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &qtApp);
    QObject::connect(notifier, &QSocketNotifier::activated, &qtApp, [] { QCoreApplication::quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }

  TrayShell trayShell(main, TrayShell::Options{trayAvailable, {}, {}});
  tray = &trayShell;

  state->followEngine();
  main.showFitted();
  state->start();
  int status = qtApp.exec();

  control->stop();
  control.reset();
  // However the window ends (tray, Ctrl-Q, a signal), no code stays open at the relay or the router.
  closeStoreCode(*state);
  net->stop();
  return status;
}

}  // namespace tessora
