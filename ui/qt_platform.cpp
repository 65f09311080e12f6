#include "ui/qt_platform.h"

#include <sys/stat.h>

#include <cctype>
#include <set>

#include <QAbstractItemView>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QLineEdit>
#include <QMimeData>

#include "core/language.h"
#include "transfer/transfer_center.h"
#include "ui/window_language.h"

namespace tessora {

namespace fs = std::filesystem;

std::optional<fs::path> localFilePath(const QUrl& url) {
  if (!url.isLocalFile()) return std::nullopt;
  if (!url.host().isEmpty() && url.host() != "localhost") return std::nullopt;
  // The path itself: toLocalFile() gives "//localhost/…" for the named host.
  QString path = url.path(QUrl::FullyDecoded);
  if (!path.startsWith('/') || path.contains(QChar(0))) return std::nullopt;
  return fs::path(path.toStdString());
}

// ---- clipboard ----

std::vector<fs::path> QtClipboard::files() {
  std::vector<fs::path> paths;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (auto path = localFilePath(url)) paths.push_back(*path);
  return paths;
}

std::string QtClipboard::text() { return QGuiApplication::clipboard()->text().toStdString(); }

void QtClipboard::setText(const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); }

void QtClipboard::clear() { QGuiApplication::clipboard()->clear(); }

// ---- file chooser ----

bool installQtTranslations(QCoreApplication& app) {
  auto translator = qtChineseTranslator();
  if (!translator) return false;
  translator->setParent(&app);
  return QCoreApplication::installTranslator(translator.release());
}

bool desktopPortalAnswers() {
  static const bool answers = [] {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QString name = "org.freedesktop.portal.Desktop";
    if (bus.interface()->isServiceRegistered(name)) return true;
    QDBusReply<QStringList> activatable =
        bus.interface()->call("ListActivatableNames");
    return activatable.isValid() && activatable.value().contains(name);
  }();
  return answers;
}

namespace {

// Qt's own dialog in folder mode lists files too; it is made to take any
// mix of existing files and folders, several at once.
class FilesAndFoldersDialog : public QFileDialog {
 public:
  FilesAndFoldersDialog() {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::Directory);
    for (auto* view : findChildren<QAbstractItemView*>())
      view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    if (auto* edit = findChild<QLineEdit*>("fileNameEdit")) edit->installEventFilter(this);
  }

  // Any mix of existing items is the answer; anything else (a typed name
  // that does not exist) gets the dialog's own handling.
  void accept() override {
    const QStringList chosen = selectedFiles();
    bool allExist = !chosen.isEmpty();
    for (const QString& path : chosen) allExist = allExist && QFileInfo::exists(path);
    if (!allExist) return QFileDialog::accept();
    QDialog::accept();
  }

 protected:
  // Enter on a typed folder path opens that folder, as a file manager's
  // location bar does; only the 发送 button sends a folder.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      auto* edit = qobject_cast<QLineEdit*>(watched);
      if (edit && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        QString typed = edit->text().trimmed();
        if (typed.startsWith("~/") || typed == "~") typed = QDir::homePath() + typed.mid(1);
        if (!typed.isEmpty()) {
          QFileInfo info(QDir(directory()).absoluteFilePath(typed));
          if (info.isDir()) {
            setDirectory(info.absoluteFilePath());
            // The dialog writes the entered name back once its list follows: cleared after that.
            edit->clear();
            QMetaObject::invokeMethod(edit, &QLineEdit::clear, Qt::QueuedConnection);
            return true;
          }
        }
      }
    }
    return QFileDialog::eventFilter(watched, event);
  }
};

}  // namespace

void QtFileChooser::choose(const ChooserRequest& request,
                           std::function<void(std::optional<std::vector<fs::path>>)> done) {
  QFileDialog* dialog;
  if (usesPortal()) {
    // The portal picks files or folders, never both at once.
    dialog = new QFileDialog;
    dialog->setFileMode(request.pick == ChooserRequest::Pick::folders ? QFileDialog::Directory
                                                                       : QFileDialog::ExistingFiles);
  } else {
    dialog = new FilesAndFoldersDialog;
    if (request.pick == ChooserRequest::Pick::folders) dialog->setOption(QFileDialog::ShowDirsOnly);
  }
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QString::fromStdString(request.message));
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.button));
  dialog->setDirectory(QDir::homePath());
  last_ = dialog;
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    if (result != QDialog::Accepted) return done(std::nullopt);
    std::vector<fs::path> paths;
    for (const QString& path : dialog->selectedFiles()) paths.emplace_back(path.toStdString());
    done(paths.empty() ? std::nullopt : std::optional(std::move(paths)));
  });
  dialog->open();
}

