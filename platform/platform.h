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

// What an open panel shows.
struct ChooserRequest {
  std::string message;
  std::string button = "发送";
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Files and folders, several allowed; `done` gets nothing when cancelled.
  virtual void choose(const ChooserRequest& request,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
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
