/*
 * Hashes a whole buffer in one OpenSSL call, holding no state.
 */
#include "core/checksum.h"

#include <openssl/sha.h>

namespace tessora {

Digest Checksum::sha256(ByteView bytes) {
  Digest d;
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

}  // namespace tessora
