#include "net/record_reader.h"

#include <algorithm>
#include <array>

#include "core/errors.h"
#include "core/language.h"

namespace tessora {

void RecordReader::checkLength(uint32_t L) {
  if (L < SecurePipe::minRecordBody || L > SecurePipe::maxRecordBody)
    throw AppError(Errc::protocolError, wireText("加密数据包过大（{0} 字节）", L));
}

size_t RecordReader::headLength(uint32_t L) {
  // A 16-byte body is all tag and gives 0; a shorter one would wrap the subtraction.
  return std::min<size_t>(WireFrame::headerSize, L < SecurePipe::tagSize ? 0 : L - SecurePipe::tagSize);
}

size_t RecordReader::nextCapacity(size_t filled, size_t needed) {
  size_t next = std::max(firstPiece, filled * 2);
  // Growing a buffer of megabytes again for its last few bytes would copy it once more.
  if (next >= needed || needed - next < next / 2) return needed;
  return next;
}

WireFrame RecordReader::frameFromParts(ByteView head, Bytes rest, SecureSession& session) {
  std::array<uint8_t, WireFrame::headerSize> plainHead;
  SecurePipe::openInPlace(head, rest, session, plainHead.data());
  // Checked only after opening, so a short record has been authenticated and counted by then.
  if (head.size() < WireFrame::headerSize) throw WireError::truncatedHeader();
  auto header = WireFrame::parseHeader(plainHead);
  if (rest.size() < header.length) throw WireError::truncatedHeader();
  rest.resize(header.length);
  return WireFrame{header.kind, std::move(rest)};
}

WireFrame RecordReader::frameFromBody(ByteView body, SecureSession& session) {
  size_t h = headLength(uint32_t(body.size()));
  return frameFromParts(body.first(h), Bytes(body.begin() + h, body.end()), session);
}

}  // namespace tessora
