#include "net/secure_pipe.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/wire_frame.h"
#include "core/language.h"

namespace tessora {

namespace {

std::string opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? wireText("{0}：{1}", what, buf) : std::string(what);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

struct CipherCache {
  CipherCtx seal;
  CipherCtx open;
};

SecureSession::SecureSession() = default;
SecureSession::~SecureSession() = default;
// Leaves out the cache: the copy keys its own contexts on first use. Both start from the same keys
// and counters, so only one of them may go on sealing, or two records would share a nonce.
SecureSession::SecureSession(const SecureSession& o)
    : writeKey(o.writeKey),
      readKey(o.readKey),
      writeCounter(o.writeCounter),
      readCounter(o.readCounter),
      clientKey(o.clientKey),
      serverKey(o.serverKey) {}
SecureSession& SecureSession::operator=(const SecureSession& o) {
  writeKey = o.writeKey;
  readKey = o.readKey;
  writeCounter = o.writeCounter;
  readCounter = o.readCounter;
  clientKey = o.clientKey;
  serverKey = o.serverKey;
  // The old contexts are keyed with the keys just replaced; cipherFor builds new ones from the new
  // keys.
  cache.reset();
  return *this;
}
SecureSession::SecureSession(SecureSession&&) noexcept = default;
SecureSession& SecureSession::operator=(SecureSession&&) noexcept = default;

namespace {

EVP_CIPHER_CTX* cipherFor(SecureSession& s, bool sealing) {
  if (!s.cache) s.cache = std::make_unique<CipherCache>();
  CipherCtx& slot = sealing ? s.cache->seal : s.cache->open;
  if (!slot) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const auto& key = sealing ? s.writeKey : s.readKey;
    int ok = sealing ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (!ctx || ok != 1) throw CryptoError(opensslError(N_("加密初始化失败")));
    slot = std::move(ctx);
  }
  return slot.get();
}

void checkCounter(uint64_t n) {
  if (n == UINT64_MAX) throw CryptoError(N_("加密计数器已用尽"));
}

}  // namespace

std::array<uint8_t, 12> SecurePipe::nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11. Both ends must build it alike,
  // since it is not sent.
  putU64(n.data() + 4, counter);
  return n;
}

Bytes SecurePipe::sealParts(std::initializer_list<ByteView> parts, Session& s) {
  size_t total = 0;
  for (auto& p : parts) total += p.size();
  if (total > maxRecordBody - tagSize) throw AppError(Errc::protocolError, wireText("加密数据包过大（{0} 字节）", total + tagSize));
  checkCounter(s.writeCounter);
  auto iv = nonce(s.writeCounter++);
  EVP_CIPHER_CTX* ctx = cipherFor(s, true);
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) throw CryptoError(opensslError(N_("加密失败")));
  Bytes out(4 + total + tagSize);
  putU32(out.data(), uint32_t(total + tagSize));
  uint8_t* w = out.data() + 4;
  for (auto& p : parts) {
    int len = 0;
    if (!p.empty() && EVP_EncryptUpdate(ctx, w, &len, p.data(), int(p.size())) != 1)
      throw CryptoError(opensslError(N_("加密失败")));
    w += p.size();
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, w, &len) != 1) throw CryptoError(opensslError(N_("加密失败")));
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tagSize), w) != 1) throw CryptoError(opensslError(N_("加密失败")));
  return out;
}

Bytes SecurePipe::seal(ByteView frame, Session& s) { return sealParts({frame}, s); }

void SecurePipe::sealInPlace(Bytes& record, Session& s) {
  if (record.size() < 4 + tagSize) throw AppError(Errc::protocolError, N_("加密数据不完整"));
  size_t frame = record.size() - 4 - tagSize;
  if (frame > maxRecordBody - tagSize) throw AppError(Errc::protocolError, wireText("加密数据包过大（{0} 字节）", frame + tagSize));
  checkCounter(s.writeCounter);
  auto iv = nonce(s.writeCounter++);
  EVP_CIPHER_CTX* ctx = cipherFor(s, true);
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) throw CryptoError(opensslError(N_("加密失败")));
  putU32(record.data(), uint32_t(frame + tagSize));
  uint8_t* p = record.data() + 4;
  int len = 0;
  if (frame && EVP_EncryptUpdate(ctx, p, &len, p, int(frame)) != 1) throw CryptoError(opensslError(N_("加密失败")));
  if (EVP_EncryptFinal_ex(ctx, p + frame, &len) != 1) throw CryptoError(opensslError(N_("加密失败")));
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tagSize), p + frame) != 1)
    throw CryptoError(opensslError(N_("加密失败")));
}

