#include "ui/window_language.h"

#include <QLibraryInfo>

#include <algorithm>

namespace tessora {

QString CatalogueTranslator::translate(const char*, const char* sourceText, const char*, int n) const {
  if (tessora::language() == Language::zh || !sourceText) return {};
  auto* forms = lang::english(sourceText);
  if (!forms || forms->empty()) return {};
  size_t form = n >= 0 ? std::min(lang::pluralForm(uint64_t(n)), forms->size() - 1) : 0;
  // A null string sends Qt on to the next translator, then to the source text.
  return (*forms)[form].empty() ? QString() : QString::fromStdString((*forms)[form]);
}

std::unique_ptr<QTranslator> qtChineseTranslator() {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return nullptr;
  return translator;
}

WindowLanguage::WindowLanguage() : qtChinese_(qtChineseTranslator()) {
  QCoreApplication::installTranslator(&catalogue_);
  apply();
}

WindowLanguage::~WindowLanguage() {
  QCoreApplication::removeTranslator(&catalogue_);
  if (qtChineseInstalled_) QCoreApplication::removeTranslator(qtChinese_.get());
}

void WindowLanguage::apply() {
  bool chinese = language() == Language::zh;
  if (!qtChinese_ || chinese == qtChineseInstalled_) return;
  qtChineseInstalled_ = chinese ? QCoreApplication::installTranslator(qtChinese_.get())
                                : !QCoreApplication::removeTranslator(qtChinese_.get());
}

}  // namespace tessora
