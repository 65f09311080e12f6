/*
 * Wraps OpenSSL's Ed25519 calls and derives the texts users compare. Both ways of making a key end
 * in the private constructor, which takes ownership of the handle and caches its public half.
 * Failures split by source: bad outside input gives nothing or false, while an OpenSSL failure on
 * a key already held throws. Fingerprints and meeting codes are SHA-256 digests cut to a readable
 * length.
 */
#include "core/device_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/checksum.h"
#include "core/chunk_plan.h"

namespace tessora {

namespace {
// Copies of a DeviceKey share one handle, freed with the last of them. A null handle is fine too,
// as EVP_PKEY_free ignores it; verify relies on that.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

PublicKey publicOf(EVP_PKEY* k) {
  PublicKey out{};
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1 || n != out.size())
    throw std::runtime_error("Ed25519 public key unavailable");
  return out;
}
}  // namespace

// key_ is declared before public_ and so is set first; publicOf must read key_, because the
// parameter has been moved from by then.
DeviceKey::DeviceKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)), public_(publicOf(key_.get())) {}

DeviceKey DeviceKey::generate() {
  EVP_PKEY* k = nullptr;
  auto ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  return DeviceKey(own(k));
}

std::optional<DeviceKey> DeviceKey::fromPrivate(ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!k) return std::nullopt;
  return DeviceKey(own(k));
}

Bytes DeviceKey::privateBytes() const {
  Bytes out(32);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &n) != 1 || n != 32)
    throw std::runtime_error("Ed25519 private key unavailable");
  return out;
}

Bytes DeviceKey::sign(ByteView message) const {
  auto ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(signatureSize);
  size_t n = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // message is passed whole in one call, not in updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != signatureSize)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

// A wrong length, an unusable key or a failed setup all count as not verified, so callers have one
// false case to handle.
bool DeviceKey::verify(const PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != signatureSize) return false;
  auto k = own(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!k) return false;
  auto ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return a negative error code, which would convert to
  // true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string DeviceKey::fingerprint(const PublicKey& key) {
  auto digest = Checksum::sha256(ByteView(key.data(), key.size()));
  std::string out;
  char buf[3];
  for (size_t i = 0; i < 16; ++i) {
    // A space before bytes 4, 8 and 12 makes 35 characters: 32 digits and three spaces.
    if (i > 0 && i % 4 == 0) out += ' ';
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// Gives nothing unless the text decodes to exactly 32 bytes.
std::optional<PublicKey> DeviceKey::parsePublic(std::string_view base64) {
  auto raw = base64Decode(base64);
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string DeviceKey::encodePublic(const PublicKey& key) { return base64Encode(ByteView(key.data(), key.size())); }

std::string meetCodeOfKeys(const PublicKey& a, const PublicKey& b) {
  // Sorting the keys first makes the digest independent of which side is a and which is b.
  const auto& lo = std::min(a, b);
  const auto& hi = std::max(a, b);
  static constexpr char label[] = "tessora-meet-code-v1";
  // The minus one drops the terminating zero, so only the label's letters are hashed. Changing the
  // label changes every code, and two devices with different labels would no longer agree.
  Bytes joined(label, label + sizeof label - 1);
  joined.insert(joined.end(), lo.begin(), lo.end());
  joined.insert(joined.end(), hi.begin(), hi.end());
  auto digest = Checksum::sha256(joined);
  uint64_t v = 0;
  // Reads the first eight digest bytes as a big-endian number, which gives the same value on every
  // machine.
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
  char buf[16];
  auto n = unsigned(v % 100000000);
  // Zero padding keeps both groups at four digits: 1234567 becomes "0123 4567".
  std::snprintf(buf, sizeof buf, "%04u %04u", n / 10000, n % 10000);
  return buf;
}

}  // namespace tessora
