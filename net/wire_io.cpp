#include "net/wire_io.h"

#include <atomic>
#include <optional>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/language.h"

namespace tessora {

namespace {
// Empties the slot when the scope ends, also when the write throws. try_receive does not suspend,
// so a destructor can call it. Create one only after async_send has finished, or it would take
// another sender's token.
struct Unlock {
  asio::experimental::channel<void(asio::error_code, int)>& lock;
  ~Unlock() { lock.try_receive([](asio::error_code, int) {}); }
};
}  // namespace

WireIO::WireIO(tcp::socket socket, SecureSession session)
    : socket_(std::move(socket)), session_(std::move(session)), writeLock_(socket_.get_executor(), 1) {}

asio::awaitable<void> WireIO::sendFrame(FrameKind kind, ByteView first, ByteView second) {
  size_t length = first.size() + second.size();
  // Checked before the cast to uint32_t below, which would cut a larger length short.
  if (length > WireFrame::maxPayload) throw WireError::payloadTooLarge(int64_t(length));
  std::array<uint8_t, WireFrame::headerSize> header;
  WireFrame::writeHeader(kind, uint32_t(length), header.data());

  // Finishes at once when the slot is free, otherwise waits until the holder's Unlock empties it.
  co_await writeLock_.async_send(asio::error_code{}, 0, asio::use_awaitable);
  Unlock unlock{writeLock_};
  // Seal under the lock: the counter order is the order on the wire.
  auto record = SecurePipe::sealParts({ByteView(header), first, second}, session_);
  co_await sendData(socket_, record);
}

// `record` is held by reference across both waits, so the caller keeps it alive and untouched
// until this completes.
asio::awaitable<void> WireIO::sendPrepared(Bytes& record) {
  co_await writeLock_.async_send(asio::error_code{}, 0, asio::use_awaitable);
  Unlock unlock{writeLock_};
  SecurePipe::sealInPlace(record, session_);
  co_await sendData(socket_, record);
}

asio::awaitable<void> WireIO::sendJSON(const ControlMessage& message) {
  // Stays in this coroutine's frame while sendFrame works on a view of it.
  auto json = message.encodeJSON();
  co_await sendFrame(FrameKind::json, json);
}

asio::awaitable<WireFrame> WireIO::receiveFrame(double timeoutSeconds, FirstByte first, uint32_t maxRecord) {
  if (account_) account_->release();
  std::array<uint8_t, 4> lengthBytes;
  co_await receiveExactly(socket_, lengthBytes.data(), 4, timeoutSeconds, first);
  uint32_t L = getU32(lengthBytes.data());
  RecordReader::checkLength(L);
  if (L > maxRecord) throw AppError(Errc::protocolError, wireText("加密数据包过大（{0} 字节）", L));
  // The header's ciphertext and the rest are read apart so that the payload
  // is decrypted where it landed.
  std::array<uint8_t, WireFrame::headerSize> head;
  size_t h = RecordReader::headLength(L);
  co_await receiveExactly(socket_, head.data(), h, timeoutSeconds);
  Bytes rest = std::move(spare_);
  spare_ = Bytes();
  rest.clear();
  size_t need = L - h;
  auto deadline = deadlineAfter(timeoutSeconds);
  std::optional<WireFrame> frame;
  try {
    for (size_t got = 0; got < need;) {
      // Room already held is used first; new room only once the last is full.
      // Grown as bytes come, a first chunk of each connection held its last
      // two sizes at once, and kept the smaller one's room in the heap.
      size_t size = discharged_ ? need : std::max(RecordReader::nextCapacity(got, need), std::min(rest.capacity(), need));
      if (size > rest.capacity()) {
        if (account_) co_await makeRoom(size - rest.capacity(), deadline);
        Bytes larger;
        larger.reserve(size);
        larger.assign(rest.begin(), rest.begin() + ptrdiff_t(got));
        rest.swap(larger);
      }
      rest.resize(size);
      co_await receiveExactly(socket_, rest.data() + got, size - got, deadline);
      got = size;
    }
    frame = RecordReader::frameFromParts(ByteView(head).first(h), std::move(rest), session_);
  } catch (...) {
    Bytes().swap(rest);
    // Given back with the buffer, not when the connection is gone at last.
    if (account_) account_->release();
    throw;
  }
  co_return std::move(*frame);
}

asio::awaitable<void> WireIO::makeRoom(size_t bytes, std::chrono::steady_clock::time_point deadline) {
  using Room = IntakeBudget::Account::Room;
  for (;;) {
    // The wake-up is posted to this connection's strand, where the wait
    // below begins before anything posted now can run.
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), deadline);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // The callback shares ownership of timer and flag, so it may still run after this coroutine
    // has ended.
    auto room = account_->take(bytes, [timer, woken] {
      *woken = true;
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
    if (room == Room::granted) co_return;
    if (room == Room::refused) throw AppError(Errc::tooMany);
    asio::error_code ec;
    // Cancelling a timer nobody waits on does nothing, so a wake-up that came before this point is
    // caught by the flag; waiting then would last until the deadline.
    if (!*woken) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // No wake-up means the deadline passed. A wake-up is not a grant: the loop asks take again,
    // under the same deadline.
    if (!*woken) throw AppError(Errc::readTimeout);
  }
}

void WireIO::chargeTo(std::unique_ptr<IntakeBudget::Account> account) {
  discharged_ = account_ && !account;
  account_ = std::move(account);
  spare_ = Bytes();
}

void WireIO::recycle(Bytes buffer) {
  if (!account_) spare_ = std::move(buffer);
}

void WireIO::cancel() {
  // Takes the errors of both calls, so a peer that is already gone does not make this throw.
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace tessora
