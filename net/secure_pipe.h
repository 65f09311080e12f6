// Key agreement (X25519 + HKDF-SHA256) right after a TCP connection is ready,
// and the AES-256-GCM record layer: one sealed record per frame, nonces from
// per-direction counters.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "net/connection.h"

struct evp_pkey_st;

namespace tessora {

// A failure reported by the crypto library (refused key, failed authentication).
class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& m) : std::runtime_error(m) {}
};

struct CipherCache;

// Keys and counters of one connection. Sealing and opening mutate the
// counters; one writer and one reader at a time.
struct SecureSession {
  std::array<uint8_t, 32> writeKey{};
  std::array<uint8_t, 32> readKey{};
  uint64_t writeCounter = 1;
  uint64_t readCounter = 1;
  // Both ephemeral public keys of the handshake: what a device signature
  // binds to, so that it proves nothing on any other connection.
  std::array<uint8_t, 32> clientKey{};
  std::array<uint8_t, 32> serverKey{};

  SecureSession();
  ~SecureSession();
  SecureSession(const SecureSession& o);
  SecureSession& operator=(const SecureSession& o);
  SecureSession(SecureSession&&) noexcept;
  SecureSession& operator=(SecureSession&&) noexcept;

  // Cipher contexts keyed once per session, not per record.
  std::unique_ptr<CipherCache> cache;
};

// This side's ephemeral X25519 key for one handshake and the hello that carries it.
class HandshakeKey {
 public:
  HandshakeKey();
  const Bytes& hello() const { return hello_; }
  // Checks the peer's hello and derives the session keys.
  SecureSession finish(ByteView peerHello, bool asServer) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  Bytes hello_;
};

struct SecurePipe {
  using Session = SecureSession;

  static constexpr size_t helloSize = 38;
  static constexpr size_t tagSize = 16;
  static constexpr uint32_t minRecordBody = 16;
  static constexpr uint32_t maxRecordBody = 16 * 1024 * 1024 + 64;
  // Shared by every installation; both ends must agree.
  static constexpr char salt[] = "tessora-secure-v1";
  static constexpr double helloTimeoutSeconds = 12;

  static asio::awaitable<Session> handshake(tcp::socket& socket, bool asServer,
                                            double timeoutSeconds = helloTimeoutSeconds);

  // Record = 4-byte big-endian body length, ciphertext, tag.
  static Bytes seal(ByteView frame, Session& session);
  // Seals the concatenation of `parts` without first joining them.
  static Bytes sealParts(std::initializer_list<ByteView> parts, Session& session);
  // Seals a frame where it lies: `record` holds 4 free bytes, the frame, and
  // 16 free bytes; it becomes the whole record without another buffer.
  static void sealInPlace(Bytes& record, Session& session);
  // `body` is the record without its length prefix.
  static Bytes open(ByteView body, Session& session);
  // Opens a record body given as `head` (at most the first ciphertext bytes,
  // decrypted into `headPlain`) and `rest` (the remaining ciphertext and the
  // tag, decrypted in place and cut to its plaintext). A large frame's payload
  // is thus read, decrypted and handed on in one buffer.
  static void openInPlace(ByteView head, Bytes& rest, Session& session, uint8_t* headPlain);

  // The pieces of the handshake, exposed for tests and fuzzing.
  static Bytes makeHello(ByteView publicKey);
  static void checkPeerHello(ByteView hello);
  static void checkPeerMagic(ByteView firstBytes);
  static Session deriveSession(ByteView sharedSecret, bool asServer);
  static std::array<uint8_t, 12> nonce(uint64_t counter);
};

}  // namespace tessora
