// The reading rules of one record, apart from the socket: shared by WireIO
// and the fuzzer.
#pragma once

#include "core/wire_frame.h"
#include "net/secure_pipe.h"

namespace tessora {

struct RecordReader {
  // Throws "加密数据包过大（L 字节）" for a body length outside 16 … 16 MiB + 64.
  static void checkLength(uint32_t bodyLength);
  // Opens one record body and returns the frame it carries.
  static WireFrame frameFromBody(ByteView body, SecureSession& session);
};

}  // namespace tessora
