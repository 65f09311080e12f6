/*
 * Draws the pictures the views request by address. A QR request finds its text through the shared
 * id table or in the address itself, then paints the code's modules; an icon request recolours an
 * SVG resource and renders it. One mutex guards the table, since registering and looking up can
 * happen on different threads.
 */
#include "ui/image_providers.h"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>
#include <QUuid>

#include "web/qr_code.h"

namespace tessora {

// A repeated text gets its old id back but no fresher place in the queue: the ninth distinct text
// evicts the one registered first, whose id then stops resolving.
QString QrTexts::idFor(const QString& text) {
  std::lock_guard g(mutex_);
  for (auto& [id, t] : entries_)
    if (t == text) return id;
  auto id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  entries_.emplace_back(id, text);
  if (entries_.size() > keep) entries_.pop_front();
  return id;
}

std::optional<QString> QrTexts::textOf(const QString& id) const {
  std::lock_guard g(mutex_);
  for (auto& [i, t] : entries_)
    if (i == id) return t;
  return std::nullopt;
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  QrMatrix qr;
  // An unknown id and a failed encoding end alike, in a null image with an invalid size.
  try {
    std::optional<QString> text;
    if (id.startsWith("id/")) {
      if (texts_) text = texts_->textOf(id.mid(3));
      if (!text) throw std::invalid_argument("unknown QR id");
    } else {
      text = QUrl::fromPercentEncoding(id.toUtf8());
    }
    qr = makeTextQr(text->toStdString());
  } catch (const std::exception&) {
    if (size) *size = {};
    return {};
  }
  // With 21 modules the image is 210 pixels square, and module (2, 1) blackens x 20 to 29, y 10 to
  // 19.
  QImage image(qr.size * scale, qr.size * scale, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x)
      if (qr.at(x, y))
        for (int dy = 0; dy < scale; ++dy) std::fill_n(image.scanLine(y * scale + dy) + x * scale, scale, 0);
  if (size) *size = image.size();
  return image;
}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString name = id.section('?', 0, 0);
  // Without a "?" part this is just "#", an invalid colour, which falls back to black below.
  const QColor color("#" + id.section('?', 1));
  QFile file(":/tessora/icons/" + name + ".svg");
  QSize out = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
  QImage image(out, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (size) *size = out;
  if (!file.open(QIODevice::ReadOnly)) return image;
  // The icons draw in currentColor.
  QByteArray svg = file.readAll().replace("currentColor", (color.isValid() ? color : QColor(Qt::black)).name().toUtf8());
  QSvgRenderer renderer(svg);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return image;
}

}  // namespace tessora
