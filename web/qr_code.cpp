#include "web/qr_code.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

#include "core/language.h"

namespace tessora {

QrMatrix makeQr(std::string_view text) {
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M),
                                                        &QRcode_free);
  if (!code) throw std::runtime_error(N_("二维码生成失败"));
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(size_t(m.size) * size_t(m.size));
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

QrMatrix makeTextQr(std::string_view utf8) {
  std::string latin1;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      latin1 += char(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      // "é" is C3 A9: 3 << 6 gives C0, and with 29 makes E9.
      latin1 += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      return makeQr(utf8);
    }
  }
  return makeQr(latin1);
}

std::string terminalQr(const QrMatrix& qr, int quiet, bool colours) {
  // Black on white set explicitly: scanners want dark modules on light ground.
  const char* on = colours ? "\033[30;47m" : "";
  const char* off = colours ? "\033[0m" : "";
  std::string out;
  // Size 21 with quiet 2 runs from -2 to 22: 25 rows on 13 lines, the last without a lower half.
  int from = -quiet, to = qr.size + quiet;
  for (int y = from; y < to; y += 2) {
    out += on;
    for (int x = from; x < to; ++x) {
      bool top = qr.at(x, y), bottom = y + 1 < to && qr.at(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += off;
    out += '\n';
  }
  return out;
}

}  // namespace tessora
