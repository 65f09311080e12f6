// In-memory check of the protocol core; the first step of the self-check run.
#pragma once

namespace tessora {

struct CoreSelfCheck {
  // Returns when every check holds; otherwise throws the failing check's
  // WireError::protocolViolation, or the error a core operation raised.
  static void run();
};

}  // namespace tessora
