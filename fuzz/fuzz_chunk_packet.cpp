// Chunk payloads: decoding borrows, copies and re-encodes the same bytes.
#include <cstring>

#include "core/wire_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  try {
    auto view = ChunkPacketView::decode(ByteView(data, size));
    auto packet = ChunkPacket::decode(ByteView(data, size));
    if (view.hashOk() != packet.hashOk()) __builtin_trap();
    auto encoded = packet.encode();
    if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) __builtin_trap();
  } catch (const WireError& e) {
    // Only input shorter than headerSize may be refused. From that length on, any bytes decode,
    // even with a wrong hash, so an error here traps.
    if (size >= ChunkPacket::headerSize) __builtin_trap();
  }
  return 0;
}
