// Images the views ask for by address: "image://qr/<percent-encoded text>"
// (the QR code of the text, ten pixels a module) and
// "image://icon/<name>?<colour>" (one of the window's line icons in a colour).
#pragma once

#include <QQuickImageProvider>

namespace tessora {

class QrImageProvider : public QQuickImageProvider {
 public:
  static constexpr int scale = 10;
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  // An empty image when the text does not fit a QR code.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

class IconImageProvider : public QQuickImageProvider {
 public:
  IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tessora
