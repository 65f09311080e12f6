// The desktop facilities of the window process: the system clipboard, a file
// chooser that takes files and folders together, freedesktop notifications,
// the focused text field, and opening or revealing files.
#pragma once

#include <QCoreApplication>
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/platform.h"

namespace tessora {

class TransferCenter;

// The file on this computer that a dropped or copied URL names: file URLs
// with no host or "localhost" only; "file://server/x" is another computer's.
std::optional<std::filesystem::path> localFilePath(const QUrl& url);

// The system clipboard, owned by QtPlatform; main thread only.
class QtClipboard : public Clipboard {
 public:
  std::vector<std::filesystem::path> files() override;
  std::string text() override;
  void setText(const std::string& text) override;
  void clear() override;
};

// Qt's own texts (the fallback file chooser's labels and buttons) in
// Simplified Chinese, as the program's own; false when Qt's translations
// are not installed.
bool installQtTranslations(QCoreApplication& app);

// Whether the XDG desktop portal's file chooser answers on the session bus
// (asked once).
bool desktopPortalAnswers();

// A non-modal dialog: the window keeps running while it is open. The
// desktop's own (through the portal) when one answers, otherwise Qt's,
// which takes files and folders together and opens a folder whose path is
// typed and entered. Owns the open dialog; main thread only.
class QtFileChooser : public FileChooser {
 public:
  // `portal`: nothing = ask the session bus.
  explicit QtFileChooser(std::optional<bool> portal = std::nullopt) : portal_(portal) {}
  void choose(const ChooserRequest& request,
              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
  bool mixesFilesAndFolders() const override { return !usesPortal(); }
  bool usesPortal() const { return portal_ ? *portal_ : desktopPortalAnswers(); }
  // The dialog of the last `choose`, while it is open (tests).
  QFileDialog* openDialog() const { return last_; }

 private:
  std::optional<bool> portal_;
  QPointer<QFileDialog> last_;
};

// The receive folder: the same dialog choice, folders only.
void chooseFolderWithDialog(const QString& title, std::function<void(std::optional<std::filesystem::path>)> done);

// org.freedesktop.Notifications on the session bus, as "Tessora"; nothing
// when there is no bus or no notification service. Owns its bus
// connection; main thread only.
class QtNotifier : public QObject, public Notifier {
  Q_OBJECT
 public:
  static constexpr const char* service = "org.freedesktop.Notifications";
  explicit QtNotifier(QObject* parent = nullptr);
  void notify(const std::string& title, const std::string& body) override;

 private:
  // Servers that read markup in bodies get file names escaped; others show text as is.
  bool markup_ = false;
};

// Asks the application which widget has focus; stateless, main thread.
class QtFocusProbe : public FocusProbe {
 public:
  bool textFieldFocused() override;
};

// Opening files and folders in the user's programs. Owns nothing but its two
// ways out, fixed at construction; main thread only.
class FileShell {
 public:
  // Hands a URL to the desktop.
  using Launch = std::function<void(const QUrl&)>;
  // Asks the file manager to select the file; calls `fallback` when none answers.
  using ShowItem = std::function<void(const QUrl& item, std::function<void()> fallback)>;

  // The desktop's own ways out.
  FileShell();
  // Tests: every URL goes to `launch`; with no `showItem` a file is revealed
  // by opening its folder.
  FileShell(Launch launch, ShowItem showItem);

  void launch(const QUrl& url) const { launch_(url); }
  // A received file, if the engine allows it; otherwise the receive folder.
  void openLocal(TransferCenter& transfers, const std::filesystem::path& path);
  // The file shown selected in the file manager (or its folder).
  void revealLocal(TransferCenter& transfers, const std::filesystem::path& path);
  void openFolder(const std::filesystem::path& folder);

 private:
  Launch launch_;
  ShowItem showItem_;
};

// The four desktop facilities of one window process, owned together; main thread.
struct QtPlatform {
  QtClipboard clipboard;
  QtFileChooser chooser;
  QtNotifier notifier;
  QtFocusProbe focus;
  Platform platform{clipboard, chooser, notifier, focus};
};

}  // namespace tessora
