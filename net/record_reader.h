// The reading rules of one record, apart from the socket: shared by WireIO
// and the fuzzer.
#pragma once

#include "core/wire_frame.h"
#include "net/secure_pipe.h"

namespace tessora {

struct RecordReader {
  // Throws "加密数据包过大（L 字节）" for a body length outside 16 … 16 MiB + 64.
  static void checkLength(uint32_t bodyLength);
  // How many leading ciphertext bytes hold the frame header for a body of L bytes.
  static size_t headLength(uint32_t bodyLength);
  // Opens one record, given as its head and the rest (see SecurePipe::openInPlace),
  // and returns the frame it carries; `rest` becomes the payload.
  static WireFrame frameFromParts(ByteView head, Bytes rest, SecureSession& session);
  static WireFrame frameFromBody(ByteView body, SecureSession& session);
};

}  // namespace tessora
