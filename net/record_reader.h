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
  // The room a record's buffer grows to once `filled` of its `needed` bytes
  // have come: a first piece, then doubling, the last short step taken at
  // once. A buffer thus holds at most three times what arrived (or the first
  // piece), whatever length was announced.
  static constexpr size_t firstPiece = 64 * 1024;
  static size_t nextCapacity(size_t filled, size_t needed);
  // Opens one record, given as its head and the rest (see SecurePipe::openInPlace),
  // and returns the frame it carries; `rest` becomes the payload.
  static WireFrame frameFromParts(ByteView head, Bytes rest, SecureSession& session);
  static WireFrame frameFromBody(ByteView body, SecureSession& session);
};

}  // namespace tessora
