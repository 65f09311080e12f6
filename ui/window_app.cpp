#include "ui/window_app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <iostream>

#include "app/process_host.h"
#include "core/language.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_platform.h"
#include "ui/tray.h"
#include "ui/window_probe.h"

namespace tessora {

namespace {

// A file manager hands over what the user selected; more than this is not a pick.
constexpr size_t maxHandedFiles = 10000;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// The running instance shows its window (with the files, if any, waiting
// for a device); this process ends.
int showRunning(const std::vector<std::string>& files, bool pick) {
  auto socket = ControlPaths::awaitRunningSocket(std::chrono::seconds(20));
  if (!socket) {
    std::cerr << tr("Tessora 已经在运行，但没有应答\n");
    return 1;
  }
  Json request{{"cmd", "show"}};
  if (!files.empty()) request["files"] = files;
  if (pick) request["pick"] = true;
  auto answer = ControlClient::call(*socket, request, {}, std::chrono::seconds(10));
  if (answer && answer->value("ok", false)) {
    if (auto refused = answer->find("refused"); refused != answer->end() && refused->is_array())
      for (auto& r : *refused)
        if (r.is_string()) std::cerr << tr("发不了（不存在，或不是文件或文件夹）：{0}\n", r.get<std::string>());
    return 0;
  }
  // A headless instance (the user service, say) has no window to bring forward.
  std::cerr << (answer ? display(answer->value("error", "")) + "\n" : std::string(tr("Tessora 已经在运行，但没有应答\n")));
  return 1;
}

// File choosers go through the desktop portal: Qt's portal theme is asked
// for unless the user chose a theme. Set for this process only, so that
// programs started from here get the user's own environment.
bool askForPortalTheme() {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")) return false;
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  // Plasma's own theme already brings its dialogs; the portal one would take
  // its icons, fonts and colours from the whole window.
  if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains("KDE", Qt::CaseInsensitive)) return false;
  qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
  return true;
}

// `show`: the window comes forward; files from a file manager's "open with"
// wait in it until the user picks the device there, and `pick` opens the
// chooser over it, whose answer waits the same way.
void showWindow(MainWindow& main, AppState& s, const Json& request, std::shared_ptr<ControlReply> reply) {
  if (request.contains("files")) {
    if (!request["files"].is_array() || request["files"].size() > maxHandedFiles)
      return reply->finish(false, N_("文件清单不对"));
    std::vector<std::string> given;
    for (auto& f : request["files"])
      if (f.is_string()) given.push_back(f.get<std::string>());
    std::vector<std::string> refused;
    auto chosen = chosenFiles(given, &refused);
    if (chosen.empty()) return reply->finish(false, wireText("没有能发的文件：{0}", refused.empty() ? "" : refused.front()));
    s.offerFiles(std::move(chosen));
    main.bringForward();
    return reply->finish(true, "", Json{{"refused", refused}});
  }
  main.bringForward();
  if (request.value("pick", false) == true) s.pickFilesToOffer();
  reply->finish(true);
}

}  // namespace

int runWindow(int argc, char** argv, const std::vector<std::string>& files, bool pick) {
  // Decided now, from the environment the process was started with.
  windowProbeEnabled();
  InstanceClaim claim;
  switch (claim.take()) {
    case InstanceClaim::Outcome::failed:
      return 1;
    case InstanceClaim::Outcome::held:
      return showRunning(files, pick);
    case InstanceClaim::Outcome::taken:
      break;
  }

  const bool portalTheme = askForPortalTheme();

  QApplication qtApp(argc, argv);
  if (portalTheme) qunsetenv("QT_QPA_PLATFORMTHEME");
  QApplication::setApplicationName("Tessora");
  QApplication::setDesktopFileName("com.tessora.app");
  QApplication::setWindowIcon(QIcon::fromTheme("tessora", QIcon(":/tessora/data/tessora.svg")));
  // Whether a tray holds the program while its window is closed.
  const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainLoop loop;
  QtPlatform desktop;
  FileShell shell;
  ProcessHost host(claim, loop, desktop.platform);
  auto* state = &host.state();

  MainWindow main(*state, shell);
  if (!main.load()) {
    std::cerr << tr("窗口加载失败\n");
    return 1;
  }

  // Set once the tray exists; the control handler only reads it later.
  TrayShell* tray = nullptr;
  auto front = [&main, &tray](AppState& s, const Json& request, std::shared_ptr<ControlReply>& reply) {
    const std::string cmd = request.value("cmd", "");
    if (cmd == "show") {
      showWindow(main, s, request, std::move(reply));
      return true;
    }
    if (cmd == "window" && windowProbeEnabled()) {
      answerWindowProbe(main,
                        tray ? TrayLook{tray->trayShown(), tray->marked(), tray->toolTip().toStdString()} : TrayLook{},
                        request, std::move(reply));
      return true;
    }
    return false;
  };
  if (!host.openControl(front, [] { QCoreApplication::quit(); })) return 1;

  // Ctrl-C and the session's end close the window like its close button.
  if (::pipe(signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &qtApp);
    QObject::connect(notifier, &QSocketNotifier::activated, &qtApp, [] { QCoreApplication::quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }

  TrayShell::Options trayOptions;
  trayOptions.trayAvailable = trayAvailable;
  trayOptions.notify = [&desktop](const std::string& title, const std::string& body) {
    desktop.notifier.notify(title, body);
  };
  TrayShell trayShell(main, *state, std::move(trayOptions));
  tray = &trayShell;

  if (!files.empty()) {
    std::vector<std::string> refused;
    auto chosen = chosenFiles(files, &refused);
    for (auto& r : refused) std::cerr << tr("发不了（不存在，或不是文件或文件夹）：{0}\n", r);
    if (!chosen.empty()) state->offerFiles(std::move(chosen));
  }

  main.showFitted();
  host.start();
  if (pick) state->pickFilesToOffer();
  int status = qtApp.exec();

  // However the window ends (tray, Ctrl-Q, a signal), no code stays open at the relay or the router.
  host.finish();
  return status;
}

}  // namespace tessora