void SecurePipe::openInPlace(ByteView head, Bytes& rest, Session& s, uint8_t* headPlain) {
  if (head.size() + rest.size() < tagSize || rest.size() < tagSize) throw AppError(Errc::protocolError, N_("加密数据不完整"));
  checkCounter(s.readCounter);
  auto iv = nonce(s.readCounter++);
  EVP_CIPHER_CTX* ctx = cipherFor(s, false);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) throw CryptoError(opensslError(N_("解密失败")));
  size_t restCipher = rest.size() - tagSize;
  int len = 0;
  if (!head.empty() && EVP_DecryptUpdate(ctx, headPlain, &len, head.data(), int(head.size())) != 1)
    throw CryptoError(opensslError(N_("解密失败")));
  if (restCipher && EVP_DecryptUpdate(ctx, rest.data(), &len, rest.data(), int(restCipher)) != 1)
    throw CryptoError(opensslError(N_("解密失败")));
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tagSize), rest.data() + restCipher) != 1)
    throw CryptoError(opensslError(N_("解密失败")));
  uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx, scratch, &len) != 1) {
    ERR_clear_error();
    rest.clear();
    throw CryptoError(N_("加密数据校验失败，数据被篡改或密钥不符"));
  }
  rest.resize(restCipher);
}

Bytes SecurePipe::open(ByteView body, Session& s) {
  if (body.size() < tagSize) throw AppError(Errc::protocolError, N_("加密数据不完整"));
  Bytes plain(body.begin(), body.end());
  openInPlace({}, plain, s, nullptr);
  return plain;
}

Bytes SecurePipe::makeHello(ByteView publicKey) {
  if (6 + publicKey.size() != helloSize) throw AppError(Errc::protocolError, N_("加密握手长度不对"));
  Bytes hello(helloSize);
  std::memcpy(hello.data(), "TSPK\x01\x00", 6);
  std::memcpy(hello.data() + 6, publicKey.data(), publicKey.size());
  return hello;
}

void SecurePipe::checkPeerMagic(ByteView h) {
  static const uint8_t tspk[] = {'T', 'S', 'P', 'K'};
  if (h.size() < 4 || h[0] != 'T') throw AppError(Errc::notTessora);
  if (std::equal(WireFrame::magic.begin(), WireFrame::magic.end(), h.begin()))
    throw AppError(Errc::notTessora, N_("对方还是旧版Tessora，请两边都升级后再传"));
  if (!std::equal(std::begin(tspk), std::end(tspk), h.begin())) throw AppError(Errc::notTessora);
}

void SecurePipe::checkPeerHello(ByteView h) {
  checkPeerMagic(h);
  if (h.size() != helloSize) throw AppError(Errc::notTessora);
  if (h[4] != 1) throw AppError(Errc::notTessora, N_("加密协议版本不支持"));
}

namespace {

std::array<uint8_t, 32> hkdf(ByteView secret, const char* info) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(SecurePipe::salt),
                                  int(sizeof(SecurePipe::salt) - 1)) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), int(secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info), int(std::strlen(info))) !=
          1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    throw CryptoError(opensslError(N_("密钥派生失败")));
  return out;
}

struct KeyPair {
  Pkey key;
  Bytes publicKey;
};

KeyPair generateKey() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw CryptoError(opensslError(N_("密钥生成失败")));
  KeyPair kp{Pkey(raw), Bytes(32)};
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(raw, kp.publicKey.data(), &len) != 1 || len != 32)
    throw CryptoError(opensslError(N_("密钥生成失败")));
  return kp;
}

Bytes agree(EVP_PKEY* own, ByteView peerPublic) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) throw CryptoError(opensslError(N_("对方公钥无效")));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    throw CryptoError(opensslError(N_("对方公钥无效")));
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) throw CryptoError(opensslError(N_("对方公钥无效")));
  secret.resize(len);
  return secret;
}

}  // namespace

SecureSession SecurePipe::deriveSession(ByteView secret, bool asServer) {
  auto c2s = hkdf(secret, "c2s");
  auto s2c = hkdf(secret, "s2c");
  Session s;
  // One end's write key is the other's read key: the server writes with s2c, which the client
  // reads with. Two ends passing the same asServer could not open each other's records.
  s.writeKey = asServer ? s2c : c2s;
  s.readKey = asServer ? c2s : s2c;
  return s;
}

HandshakeKey::HandshakeKey() {
  auto kp = generateKey();
  // The deleter is given here, where OpenSSL's type is known; copies of a HandshakeKey share the
  // one key.
  key_ = std::shared_ptr<EVP_PKEY>(kp.key.release(), EVP_PKEY_free);
  hello_ = SecurePipe::makeHello(kp.publicKey);
}

SecureSession HandshakeKey::finish(ByteView peerHello, bool asServer) const {
  // Must come first: it guarantees the 38 bytes that the slices below rely on.
  SecurePipe::checkPeerHello(peerHello);
  auto secret = agree(key_.get(), peerHello.subspan(6, 32));
  auto session = SecurePipe::deriveSession(secret, asServer);
  // Filed by role, not by mine and theirs, so both ends hold the same clientKey and serverKey.
  auto& mine = asServer ? session.serverKey : session.clientKey;
  auto& theirs = asServer ? session.clientKey : session.serverKey;
  std::copy(hello_.begin() + 6, hello_.begin() + 38, mine.begin());
  std::copy(peerHello.begin() + 6, peerHello.begin() + 38, theirs.begin());
  return session;
}

}  // namespace tessora
