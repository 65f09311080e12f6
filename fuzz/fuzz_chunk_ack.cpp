// Acknowledgements: nine bytes or more decode, fewer are refused.
#include "core/wire_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  try {
    auto ack = ChunkAck::decode(ByteView(data, size));
    auto back = ChunkAck::decode(ack.encode());
    if (!(back == ack)) __builtin_trap();
  } catch (const WireError&) {
    if (size >= ChunkAck::size) __builtin_trap();
  }
  return 0;
}
