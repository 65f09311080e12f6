// The record reader over an established session. The first byte picks the
// mode: a raw byte stream (what a stranger can send), or frames that are
// sealed with the peer's key first, so that the frame and message decoders
// behind the authentication are reached too.
#include "core/control_message.h"
#include "core/errors.h"
#include "net/secure_pipe.h"
#include "net/record_reader.h"

using namespace tessora;

namespace {

SecureSession session(uint8_t fill, bool reader) {
  SecureSession s;
  (reader ? s.readKey : s.writeKey).fill(fill);
  return s;
}

// Reads records from `stream` like WireIO::receiveFrame and decodes them the
// way the transfer engine does, until the stream ends or a read fails.
void readStream(ByteView stream) {
  auto reader = session(0x42, true);
  size_t at = 0;
  try {
    while (stream.size() - at >= 4) {
      uint32_t L = getU32(stream.data() + at);
      RecordReader::checkLength(L);
      at += 4;
      if (stream.size() - at < L) return;  // the connection would wait for more
      auto frame = RecordReader::frameFromBody(stream.subspan(at, L), reader);
      at += L;
      try {
        switch (frame.kind) {
          case FrameKind::json: ControlMessage::decodeJSON(frame.payload); break;
          case FrameKind::chunk: ChunkPacketView::decode(frame.payload).hashOk(); break;
          case FrameKind::chunkAck: ChunkAck::decode(frame.payload); break;
          default: break;
        }
      } catch (const WireError&) {
      } catch (const JsonError&) {
      }
    }
  } catch (const AppError&) {
  } catch (const WireError&) {
  } catch (const CryptoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView input(data + 1, size - 1);
  if (data[0] & 1) {
    readStream(input);
    return 0;
  }
  // Sealed mode: [2-byte length][plaintext] pieces, each sealed as one record.
  auto writer = session(0x42, false);
  Bytes stream;
  size_t at = 0;
  while (input.size() - at >= 2) {
    size_t n = (size_t(input[at]) << 8) | input[at + 1];
    at += 2;
    n = std::min(n, input.size() - at);
    auto record = SecurePipe::seal(input.subspan(at, n), writer);
    stream.insert(stream.end(), record.begin(), record.end());
    at += n;
  }
  readStream(stream);
  return 0;
}
