// QR codes as plain module matrices (level M), drawn in a terminal with
// half blocks or handed to whatever draws them as an image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessora {

struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[size_t(y * size + x)]; }
};

// Throws std::runtime_error when the text does not fit a QR code.
QrMatrix makeQr(std::string_view text);
// A UTF-8 text as ISO Latin-1 bytes when every character fits, else as UTF-8.
QrMatrix makeTextQr(std::string_view utf8);

// Two module rows per text line in UTF-8 half blocks, with a quiet zone of
// `quiet` modules; with `colours`, dark on light whatever the terminal's own.
std::string terminalQr(const QrMatrix& qr, int quiet = 2, bool colours = true);

}  // namespace tessora
