// One peer connection after its handshake: the socket and its session. Reads
// one frame per record; writes are sealed and written in counter order even
// when several coroutines send at once. Lives on the connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "core/control_message.h"
#include "core/wire_frame.h"
#include "net/connection.h"
#include "net/record_reader.h"
#include "net/secure_pipe.h"

namespace tessora {

class WireIO {
 public:
  WireIO(tcp::socket socket, SecureSession session);

  asio::awaitable<void> sendJSON(const ControlMessage& message);
  // Seals a frame whose payload is `first` followed by `second` and writes it
  // (a chunk's header and its data go in without being joined first).
  asio::awaitable<void> sendFrame(FrameKind kind, ByteView first = {}, ByteView second = {});
  // Sends a frame built in `record` as 4 free bytes, the frame, 16 free
  // bytes (see SecurePipe::sealInPlace): the chunk path, with no copy.
  asio::awaitable<void> sendPrepared(Bytes& record);
  // `timeout` bounds each of the record's reads; with FirstByte::unbounded
  // the wait for the record to begin is not. A record announced longer than
  // `maxRecord` is refused before its body is read.
  asio::awaitable<WireFrame> receiveFrame(double timeoutSeconds, FirstByte first = FirstByte::bounded,
                                          uint32_t maxRecord = SecurePipe::maxRecordBody);

  // Closes the socket: every waiting operation fails.
  void cancel();
  tcp::socket& socket() { return socket_; }
  SecureSession& session() { return session_; }

 private:

  tcp::socket socket_;
  SecureSession session_;
  // Capacity-one channel used as a lock so records hit the socket whole and in order.
  asio::experimental::channel<void(asio::error_code, int)> writeLock_;
};

}  // namespace tessora
