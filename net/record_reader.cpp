#include "net/record_reader.h"

#include "core/errors.h"

namespace tessora {

void RecordReader::checkLength(uint32_t L) {
  if (L < SecurePipe::minRecordBody || L > SecurePipe::maxRecordBody)
    throw AppError("加密数据包过大（" + std::to_string(L) + " 字节）");
}

WireFrame RecordReader::frameFromBody(ByteView body, SecureSession& session) {
  uint8_t head[WireFrame::headerSize];
  Bytes rest;
  size_t n = SecurePipe::openSplit(body, session, head, sizeof head, rest);
  if (n < WireFrame::headerSize) throw WireError::truncatedHeader();
  auto header = WireFrame::parseHeader(ByteView(head, sizeof head));
  if (rest.size() < header.length) throw WireError::truncatedHeader();
  rest.resize(header.length);
  return WireFrame{header.kind, std::move(rest)};
}

}  // namespace tessora
