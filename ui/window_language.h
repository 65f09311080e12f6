// The window's texts in the user's language. QML marks its texts with
// qsTr("…"), Chinese as Tessora writes it; in English they are looked up in the
// program's one catalogue (po/en.po, which the build extracts from the QML
// as well), so the window and the terminal say the same thing in the same
// words. QML's placeholders are Qt's (%1, %2 filled by .arg(), %n by the
// count a plural text is given: qsTr("…%n…", "…%n…", n), the Chinese twice
// as the catalogue's singular and plural source); the C++ side's are {0},
// {1}. Chinese mode looks nothing up. Main thread only.
#pragma once

#include <QCoreApplication>
#include <QTranslator>

#include <memory>

#include "core/language.h"

namespace tessora {

class CatalogueTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override;
  bool isEmpty() const override { return false; }
};

// Qt's own dialogs (the file chooser's labels) in Chinese: their English is
// Qt's source. Null when Qt's translation is not installed.
std::unique_ptr<QTranslator> qtChineseTranslator();

// The translators the application holds for the language now in force:
// installed at construction, set again by `apply` after the language changed.
class WindowLanguage {
 public:
  WindowLanguage();
  ~WindowLanguage();
  void apply();

 private:
  CatalogueTranslator catalogue_;
  std::unique_ptr<QTranslator> qtChinese_;
  bool qtChineseInstalled_ = false;
};

}  // namespace tessora
