// Byte buffers and big-endian helpers shared by every layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void putU32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

inline void putU64(uint8_t* out, uint64_t v) {
  putU32(out, uint32_t(v >> 32));
  putU32(out + 4, uint32_t(v));
}

inline uint32_t getU32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string stringOf(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace tessora
