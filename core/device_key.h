// A device's long-term Ed25519 key: made once per installation, it signs
// each connection's handshake so that a peer can tell this computer from one
// that only repeats its id. Fingerprints and the key-based meeting code are
// what users compare. Values only; safe from any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"

struct evp_pkey_st;

namespace tessora {

using PublicKey = std::array<uint8_t, 32>;

class DeviceKey {
 public:
  static constexpr size_t signatureSize = 64;

  static DeviceKey generate();
  // Nothing when `raw` is not a 32-byte Ed25519 private key.
  static std::optional<DeviceKey> fromPrivate(ByteView raw);

  const PublicKey& publicKey() const { return public_; }
  // For the credential store only; never shown or logged.
  Bytes privateBytes() const;
  Bytes sign(ByteView message) const;

  static bool verify(const PublicKey& key, ByteView message, ByteView signature);
  // First 16 bytes of SHA-256 of the key, as four groups of eight hex digits.
  static std::string fingerprint(const PublicKey& key);
  static std::optional<PublicKey> parsePublic(std::string_view base64);
  static std::string encodePublic(const PublicKey& key);

 private:
  explicit DeviceKey(std::shared_ptr<evp_pkey_st> key);
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_{};
};

// Eight digits in two groups from both devices' keys, the same whichever
// side computes it. A man in the middle holds other keys on each side, so
// the two screens differ.
std::string meetCodeOfKeys(const PublicKey& a, const PublicKey& b);

}  // namespace tessora
