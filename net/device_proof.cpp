/*
 * Builds the bytes a device signs to tie its key to one connection, signs them into a hello, and
 * checks a peer's. Both sides go through message(), so the signer's asServer must equal the
 * checker's peerIsServer.
 */
#include "net/device_proof.h"

#include "core/chunk_plan.h"

namespace tessora {

Bytes DeviceProof::message(const SecureSession& session, bool signerIsServer) {
  static constexpr char label[] = "tessora-device-proof-v1";
  Bytes m(label, label + sizeof label);  // the terminating zero separates the label
  m.insert(m.end(), session.clientKey.begin(), session.clientKey.end());
  m.insert(m.end(), session.serverKey.begin(), session.serverKey.end());
  const char* role = signerIsServer ? "server" : "client";
  // Both role names have six letters, so one length fits either.
  m.insert(m.end(), role, role + 6);
  return m;
}

void DeviceProof::sign(Hello& hello, const DeviceKey& key, const SecureSession& session, bool asServer) {
  hello.publicKey = DeviceKey::encodePublic(key.publicKey());
  hello.signature = base64Encode(key.sign(message(session, asServer)));
}

DeviceProof::Result DeviceProof::check(const Hello& hello, const SecureSession& session, bool peerIsServer) {
  // With both missing the default outcome, absent, is returned; with just one missing, nothing is
  // decoded.
  if (!hello.publicKey && !hello.signature) return {};
  if (!hello.publicKey || !hello.signature) return {Outcome::invalid, std::nullopt};
  auto key = DeviceKey::parsePublic(*hello.publicKey);
  auto signature = base64Decode(*hello.signature);
  if (!key || !signature || !DeviceKey::verify(*key, message(session, peerIsServer), *signature))
    return {Outcome::invalid, std::nullopt};
  return {Outcome::valid, key};
}

}  // namespace tessora
