// Frame headers from a decrypted record: any bytes, never a crash.
#include "core/wire_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  try {
    auto h = WireFrame::parseHeader(ByteView(data, size));
    // Whatever parses must have come from exactly these rules.
    if (size != 10 || h.length > WireFrame::maxPayload || uint8_t(h.kind) < 1 || uint8_t(h.kind) > 5) __builtin_trap();
    uint8_t again[10];
    WireFrame::writeHeader(h.kind, h.length, again);
    for (int i = 0; i < 10; ++i)
      if (again[i] != data[i]) __builtin_trap();
  } catch (const WireError&) {
  }
  return 0;
}
