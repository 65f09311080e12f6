// The Qt side of the desktop: the main loop on the Qt event loop, the
// clipboard, the focused-field probe and the QR image.
#include "ui/qt_main_loop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMimeData>
#include <QClipboard>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <thread>

#include "ui/image_providers.h"
#include "ui/qt_platform.h"
#include "web/qr_code.h"

namespace tessora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the Qt implementations against a live event loop and compares what comes back with plain
// values. Work, focus changes and dialog answers arrive through queued events, so tests start an
// action and then wait with `until`, which keeps processing events in 5 ms slices until a
// condition holds or its limit passes. A false result fails the enclosing ASSERT_TRUE, so a
// missing event ends the test instead of hanging it. The code needs an existing QApplication and
// must run on its thread.
bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

TEST(QtMainLoop, RunsWorkFromOtherThreadsOnTheMainThread) {
  QtMainLoop loop;
  auto mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // `i` is copied because the outer loop moves on, while the vectors are shared by reference
      // without a lock: only work running on the main thread may touch them.
      for (int k = 0; k < 50; ++k) loop.post([&, i] {
          ranOn.push_back(std::this_thread::get_id());
          order.push_back(i);
        });
    });
  // The main thread is blocked here and processes no events, so the posted work piles up and runs
  // in the wait that follows.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(until([&] { return ranOn.size() == 200; }));
  for (auto id : ranOn) EXPECT_EQ(id, mainThread);
}

TEST(QtMainLoop, DelayedAndRepeatedWork) {
  QtMainLoop loop;
  std::vector<std::string> log;
  // Joining at once fixes the order of the calls: the delayed work is registered before "now" is
  // posted, yet must be logged after it.
  std::thread([&] { loop.postAfter(30ms, [&] { log.push_back("later"); }); }).join();
  loop.post([&] { log.push_back("now"); });
  int ticks = 0;
  // Declared before `every` is called so that the tick can capture it by reference and reset it.
  std::unique_ptr<RepeatingTask> task;
  // Destroyed from inside its own tick, as callers do.
  task = loop.every(5ms, [&] {
    // Resetting may destroy the running callback, so nothing follows it in the lambda.
    if (++ticks == 3) task.reset();
  });
  ASSERT_TRUE(until([&] { return log.size() == 2 && !task; }));
  EXPECT_EQ(log, (std::vector<std::string>{"now", "later"}));
  // No tick after the task is gone.
  int seen = ticks;
  bool later = false;
  // 40 ms spans about eight periods of 5 ms, enough for a surviving timer to show itself by
  // raising `ticks`.
  loop.postAfter(40ms, [&] { later = true; });
  ASSERT_TRUE(until([&] { return later; }));
  EXPECT_EQ(ticks, seen);
  EXPECT_EQ(ticks, 3);
}

TEST(QtMainLoop, PostsRacingTheDestructorAreDropped) {
  // The loop's storage outlives it here, so that posts from a network
  // thread that land during or after its destruction meet a closed loop
  // rather than freed memory; none of that work ever runs.
  for (int round = 0; round < 50; ++round) {
    // Raw storage with placement new lets the destructor run by hand while the memory stays valid
    // until the end of the round.
    alignas(QtMainLoop) unsigned char storage[sizeof(QtMainLoop)];
    auto* loop = new (storage) QtMainLoop;
    std::atomic<bool> destroyed{false}, started{false};
    std::atomic<int> ranAfter{0}, postsAfter{0};
    std::thread poster([&] {
      while (postsAfter < 200) {
        // Read before posting, so a post counts towards the 200 only if it began after destruction
        // had finished; posts that overlap the destructor are made but not counted.
        bool late = destroyed;
        loop->post([&] {
          if (destroyed) ++ranAfter;
        });
        started = true;
        if (late) ++postsAfter;
      }
    });
    while (!started) std::this_thread::yield();
    // Gives work posted so far a chance to run while the loop is alive; `destroyed` is still
    // false, so it does not count as late.
    QCoreApplication::processEvents();
    loop->~QtMainLoop();
    destroyed = true;
    // The poster uses the storage and the atomics of this round, so it must end before they go out
    // of scope.
    poster.join();
    // Flushes events still queued in Qt, so that late work would be counted before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(ranAfter, 0);
  }
}

