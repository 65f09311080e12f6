// The proof a hello carries: the device key and its signature over this
// connection's two handshake keys and the signer's role. A signature made
// for another connection, or for the other direction, does not verify.
#pragma once

#include <optional>

#include "core/control_message.h"
#include "core/device_key.h"
#include "net/secure_pipe.h"

namespace tessora {

struct DeviceProof {
  enum class Outcome { absent, valid, invalid };
  struct Result {
    Outcome outcome = Outcome::absent;
    std::optional<PublicKey> key;  // set when valid
  };

  static Bytes message(const SecureSession& session, bool signerIsServer);
  // Adds this device's key and signature to `hello`.
  static void sign(Hello& hello, const DeviceKey& key, const SecureSession& session, bool asServer);
  // A hello with neither key is absent (a peer without keys); half a proof,
  // or one that fails, is invalid.
  static Result check(const Hello& hello, const SecureSession& session, bool peerIsServer);
};

}  // namespace tessora
