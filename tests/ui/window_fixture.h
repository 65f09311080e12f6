// The window over real application states on loopback, for the window
// tests: free ports, states with their own settings and files, the window
// shown offscreen, clicks, drops, typing and screenshots.
#pragma once

#include "ui/main_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QQuickItem>
#include <QTest>

#include <fstream>
#include <random>

#include "app/view_logic.h"
#include "platform/headless_platform.h"
#include "app_support.h"
#include "temp_home.h"
#include "ui/qt_main_loop.h"

QT_BEGIN_NAMESPACE
// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tessora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (auto* child : root->childItems())
    if (auto* found = findItem(child, name)) return found;
  return nullptr;
}

inline fs::path outputFolder() {
  fs::path folder = fs::path(TESSORA_UI_OUTPUT);
  fs::create_directories(folder);
  return folder;
}

class WindowTest : public ::testing::Test {
 protected:
  TempHome home;
  std::unique_ptr<NetContext> net = std::make_unique<NetContext>(2);
  QtMainLoop loop;  // gone before the network context
  HeadlessPlatform desk;
  std::vector<QUrl> launched;
  FileShell shell{[this](const QUrl& url) { launched.push_back(url); }, nullptr};
  // The panes' desktop, as the next `show` gives it.
  PaneDesk paneDesk;
  std::vector<std::shared_ptr<AppState>> states;
  std::unique_ptr<MainWindow> main;

  ~WindowTest() override {
    main.reset();
    net->stop();
    states.clear();
  }

  // A state of its own settings domain and files; `port` 0 for one that
  // never starts its services.
  using Tweak = std::function<void(AppStateConfig&)>;
  std::shared_ptr<AppState> make(const std::string& name, uint16_t port = 0, const Tweak& tweak = {}) {
    auto c = privateConfig(home.root(), "com.tessora.uitest-", name);
    // Announcements are swallowed, never sent.
    c.discovery.sendHook = [](const std::string&, const Bytes&) {};
    if (tweak) tweak(c);
    auto s = AppState::create(loop, *net, desk.platform(), std::move(c));
    s->settings().setDeviceName(name);
    s->settings().setReceiveFolder(home.root() / name / "in");
    if (port) s->settings().setPort(port);
    states.push_back(s);
    return s;
  }

  std::shared_ptr<AppState> started(const std::string& name, const Tweak& tweak = {}) {
    auto s = make(name, freePortTriple(), tweak);
    s->followEngine();
    s->start();
    EXPECT_TRUE(until([&] { return s->discovery().isListening() && s->http().isListening(); }));
    return s;
  }

  // The window over `s`, shown at the first size.
  QQuickWindow* show(AppState& s) {
    main = std::make_unique<MainWindow>(s, shell, paneDesk);
    EXPECT_TRUE(main->load());
    auto* w = main->window();
    w->resize(860, 560);
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    settle();
    return w;
  }

  // Runs the event loop until `pred` holds; false after `limit`.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QTest::qWait(10);
    }
    return true;
  }

  // Lets everything already posted run, and the views follow.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(5);
    }
  }

  QQuickItem* item(const QString& name) {
    QQuickItem* found = nullptr;
    until([&] { return (found = findItem(main->window()->contentItem(), name)) != nullptr; }, 3s);
    return found;
  }

  void click(const QString& name) {
    auto* it = item(name);
    ASSERT_NE(it, nullptr) << name.toStdString();
    auto p = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QTest::mouseClick(main->window(), Qt::LeftButton, Qt::NoModifier, p);
    settle();
  }

  QString text(const QString& name) {
    auto* it = item(name);
    return it ? it->property("text").toString() : QString("<no item>");
  }

  // Drags `urls` onto the middle of the named item and drops them.
  bool drop(const QString& name, const QList<QUrl>& urls) {
    auto* it = item(name);
    if (!it) return false;
    auto p = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QMimeData data;
    data.setUrls(urls);
    auto* w = main->window();
    QDragEnterEvent enter(p, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    QDragMoveEvent move(p, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
    QDropEvent dropped(p, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &dropped);
    settle();
    return dropped.isAccepted();
  }

  // The conversation has finished scrolling to its newest item.
  void stillChat() {
    if (auto* list = findItem(main->window()->contentItem(), "chatList"))
      until([&] { return !list->property("scrolling").toBool(); }, 3s);
    settle();
  }

  void screenshot(const std::string& file) {
    stillChat();
    QImage image = main->window()->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromStdString((outputFolder() / file).string())));
  }

  // Types into the focused field: keys for ASCII, input-method commits for
  // the rest, as an input method delivers Chinese.
  void type(const QString& text) {
    for (QChar c : text) {
      if (c.unicode() < 128) {
        QTest::keyClick(main->window(), char(c.unicode()));
      } else {
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &commit);
      }
    }
    settle();
  }

  static QUrl fileUrl(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }
};

}  // namespace tessora::testing
