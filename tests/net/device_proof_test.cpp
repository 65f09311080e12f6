/*
 * Checks that the signature in a Hello is bound to one handshake, to the signer's role and to the
 * public key sent along with it. signedHello signs with one end's session and DeviceProof::check
 * verifies with the other end's, which works because both ends hold the same clientKey and
 * serverKey. A key comes back only when the outcome is valid.
 */
#include "net/device_proof.h"

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace tessora {
namespace {

using testing::handshakePair;
using testing::Loopback;

// asServer is the role of the signer. The checking side passes the same value as peerIsServer: a
// client signs with false, and the server checks it with false. sign fills in the public key and
// signature of h in place.
Hello signedHello(const DeviceKey& key, const SecureSession& session, bool asServer) {
  Hello h{"dev", "名字", 1, 2, "Linux", "1.0.0", std::nullopt};
  DeviceProof::sign(h, key, session, asServer);
  return h;
}

TEST(DeviceProof, BothSidesAgreeOnTheHandshakeKeysTheProofCovers) {
  Loopback lo;
  auto [server, client] = handshakePair(lo);
  EXPECT_EQ(server.clientKey, client.clientKey);
  EXPECT_EQ(server.serverKey, client.serverKey);
  EXPECT_NE(server.clientKey, server.serverKey);
  auto key = DeviceKey::generate();
  auto result = DeviceProof::check(signedHello(key, client, false), server, false);
  EXPECT_EQ(result.outcome, DeviceProof::Outcome::valid);
  EXPECT_EQ(result.key, key.publicKey());
}

// What a man in the middle or a replaying stranger could present.
TEST(DeviceProof, AProofHoldsOnlyForItsConnectionItsRoleAndItsKey) {
  Loopback lo;
  auto [server, client] = handshakePair(lo);
  // A second handshake supplies the other connection for the replay case.
  auto [otherServer, otherClient] = handshakePair(lo);
  auto key = DeviceKey::generate();
  auto fromClient = signedHello(key, client, false);
  auto swappedKey = fromClient;
  // The replacement is a well-formed key, so the check has to fail on its mismatch with the
  // signature and not on its encoding.
  swappedKey.publicKey = DeviceKey::encodePublic(DeviceKey::generate().publicKey());
  auto halfProof = fromClient;
  halfProof.signature.reset();
  auto garbage = fromClient;
  garbage.signature = "@@@";
  // at is the session the check runs with, and peerIsServer the role it assumes for the signer.
  // The case with the other role uses the client's own session: clientKey and serverKey are the
  // same there, so the role is what has to make it fail.
  struct Case {
    const char* what;
    Hello hello;
    const SecureSession& at;
    bool peerIsServer;
    DeviceProof::Outcome want;
  } cases[] = {
      {"right connection and role", fromClient, server, false, DeviceProof::Outcome::valid},
      {"replayed on another connection", fromClient, otherServer, false, DeviceProof::Outcome::invalid},
      {"taken for the other role", fromClient, client, true, DeviceProof::Outcome::invalid},
      {"another key beside the signature", swappedKey, server, false, DeviceProof::Outcome::invalid},
      {"key without signature", halfProof, server, false, DeviceProof::Outcome::invalid},
      {"signature not Base64", garbage, server, false, DeviceProof::Outcome::invalid},
      {"no proof at all", Hello{"dev", "名字", 1, 2, "Linux", "1.0.0", std::nullopt}, server, false,
       DeviceProof::Outcome::absent},
  };
  for (auto& c : cases) {
    auto r = DeviceProof::check(c.hello, c.at, c.peerIsServer);
    EXPECT_EQ(r.outcome, c.want) << c.what;
    EXPECT_EQ(r.key.has_value(), c.want == DeviceProof::Outcome::valid) << c.what;
  }
}

}  // namespace
}  // namespace tessora