void chooseFolderWithDialog(const QString& title, std::function<void(std::optional<fs::path>)> done) {
  auto* dialog = new QFileDialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  if (!desktopPortalAnswers()) dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setLabelText(QFileDialog::Accept, tessora::tr("选择"));
  dialog->setDirectory(QDir::homePath());
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    auto files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty()) return done(std::nullopt);
    done(fs::path(files.front().toStdString()));
  });
  dialog->open();
}

// ---- notifications ----

QtNotifier::QtNotifier(QObject* parent) : QObject(parent) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto ask = QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications", service, "GetCapabilities");
  auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QStringList> reply = *w;
    if (!reply.isError()) markup_ = reply.value().contains("body-markup");
    w->deleteLater();
  });
}

void QtNotifier::notify(const std::string& title, const std::string& body) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The body may be someone's words (a text that came): only our own texts are translated.
  QString text = QString::fromStdString(displayExact(body));
  if (markup_) text = text.toHtmlEscaped();
  auto call = QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications", service, "Notify");
  call << QString("Tessora") << uint(0) << QString() << QString::fromStdString(display(title)) << text << QStringList()
       << QVariantMap() << int(-1);
  // Nobody waits for the answer; with no service the call just fails.
  bus.send(call);
}

// ---- focus ----

bool QtFocusProbe::textFieldFocused() {
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return false;
  bool editor = focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit") ||
                focus->inherits("QLineEdit") || focus->inherits("QTextEdit") || focus->inherits("QPlainTextEdit");
  // A selectable but read-only text (a chat bubble) does not paste.
  return editor && !focus->property("readOnly").toBool();
}

// ---- opening files ----

namespace {

// Files that the desktop would run rather than show: revealed instead.
bool runnable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return true;
  auto ext = path.extension().string();
  for (auto& c : ext) c = char(std::tolower((unsigned char)c));
  // Launchers, installers and scripts that a desktop may hand to an
  // interpreter (Wine, Java, Python…) instead of a viewer.
  static const std::set<std::string> programs{".desktop", ".appimage", ".sh",  ".run", ".jar", ".jnlp", ".exe",
                                              ".msi",     ".bat",      ".cmd", ".com", ".scr", ".ps1",  ".vbs",
                                              ".py",      ".pl",       ".rb",  ".deb", ".rpm"};
  return programs.count(ext) > 0;
}

// Asks the file manager over D-Bus (starting it if it is activatable); when
// that fails, `fallback` runs.
void dbusShowItem(const QUrl& url, std::function<void()> fallback) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fallback();
  auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{url.toString()} << QString();
  auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watch, &QDBusPendingCallWatcher::finished, [fallback](QDBusPendingCallWatcher* w) {
    if (w->isError()) fallback();
    w->deleteLater();
  });
}

}  // namespace

FileShell::FileShell()
    : FileShell([](const QUrl& url) { QDesktopServices::openUrl(url); }, dbusShowItem) {}

FileShell::FileShell(Launch launch, ShowItem showItem) : launch_(std::move(launch)), showItem_(std::move(showItem)) {}

void FileShell::openFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  launch(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

void FileShell::openLocal(TransferCenter& transfers, const fs::path& path) {
  auto safe = transfers.safeOpenPath(path);
  if (!safe) return openFolder(transfers.settings().receiveFolder());
  if (runnable(*safe)) return revealLocal(transfers, *safe);
  launch(QUrl::fromLocalFile(QString::fromStdString(safe->string())));
}

void FileShell::revealLocal(TransferCenter& transfers, const fs::path& path) {
  auto safe = transfers.safeOpenPath(path);
  if (!safe) return openFolder(transfers.settings().receiveFolder());
  auto folder = QUrl::fromLocalFile(QString::fromStdString(safe->parent_path().string()));
  auto item = QUrl::fromLocalFile(QString::fromStdString(safe->string()));
  if (!showItem_) return launch(folder);
  showItem_(item, [launch = launch_, folder] { launch(folder); });
}

}  // namespace tessora