TEST(LocalFilePath, OnlyThisComputersFiles) {
  struct Case {
    QUrl url;
    std::optional<std::filesystem::path> path;
  };
  // Paths are compared after percent-decoding: `a%20b` becomes "a b", while `a%00b` would hold a
  // NUL, where C file calls end a name, and is refused. An empty host or localhost in either case
  // counts as local; another host name or address does not.
  std::vector<Case> cases{
      {QUrl::fromLocalFile("/tmp/甲 乙.txt"), "/tmp/甲 乙.txt"},
      {QUrl("file:///etc/hostname"), "/etc/hostname"},
      {QUrl("file://localhost/etc/hostname"), "/etc/hostname"},
      {QUrl("file://LOCALHOST/tmp/a%20b"), "/tmp/a b"},
      {QUrl("file://fileserver.example/etc/hostname"), std::nullopt},
      {QUrl("file://192.168.1.9/share/x"), std::nullopt},
      {QUrl("file:///tmp/a%00b"), std::nullopt},
      {QUrl("https://example.com/x"), std::nullopt},
      {QUrl("smb://server/share/x"), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(localFilePath(c.url), c.path) << c.url.toString().toStdString();
}

TEST(QtClipboard, TextAndFiles) {
  QtClipboard clip;
  clip.setText("剪贴板里的字");
  EXPECT_EQ(clip.text(), "剪贴板里的字");
  EXPECT_TRUE(clip.files().empty());
  // The clipboard takes ownership in `setMimeData`, so the test never deletes this.
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile("/tmp/甲.txt"), QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/乙"),
                 QUrl("file://fileserver.example/etc/hostname")});
  QGuiApplication::clipboard()->setMimeData(data);
  // Of the four URLs the web one and the one on another host drop out; the two local ones keep
  // their order.
  EXPECT_EQ(clip.files(), (std::vector<std::filesystem::path>{"/tmp/甲.txt", "/tmp/乙"}));
  clip.clear();
  EXPECT_TRUE(clip.files().empty());
  EXPECT_EQ(clip.text(), "");
}

TEST(QtFocusProbe, OnlyEditableFieldsCount) {
  QQuickView view;
  QQmlComponent component(view.engine());
  component.setData(R"(
    import QtQuick
    Item {
      width: 200; height: 100
      TextEdit { objectName: "editable"; text: "a" }
      TextEdit { objectName: "readOnly"; readOnly: true; text: "b" }
      Rectangle { objectName: "plain"; width: 10; height: 10 }
    })",
                    QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  // Sets only the visual parent, which puts the items in the window so they can take focus.
  // Ownership stays with the test, hence the `delete` at the end.
  root->setParentItem(view.contentItem());
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.requestActivate();
  QtFocusProbe probe;
  struct Case {
    const char* name;
    bool focused;
  };
  for (auto c : {Case{"editable", true}, Case{"readOnly", false}}) {
    auto* item = root->findChild<QQuickItem*>(c.name);
    ASSERT_NE(item, nullptr);
    item->forceActiveFocus();
    // Waiting for this exact item keeps the probe from answering for the previously focused one.
    ASSERT_TRUE(until([&] { return QGuiApplication::focusObject() == item; })) << c.name;
    EXPECT_EQ(probe.textFieldFocused(), c.focused) << c.name;
  }
  delete root;
}

TEST(QrImageProvider, TenPixelsAModuleOfTheTextsCode) {
  QrImageProvider provider;
  const std::string text = "http://192.168.1.8:41788/?k=价";
  QSize size;
  QImage image = provider.requestImage(QUrl::toPercentEncoding(QString::fromStdString(text)), &size, {});
  auto qr = makeTextQr(text);
  // A code 29 modules wide must give 290 pixels. Stopping here on a mismatch keeps the pixel reads
  // below from running past the image width.
  ASSERT_EQ(image.width(), qr.size * 10);
  EXPECT_EQ(size, image.size());
  // Module (2, 1) is read at pixels (20, 10), (29, 19) and (25, 15), so a shifted or blurred edge
  // fails as well as a wrong module.
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x) {
      // Each module's corners and centre.
      for (auto [dx, dy] : {std::pair{0, 0}, {9, 9}, {5, 5}})
        ASSERT_EQ(qGray(image.pixel(x * 10 + dx, y * 10 + dy)) < 128, qr.at(x, y)) << x << "," << y;
    }
  // Too long for any code: no image.
  QImage none = provider.requestImage(QString(8000, 'x'), &size, {});
  // 8000 characters exceed the capacity of even the largest QR code.
  EXPECT_TRUE(none.isNull());
}

