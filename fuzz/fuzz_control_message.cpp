// Control-message JSON from a peer: refused cleanly or decoded; whatever
// decodes survives its own encode/decode round trip.
#include "core/control_message.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessora;
  try {
    auto m = ControlMessage::decodeJSON(ByteView(data, size));
    auto again = ControlMessage::decodeJSON(m.encodeJSON());
    if (!(again == m)) __builtin_trap();
  } catch (const WireError&) {
  } catch (const JsonError&) {
  }
  return 0;
}
