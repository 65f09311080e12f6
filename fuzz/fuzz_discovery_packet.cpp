// Discovery datagrams: absent or a packet that round-trips.
#include "core/discovery_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  if (size > DiscoveryPacket::maxDatagram) size = DiscoveryPacket::maxDatagram;  // receivers read at most this
  auto p = DiscoveryPacket::decode(ByteView(data, size));
  if (!p) return 0;
  auto encoded = p->encode();
  if (!encoded) __builtin_trap();
  auto back = DiscoveryPacket::decode(*encoded);
  if (!back) __builtin_trap();
  if (p->reply == false) p->reply.reset();  // false is never written
  if (!(*back == *p)) __builtin_trap();
  return 0;
}
