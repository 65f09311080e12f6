#include "ui/window_app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <iostream>

#include "app/headless_app.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_platform.h"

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
  return answer && answer->value("ok", false) ? 0 : 1;
}

}  // namespace

int runWindow(int argc, char** argv) {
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
  // Until the tray holds the application, closing the window ends it.
  QApplication::setQuitOnLastWindowClosed(true);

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

  std::shared_ptr<ControlServer> control;
  try {
    control = ControlServer::create(
        loop, *net, runtime / "control.sock",
        [weak = std::weak_ptr<AppState>(state), &main](const Json& request, std::shared_ptr<ControlReply> reply) {
          auto s = weak.lock();
          if (!s) return reply->finish(false, "正在退出");
          if (request.value("cmd", "") == "show") {
            main.bringForward();
            return reply->finish(true);
          }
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

  state->followEngine();
  main.showFitted();
  state->start();
  int status = qtApp.exec();

  control->stop();
  control.reset();
  net->stop();
  return status;
}

}  // namespace tessora
