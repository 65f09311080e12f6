// What the application needs of the desktop, one small interface each: the
// clipboard, the file chooser, notifications and the focused text field.
// The headless run uses the stand-ins of headless_platform.h; the window
// brings its own. Every call is made on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessora {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // File URLs on the clipboard (already local paths), in order.
  virtual std::vector<std::filesystem::path> files() = 0;
  virtual std::string text() = 0;
  virtual void setText(const std::string& text) = 0;
  virtual void clear() = 0;
};

// What an open panel shows, and what it lets the user pick.
struct ChooserRequest {
  enum class Pick { filesAndFolders, folders };
  std::string message;
  std::string button = "发送";
  Pick pick = Pick::filesAndFolders;
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Several items allowed; `done` gets nothing when cancelled.
  virtual void choose(const ChooserRequest& request,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  // False when the desktop's chooser takes files or folders, not both at
  // once (the portal's): `filesAndFolders` then picks files, and folders
  // need a request of their own.
  virtual bool mixesFilesAndFolders() const { return true; }
};

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // True while a text field of the window has the keyboard (it pastes itself).
  virtual bool textFieldFocused() = 0;
};

struct Platform {
  Clipboard& clipboard;
  FileChooser& chooser;
  Notifier& notifier;
  FocusProbe& focus;
};

}  // namespace tessora
