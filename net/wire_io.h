// One peer connection after its handshake: the socket and its session. Reads
// one frame per record; writes are sealed and written in counter order even
// when several coroutines send at once. Lives on the connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "core/control_message.h"
#include "core/wire_frame.h"
#include "net/connection.h"
#include "net/intake_budget.h"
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
  // `maxRecord` is refused before its body is read. The record's buffer
  // grows as its bytes come, never from the announced length alone (see
  // RecordReader::nextCapacity); on a charged connection each step is taken
  // from its budget, and Errc::tooMany ends the read when it gives none.
  asio::awaitable<WireFrame> receiveFrame(double timeoutSeconds, FirstByte first = FirstByte::bounded,
                                          uint32_t maxRecord = SecurePipe::maxRecordBody);
  // Record buffers are charged to `account` from now on (none: no longer,
  // and the connection's records, bounded by the caller's maxRecord, are
  // then taken whole instead of grown from a small piece); a record stays
  // charged until the next read begins, so what its frame became while it
  // is handled is counted too.
  void chargeTo(std::unique_ptr<IntakeBudget::Account> account);
  // A payload the caller is done with becomes the next record's buffer, so a
  // data connection's chunks need no new memory and no growing. Ignored on a
  // charged connection.
  void recycle(Bytes buffer);

  // Closes the socket: every waiting operation fails.
  void cancel();
  tcp::socket& socket() { return socket_; }
  SecureSession& session() { return session_; }

 private:
  // Takes `bytes` more from the budget, waiting while connections closed to
  // make room still hold it.
  asio::awaitable<void> makeRoom(size_t bytes, std::chrono::steady_clock::time_point deadline);

  tcp::socket socket_;
  SecureSession session_;
  std::unique_ptr<IntakeBudget::Account> account_;
  bool discharged_ = false;
  Bytes spare_;
  // Capacity-one channel used as a lock so records hit the socket whole and in order.
  asio::experimental::channel<void(asio::error_code, int)> writeLock_;
};

}  // namespace tessora
