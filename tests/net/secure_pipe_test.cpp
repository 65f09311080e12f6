/*
 * Checks the encrypted channel both as a handshake over loopback sockets and as single records
 * sealed and opened in memory. A handshake gives each end a SecureSession whose write key is the
 * other end's read key. seal and open take the nonce from a counter in the session and advance it,
 * so records must be opened in the order they were sealed. seal puts a 4-byte length in front of
 * the record that open does not take, hence the subspan(4) before each open.
 */
#include "net/secure_pipe.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/write.hpp>

#include "core/errors.h"
#include "core/wire_frame.h"
#include "net_test_util.h"

namespace tessora {
namespace {

using testing::errorText;
using testing::handshakePair;
using testing::Loopback;

TEST(SecurePipe, LoopbackHandshakeAgreesOnDirectionalKeys) {
  Loopback lo;
  auto [server, client] = handshakePair(lo);
  EXPECT_EQ(server.writeKey, client.readKey);
  EXPECT_EQ(server.readKey, client.writeKey);
  EXPECT_NE(server.writeKey, server.readKey);
  // Counters start at 1, so 1 is the nonce of the first record in each direction.
  EXPECT_EQ(server.writeCounter, 1u);
  EXPECT_EQ(client.readCounter, 1u);

  auto frame = WireFrame{FrameKind::ping, {}}.encode();
  auto record = SecurePipe::seal(frame, client);
  EXPECT_EQ(SecurePipe::open(ByteView(record).subspan(4), server), frame);
  auto back = SecurePipe::seal(bytesOf("reply"), server);
  EXPECT_EQ(SecurePipe::open(ByteView(record = back).subspan(4), client), bytesOf("reply"));

  // Fresh keys for every connection.
  auto [server2, client2] = handshakePair(lo);
  EXPECT_NE(server2.writeKey, server.writeKey);
}

// Decrypts with OpenSSL directly, so the nonce layout is checked independently.
Bytes gcmOpen(const std::array<uint8_t, 32>& key, uint64_t counter, ByteView body) {
  uint8_t iv[12] = {0};
  // The counter goes big-endian into the last 8 of the 12 bytes, and the first 4 stay zero. For
  // 0x0102, i = 6 shifts by 8 and sets iv[10] to 1, and i = 7 shifts by 0 and sets iv[11] to 2.
  for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(counter >> (56 - 8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv);
  // The last 16 bytes of body are the tag, so body must hold at least that many; a shorter one
  // would make the subtraction wrap.
  Bytes out(body.size() - 16);
  int len = 0;
  EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), int(out.size()));
  // The tag has to be set before the final call, which is where GCM compares it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(body.data() + out.size()));
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("tag");
  return out;
}

TEST(SecurePipe, RecordLayoutAndCounterNonces) {
  SecureSession s;
  s.writeKey.fill(7);
  auto frame = bytesOf("same frame");
  auto r1 = SecurePipe::seal(frame, s);
  auto r2 = SecurePipe::seal(frame, s);
  // The text has 10 bytes, so the record has 4 + 10 + 16 = 30. The length in front says 26, as it
  // doesn't count itself.
  ASSERT_EQ(r1.size(), 4 + frame.size() + 16);
  EXPECT_EQ(getU32(r1.data()), frame.size() + 16);
  // Text and key are the same for both records, so the difference comes from the counter, which
  // went from 1 to 3 over the two seals.
  EXPECT_NE(r1, r2);
  EXPECT_EQ(s.writeCounter, 3u);
  EXPECT_EQ(gcmOpen(s.writeKey, 1, ByteView(r1).subspan(4)), frame);
  EXPECT_EQ(gcmOpen(s.writeKey, 2, ByteView(r2).subspan(4)), frame);
  EXPECT_EQ(SecurePipe::nonce(1), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(SecurePipe::nonce(0x0102), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(SecurePipe, OpenRefusesShortForgedReplayedAndReorderedRecords) {
  SecureSession w, r;
  w.writeKey.fill(3);
  r.readKey.fill(3);
  // A record body is never shorter than its 16-byte tag. 15 bytes are refused as incomplete, while
  // the empty text below seals to the tag alone and opens.
  EXPECT_EQ(errorText<AppError>([&] { SecurePipe::open(Bytes(15), r); }), "加密数据不完整");

  // Copies are used up here so that w and r still stand at counter 1 for the cases that follow.
  SecureSession w2 = w, r2 = r;
  auto empty = SecurePipe::seal({}, w2);
  EXPECT_TRUE(SecurePipe::open(ByteView(empty).subspan(4), r2).empty());

  auto a = SecurePipe::seal(bytesOf("first"), w);
  auto b = SecurePipe::seal(bytesOf("second"), w);
  {
    // r expects counter 1, but b was sealed second, with counter 2, so the tag can't match.
    SecureSession rr = r;  // reordered
    EXPECT_THROW(SecurePipe::open(ByteView(b).subspan(4), rr), CryptoError);
  }
  {
    SecureSession rr = r;  // forged: one flipped bit
    auto forged = a;
    // Index 6 lies behind the 4-byte length, so the flipped bit is in the ciphertext and the
    // length stays right.
    forged[6] ^= 1;
    EXPECT_THROW(SecurePipe::open(ByteView(forged).subspan(4), rr), CryptoError);
  }
  {
    SecureSession rr = r;  // replayed
    EXPECT_EQ(SecurePipe::open(ByteView(a).subspan(4), rr), bytesOf("first"));
    // The first open moved rr on to counter 2, so the same bytes no longer match.
    EXPECT_THROW(SecurePipe::open(ByteView(a).subspan(4), rr), CryptoError);
  }
  SecureSession wrongKey;
  wrongKey.readKey.fill(4);
  EXPECT_THROW(SecurePipe::open(ByteView(a).subspan(4), wrongKey), CryptoError);
}

// A raw peer writes `bytes` (then optionally closes) while we run the handshake.
std::string handshakeAgainst(Bytes bytes, bool closeAfter, double timeout = 12) {
  Loopback lo;
  auto [a, c] = lo.pair();
  asio::write(c, asio::buffer(bytes));
  // Only the sending half is shut: the handshake sees the stream end but can still write to an
  // open socket.
  if (closeAfter) c.shutdown(tcp::socket::shutdown_send);
  return errorText<std::exception>([&] { lo.run(SecurePipe::handshake(a, true, timeout)); });
}

TEST(SecurePipe, HandshakeRefusesForeignPeers) {
  auto hello = [](std::string magic, uint8_t version) {
    Bytes h(magic.begin(), magic.end());
    h.push_back(version);
    // Fills up to 38 bytes with the value 9, behind 4 bytes of magic and 1 of version.
    h.resize(38, 9);
    return h;
  };
  Bytes full = hello("TSPK", 1);
  Bytes oldFrame = WireFrame{FrameKind::json, bytesOf(R"({"t":"hello"})")}.encode();
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
    std::string expected;
  };
  // Where close is false the peer stays silent but connected, so the answer has to come from the
  // bytes already sent. The bare 10-byte header is therefore recognised without waiting for the 38
  // bytes of a full hello.
  const Case cases[] = {
      {"unencrypted frame", oldFrame, false, "对方还是旧版Tessora，请两边都升级后再传"},
      {"bare old header", Bytes(oldFrame.begin(), oldFrame.begin() + 10), false, "对方还是旧版Tessora，请两边都升级后再传"},
      {"version 2", hello("TSPK", 2), false, "加密协议版本不支持"},
      {"other magic", hello("HTTP", 1), false, "对方不是加密版Tessora"},
      {"T but not TSPK", hello("TSPX", 1), false, "对方不是加密版Tessora"},
      {"truncated hello", Bytes(full.begin(), full.begin() + 20), true, "连接已断开"},
      {"nothing then close", Bytes{}, true, "连接已断开"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshakeAgainst(c.bytes, c.close), c.expected) << c.name;

  // A low-order public key gives an all-zero secret, which the crypto library refuses.
  Bytes zeroKey{'T', 'S', 'P', 'K', 1, 0};
  zeroKey.resize(38, 0);
  // rfind with position 0 matches only at the start, so whatever follows this prefix in the
  // message is not compared.
  EXPECT_EQ(handshakeAgainst(zeroKey, false).rfind("对方公钥无效", 0), 0u);
}

TEST(SecurePipe, StalledHelloTimesOutOnceItHasBegun) {
  Bytes part{'T', 'S', 'P', 'K', 1, 0, 1, 2, 3};
  // 9 of the 38 bytes arrive and the connection stays open, so only the deadline can end the wait;
  // 0.2 s replaces the default of 12.
  EXPECT_EQ(handshakeAgainst(part, false, 0.2), "等待数据超时");
}

}  // namespace
}  // namespace tessora
