// The desktop facilities without a desktop: a clipboard kept in memory, a
// chooser that answers from a list given in advance (cancelled when empty),
// notifications kept as a list, no text field. Owns what it was given and
// what it was told; used on the main loop only.
#pragma once

#include <deque>
#include <utility>

#include "platform/platform.h"

namespace tessora {

class HeadlessPlatform : public Clipboard, public FileChooser, public Notifier, public FocusProbe {
 public:
  HeadlessPlatform() : platform_{*this, *this, *this, *this} {}
  HeadlessPlatform(const HeadlessPlatform&) = delete;
  HeadlessPlatform& operator=(const HeadlessPlatform&) = delete;

  Platform& platform() { return platform_; }

  std::vector<std::filesystem::path> files() override { return files_; }
  std::string text() override { return text_; }
  void setText(const std::string& text) override {
    files_.clear();
    text_ = text;
  }
  void clear() override {
    files_.clear();
    text_.clear();
  }
  void setFiles(std::vector<std::filesystem::path> files) {
    text_.clear();
    files_ = std::move(files);
  }

  void choose(const ChooserRequest& request,
              std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    requests.push_back(request);
    if (answers.empty()) return done(std::nullopt);
    auto answer = std::move(answers.front());
    answers.pop_front();
    done(std::move(answer));
  }

  void notify(const std::string& title, const std::string& body) override {
    notifications.emplace_back(title, body);
  }

  bool textFieldFocused() override { return focused; }

  std::deque<std::optional<std::vector<std::filesystem::path>>> answers;
  std::vector<ChooserRequest> requests;
  std::vector<std::pair<std::string, std::string>> notifications;
  bool focused = false;

 private:
  Platform platform_;
  std::vector<std::filesystem::path> files_;
  std::string text_;
};

}  // namespace tessora
