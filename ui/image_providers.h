// Images the views ask for by address: "image://qr/<percent-encoded text>"
// (the QR code of the text, ten pixels a module), "image://qr/id/<uuid>"
// (the same for a text registered in QrTexts, so that a secret never appears
// in an address Qt may print) and
// "image://icon/<name>?<colour>" (one of the window's line icons in a colour).
#pragma once

#include <QQuickImageProvider>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessora {

// Texts kept under opaque ids, shared by the pane bridge (main thread) and the
// image provider, which reads them off its own thread: hence the mutex.
class QrTexts {
 public:
  // The id of `text`, the same one while it stays among the last few registered.
  QString idFor(const QString& text);
  std::optional<QString> textOf(const QString& id) const;

 private:
  static constexpr size_t keep = 8;
  mutable std::mutex mutex_;
  std::deque<std::pair<QString, QString>> entries_;  // id, text
};

// Owned by the QML engine; runs on Qt's image-loading thread.
class QrImageProvider : public QQuickImageProvider {
 public:
  static constexpr int scale = 10;
  explicit QrImageProvider(std::shared_ptr<QrTexts> texts = {})
      : QQuickImageProvider(QQuickImageProvider::Image), texts_(std::move(texts)) {}
  // An empty image when the text does not fit a QR code.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  std::shared_ptr<QrTexts> texts_;
};

// Owned by the QML engine; stateless, runs on Qt's image-loading thread.
class IconImageProvider : public QQuickImageProvider {
 public:
  IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tessora
