// SHA-256 digests (OpenSSL), as raw 32-byte values.
#pragma once

#include <array>

#include "core/bytes.h"

namespace tessora {

using Digest = std::array<uint8_t, 32>;

struct Checksum {
  static Digest sha256(ByteView bytes);
  static Digest sha256(const Bytes& bytes) { return sha256(ByteView(bytes)); }
};

}  // namespace tessora