// ---- the fallback file chooser ----

struct ChooserFolder {
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("tessora-chooser-" + std::to_string(::getpid()));
  ChooserFolder() {
    // Clears leftovers from an earlier process that had the same id and did not clean up.
    fs::remove_all(root);
    fs::create_directories(root / "子文件夹");
    std::ofstream(root / "子文件夹" / "里面.txt") << "x";
    std::ofstream(root / "外面.txt") << "y";
  }
  ~ChooserFolder() { fs::remove_all(root); }
  QString q(const fs::path& p) const { return QString::fromStdString(p.string()); }
};

// Qt's dialog speaks Chinese, keeps the request's title and button, and
// Enter on a typed folder path opens the folder (a file is taken, and the
// 发送 button still sends a selected folder).
TEST(QtFileChooser, FallbackIsChineseAndEnterOpensATypedFolder) {
  // Comes before any dialog opens, so that its labels are already translated.
  ASSERT_TRUE(installQtTranslations(*QCoreApplication::instance()));
  ChooserFolder folder;
  QtFileChooser chooser(false);
  EXPECT_TRUE(chooser.mixesFilesAndFolders());
  int answers = 0;
  std::optional<std::vector<fs::path>> chosen;
  // Opens one request and starts its dialog in the test folder. `answers` counts callbacks over
  // all requests, so each later step waits for the next number, and `chosen` keeps the latest
  // result.
  auto ask = [&] {
    chooser.choose({"选择要发给「书房」的文件或文件夹", "发送"}, [&](std::optional<std::vector<fs::path>> c) {
      ++answers;
      chosen = std::move(c);
    });
    auto* dialog = chooser.openDialog();
    EXPECT_NE(dialog, nullptr);
    dialog->setDirectory(folder.q(folder.root));
    return dialog;
  };
  auto* dialog = ask();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "选择要发给「书房」的文件或文件夹");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "发送");
  // Qt's own labels come from its Chinese translation, not its English source.
  for (auto label : {QFileDialog::LookIn, QFileDialog::FileName, QFileDialog::FileType, QFileDialog::Reject}) {
    QString text = dialog->labelText(label);
    EXPECT_FALSE(text.isEmpty());
    bool chinese = false;
    // One character from the main block of Chinese ideographs is enough; punctuation or Latin
    // letters alone do not pass.
    for (QChar c : text) chinese = chinese || (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff);
    EXPECT_TRUE(chinese) << label << ": " << text.toStdString();
  }
  auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(edit, nullptr);
  struct Typed {
    QString text;
    fs::path opens;
  };
  // The cases build on each other: a relative name enters the subfolder, a full path returns to
  // the root, and a full path with a trailing slash enters again, reported without the slash.
  for (auto& c : std::vector<Typed>{{"子文件夹", folder.root / "子文件夹"},
                                    {folder.q(folder.root), folder.root},
                                    {folder.q(folder.root / "子文件夹") + "/", folder.root / "子文件夹"}}) {
    edit->setText(c.text);
    QTest::keyClick(edit, Qt::Key_Return);
    QCoreApplication::processEvents();
    // Opening a folder must only navigate; an answer here would mean Enter had sent it.
    EXPECT_EQ(answers, 0) << c.text.toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), c.opens) << c.text.toStdString();
    EXPECT_TRUE(edit->text().isEmpty()) << c.text.toStdString() << " -> " << edit->text().toStdString();
  }
  // A typed file is the answer.
  dialog->setDirectory(folder.q(folder.root));
  // This name is relative, so it resolves only because the dialog was just moved back from the
  // subfolder where the last case left it.
  edit->setText("外面.txt");
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_TRUE(until([&] { return answers == 1; }));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::vector<fs::path>{folder.root / "外面.txt"});

  // A selected folder goes out with the 发送 button.
  dialog = ask();
  ASSERT_NE(dialog, nullptr);
  dialog->selectFile(folder.q(folder.root / "子文件夹"));
  QPushButton* send = nullptr;
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "发送") send = b;
  ASSERT_NE(send, nullptr);
  QTest::mouseClick(send, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return answers == 2; }));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::vector<fs::path>{folder.root / "子文件夹"});

  // Cancelled: nothing.
  dialog = ask();
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  ASSERT_TRUE(until([&] { return answers == 3; }));
  // Cancelling still calls back, with no value rather than an empty list.
  EXPECT_FALSE(chosen);
}

}  // namespace
}  // namespace tessora::testing
