#include <algorithm>
#include <atomic>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/checksum.h"
#include "core/errors.h"
#include "core/names.h"
#include "core/phase_trace.h"
#include "net/device_proof.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "transfer/pipes.h"
#include "transfer/random_access_file.h"
#include "core/language.h"

namespace tessora::pipes {

namespace {

// Closes a connection when the coroutine that owns it leaves, however it leaves.
struct CloseOnExit {
  std::shared_ptr<WireIO> io;
  ~CloseOnExit() {
    if (io) io->cancel();
  }
};

void update(const SendJob& job, std::function<void(TransferItem&)> change) {
  job.loop->post([events = job.events, id = job.itemId, change = std::move(change)] {
    if (auto e = events.lock()) e->rowChanged(id, change);
  });
}

asio::awaitable<std::shared_ptr<WireIO>> connectSecure(const std::string& host, uint16_t port,
                                                       const EngineTimeouts& t) {
  TcpParams params = NetFactory::tcp(false);
  params.connectTimeout = t.connect;
  auto socket = co_await NetFactory::connect(host, port, params);
  auto session = co_await SecurePipe::handshake(socket, false, t.handshake);
  co_return std::make_shared<WireIO>(std::move(socket), std::move(session));
}

// Judges the answer to our hello, for files and texts alike.
asio::awaitable<Hello> expectHelloOk(WireIO& io, double timeout) {
  auto frame = co_await io.receiveFrame(timeout);
  if (frame.kind != FrameKind::json) throw AppError(Errc::protocolError);
  auto reply = ControlMessage::decodeJSON(frame.payload);
  if (auto r = reply.get<Reject>()) {
    if (r->retryLater) throw AppError(Errc::peerBusy, r->reason);
    throw AppError(Errc::peerRejected, r->reason);
  }
  if (reply.type() != ControlMessage::Type::helloOk) throw AppError(Errc::handshakeFailed);
  co_return reply.as<Hello>();
}

bool placeholderId(const std::string& id) {
  return id.empty() || id.rfind("manual-", 0) == 0 || id.rfind("bonjour-", 0) == 0;
}

// Whether the receiver that answered is the device the send is meant for:
// its proof must hold, and an id pinned to a key must show that key. Throws
// before anything of the user's is offered.
PeerTrust judgeReceiver(const Hello& answer, const SecureSession& session, const Introduction& who,
                        const std::string& host, uint16_t port) {
  auto proof = DeviceProof::check(answer, session, true);
  if (proof.outcome == DeviceProof::Outcome::invalid) throw AppError(Errc::identityFailed);
  if (!who.known) return PeerTrust{PeerTrust::Standing::unverified, answer.deviceId, proof.key, std::nullopt};
  auto trust = who.known->judge(answer.deviceId, proof.key, host, port);
  if (!trust.sameDevice()) throw AppError(Errc::identityChanged, trust.describe());
  // The device meant has another id than the one answering: only the same key makes it that device.
  if (!placeholderId(who.peerId) && who.peerId != answer.deviceId) {
    if (auto meant = who.known->find(who.peerId); meant && (!proof.key || *proof.key != meant->key)) {
      PeerTrust other{PeerTrust::Standing::changed, who.peerId, proof.key, meant->key};
      throw AppError(Errc::identityChanged, other.describe());
    }
  }
  return trust;
}

// Says who this side is (with the device proof) and judges the answer.
asio::awaitable<std::pair<Hello, PeerTrust>> introduce(WireIO& io, Hello own, const Introduction& who,
                                                       const std::string& host, uint16_t port, double timeout) {
  if (who.identity) DeviceProof::sign(own, who.identity->deviceKey(), io.session(), false);
  auto hello = ControlMessage::hello(std::move(own));
  co_await io.sendJSON(hello);
  auto answer = co_await expectHelloOk(io, timeout);
  auto trust = judgeReceiver(answer, io.session(), who, host, port);
  co_return std::make_pair(std::move(answer), std::move(trust));
}

// What the receiver says instead of an acknowledgement when its user
// cancelled; anything else there is a broken channel.
[[noreturn]] void notAnAck(const WireFrame& frame) {
  if (frame.kind == FrameKind::json) {
    auto message = ControlMessage::decodeJSON(frame.payload);
    if (message.get<Cancel>()) throw PeerCancelled(N_("对方取消了接收"));
  }
  throw AppError(Errc::dataChannel);
}

// Chunk jobs handed out in order to all data connections of one send.
class WorkQueue {
 public:
  void push(uint32_t file, uint32_t chunk) { jobs_.emplace_back(file, chunk); }
  bool empty() const { return jobs_.empty(); }
  std::optional<std::pair<uint32_t, uint32_t>> next() {
    std::lock_guard lock(mutex_);
    if (i_ >= jobs_.size()) return std::nullopt;
    return jobs_[i_++];
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> jobs_;
  size_t i_ = 0;
};

struct SendShared {
  WorkQueue queue;
  SpeedMeter meter;
  std::mutex mutex;
  bool failed = false;
  std::vector<std::shared_ptr<WireIO>> ios;
  // Acknowledged bytes not yet shown; one update at a time is on its way to
  // the main loop, so thousands of small chunks do not wake it thousands of times.
  uint64_t unshown = 0;
  double speed = 0;
  bool showing = false;
  std::atomic<bool> started{false};
  std::atomic<bool> drained{false};
  // Per file: whether a worker has opened it yet.
  std::unique_ptr<std::atomic<bool>[]> opened;

  void acknowledged(const SendJob& job, uint64_t length) {
    double now = meter.add(length);
    {
      std::lock_guard lock(mutex);
      unshown += length;
      speed = now;
      if (showing) return;
      showing = true;
    }
    job.loop->post([events = job.events, id = job.itemId, weak = weakSelf] {
      auto self = weak.lock();
      if (!self) return;  // the send is over; its row says so
      uint64_t added;
      double v;
      {
        std::lock_guard lock(self->mutex);
        added = self->unshown;
        v = self->speed;
        self->unshown = 0;
        self->showing = false;
      }
      if (auto e = events.lock())
        e->rowChanged(id, [added, v](TransferItem& row) {
          row.done = std::min(row.done + added, row.total);
          row.speed = v;
          row.state = TransferState::transferring;
          row.detail = progressDetail(row.total, row.done, v);
        });
    });
  }
  std::weak_ptr<SendShared> weakSelf;

  // A connection opened after the send already failed is closed at once.
  bool enlist(const std::shared_ptr<WireIO>& io) {
    std::lock_guard lock(mutex);
    if (failed) return false;
    ios.push_back(io);
    return true;
  }
  void failAll() {
    std::vector<std::shared_ptr<WireIO>> all;
    {
      std::lock_guard lock(mutex);
      failed = true;
      all = ios;
    }
    for (auto& io : all) asio::post(io->socket().get_executor(), [io] { io->cancel(); });
  }
};

// Keeps the one file a worker is reading open; jobs come in file order, so a
// worker holds a single descriptor whatever the number of files. A file is
// read only while it is as large as offered when the send first opens it;
// one that grows while it is sent gives the offered bytes, as it always did.
class ReadCache {
 public:
  const RandomAccessFile& open(uint32_t index, const std::filesystem::path& path, const FileOffer& offer,
                               std::atomic<bool>& opened) {
    if (!file_ || index_ != index) {
      file_.reset();
      file_ = std::make_unique<RandomAccessFile>(RandomAccessFile::Reading{}, path.string());
      index_ = index;
      bool first = !opened.exchange(true);
      if (first ? file_->size() != offer.size : file_->size() < offer.size)
        throw AppError(Errc::localFile, wireText("文件在发送过程中被改动：{0}", offer.relativePath));
    }
    return *file_;
  }

 private:
  std::unique_ptr<RandomAccessFile> file_;
  uint32_t index_ = 0;
};

// One data connection: sends chunks from the shared queue, keeping a few in
// flight, and matches the acknowledgements, which come in sending order.
class Worker {
 public:
  Worker(std::shared_ptr<SendJob> job, std::shared_ptr<SendShared> shared) : job_(std::move(job)), shared_(std::move(shared)) {}

  asio::awaitable<void> run(int workerId, std::string token) {
    auto which = PhaseTrace::enabled() ? std::to_string(workerId) : std::string();
    PhaseTrace::mark("send", "data-connect-" + which);
    io_ = co_await connectSecure(job_->host, job_->port, job_->timeouts);
    PhaseTrace::mark("send", "data-secured-" + which);
    CloseOnExit guard{io_};
    if (!shared_->enlist(io_)) co_return;
    watch_->io = io_;
    deadline_ = std::make_unique<asio::steady_timer>(io_->socket().get_executor());
    auto join = ControlMessage::join({job_->sessionId, token, workerId});
    co_await io_->sendJSON(join);
    bool more = true;
    for (;;) {
      while (more && (inFlight_.empty() || (inFlight_.size() < windowChunks && bytesInFlight_ < windowBytes))) {
        if (job_->flags->contains(job_->sessionId)) co_return;
        auto next = shared_->queue.next();
        if (!next) {
          if (!shared_->drained.exchange(true)) PhaseTrace::mark("send", "last-chunk-handed-out");
          more = false;
          break;
        }
        co_await sendChunk({next->first, next->second, 0, 0});
      }
      if (inFlight_.empty()) co_return;
      co_await awaitAck();
    }
  }

 private:
  struct Sent {
    uint32_t file, chunk;
    uint64_t length;
    int attempt;
  };

  asio::awaitable<void> sendChunk(Sent sent) {
    // One buffer per connection, laid out as the record it becomes: room for
    // the length, the frame and chunk headers, the data, room for the tag.
    constexpr size_t head = 4 + WireFrame::headerSize + ChunkPacket::headerSize;
    const auto& offer = job_->files[sent.file];
    auto range = offer.plan().byteRange(sent.chunk);
    record_.resize(head + range.length() + SecurePipe::tagSize);
    auto n = cache_.open(sent.file, job_->paths[sent.file], offer, shared_->opened[sent.file]).readInto(range.lower, record_.data() + head, range.length());
    // The receiver would take a short chunk for the whole range.
    if (n != range.length()) throw AppError(Errc::localFile, wireText("文件在发送过程中被改动：{0}", offer.relativePath));
    ByteView data(record_.data() + head, n);
    auto digest = Checksum::sha256(data);
    WireFrame::writeHeader(FrameKind::chunk, uint32_t(ChunkPacket::headerSize + n), record_.data() + 4);
    ChunkPacket::writeHeader(sent.file, sent.chunk, digest, record_.data() + 4 + WireFrame::headerSize);
    if (job_->fault) {
      Bytes wire(data.begin(), data.end());
      job_->fault(sent.file, sent.chunk, sent.attempt, wire);
      std::copy(wire.begin(), wire.end(), record_.begin() + head);
    }
    // Armed before the write, which may itself be what never ends.
    if (inFlight_.empty()) armDeadline();
    co_await io_->sendPrepared(record_);
    if (!shared_->started.exchange(true)) PhaseTrace::mark("send", "first-chunk-sent");
    sent.length = n;
    inFlight_.push_back(sent);
    bytesInFlight_ += n;
  }

  // The oldest chunk in flight is acknowledged in time or the connection is
  // closed, whether it waits to read or is stuck writing to a receiver that
  // stopped reading (a stopped process still answers TCP keep-alives).
  void armDeadline() {
    deadline_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(job_->timeouts.chunkAck)));
    deadline_->async_wait([watch = watch_](const asio::error_code& ec) {
      if (ec) return;
      watch->expired = true;
      if (auto io = watch->io.lock()) io->cancel();
    });
  }

 public:
  bool expired() const { return watch_->expired; }
  ~Worker() {
    if (deadline_) deadline_->cancel();
  }

 private:

  asio::awaitable<void> awaitAck() {
    auto frame = co_await io_->receiveFrame(job_->timeouts.chunkAck);
    if (frame.kind != FrameKind::chunkAck) notAnAck(frame);
    auto ack = ChunkAck::decode(frame.payload);
    Sent sent = inFlight_.front();
    if (ack.fileIndex != sent.file || ack.chunkIndex != sent.chunk) throw AppError(Errc::dataChannel);
    inFlight_.pop_front();
    bytesInFlight_ -= sent.length;
    if (inFlight_.empty()) {
      deadline_->cancel();
    } else {
      armDeadline();
    }
    if (!ack.ok) {
      if (sent.attempt >= 3) throw AppError(Errc::checksumFailed, wireText("分块多次校验失败：{0}", job_->files[sent.file].relativePath));
      ++sent.attempt;
      co_await sendChunk(sent);
      co_return;
    }
    shared_->acknowledged(*job_, sent.length);
  }

  std::shared_ptr<SendJob> job_;
  std::shared_ptr<SendShared> shared_;
  std::shared_ptr<WireIO> io_;
  ReadCache cache_;
  Bytes record_;
  std::deque<Sent> inFlight_;
  uint64_t bytesInFlight_ = 0;
  struct Watch {
    bool expired = false;
    std::weak_ptr<WireIO> io;
  };
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::unique_ptr<asio::steady_timer> deadline_;
};

asio::awaitable<void> worker(std::shared_ptr<SendJob> job, std::shared_ptr<SendShared> shared, int workerId,
                             std::string token) {
  Worker w(std::move(job), std::move(shared));
  bool failed = false;
  try {
    co_await w.run(workerId, std::move(token));
  } catch (const PeerCancelled&) {
    throw;  // the receiver's word outweighs a deadline that passed meanwhile
  } catch (...) {
    if (!w.expired()) throw;
    failed = true;
  }
  if (failed) throw AppError(Errc::readTimeout);
}

bool isPeerCancel(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const PeerCancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

// After `finish`: a receiver that confirms says `finish` once the files are
// saved, `reject` when it lacks chunks or the session, `cancel` when its
// user cancelled. Others just close the connection.
asio::awaitable<void> awaitFinished(WireIO& io, const SendJob& job, bool confirms) {
  // A receiver that does not confirm saves the files after `finish` and
  // closes, however long that takes: nothing more is learnt by waiting.
  if (!confirms) co_return;
  auto frame = co_await io.receiveFrame(job.timeouts.control);
  if (frame.kind != FrameKind::json) throw AppError(Errc::protocolError);
  auto answer = ControlMessage::decodeJSON(frame.payload);
  if (auto done = answer.get<Finish>(); done && done->sessionId == job.sessionId) co_return;
  if (answer.get<Cancel>()) throw PeerCancelled(N_("对方取消了接收"));
  if (auto r = answer.get<Reject>()) throw RetryLater(r->reason);
  throw AppError(Errc::protocolError);
}

}  // namespace

Hello ownHello(const std::string& deviceId, const std::string& name, uint16_t port, const std::string& pin) {
  return Hello{deviceId, name, port, uint16_t(port - 1), "Linux", "1.0.0",
               pin.empty() ? std::nullopt : std::optional<std::string>(pin)};
}

asio::awaitable<void> send(std::shared_ptr<SendJob> job) {
  PhaseTrace::mark("send", "connect");
  auto io = co_await connectSecure(job->host, job->port, job->timeouts);
  CloseOnExit guard{io};
  PhaseTrace::mark("send", "secured");
  auto own = ownHello(job->deviceId, job->deviceName, job->settings.port, job->settings.pin);
  auto introduced =
      co_await introduce(*io, std::move(own), job->introduction, job->host, job->port, job->timeouts.helloReply);
  PhaseTrace::mark("send", "hello-answered");
  const Hello& peerHello = introduced.first;
  const PeerTrust& trust = introduced.second;
  if (trust.key) {
    job->loop->post([events = job->events, id = peerHello.deviceId, key = DeviceKey::encodePublic(*trust.key)] {
      if (auto e = events.lock()) e->keyProven(id, key);
    });
  }

  std::string token = makeUUID();
  auto offer = ControlMessage::offer({job->sessionId, token, job->files});
  co_await io->sendJSON(offer);
  update(*job, [name = job->peerName](TransferItem& row) { row.detail = wireText("等待 {0} 同意", name); });

  // Cancelled while the receiver's user is asked: the connection closes, and
  // the question goes from the receiver's screen with it.
  struct Unwatch {
    CancelFlags& flags;
    uint64_t ticket;
    ~Unwatch() { flags.unwatch(ticket); }
  };
  WireFrame frame;
  {
    Unwatch unwatch{*job->flags, job->flags->watch(job->sessionId, [io] {
                      asio::post(io->socket().get_executor(), [io] { io->cancel(); });
                    })};
    frame = co_await io->receiveFrame(job->timeouts.offerReply);
  }
  if (frame.kind != FrameKind::json) throw AppError(Errc::peerRejected);
  auto answer = ControlMessage::decodeJSON(frame.payload);
  if (auto r = answer.get<Reject>()) {
    // Its user has another offer before them: this one waits its turn.
    if (r->retryLater) throw AppError(Errc::peerBusy, r->reason);
    throw AppError(Errc::peerRejected, r->reason);
  }
  if (answer.get<Cancel>()) throw PeerCancelled(N_("对方取消了接收"));
  auto reply = answer.get<OfferReply>();
  if (!reply || !reply->accepted) throw AppError(Errc::peerRejected);
  PhaseTrace::mark("send", "offer-accepted");

  auto shared = std::make_shared<SendShared>();
  shared->weakSelf = shared;
  shared->opened = std::make_unique<std::atomic<bool>[]>(job->files.size());
  uint64_t already = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < job->files.size(); ++i) {
    const auto& f = job->files[i];
    auto plan = f.plan();
    auto bits = ChunkBitmap::fromBase64(i < reply->resumeBits.size() ? reply->resumeBits[i] : "", plan.chunkCount());
    for (int64_t c = 0; c < plan.chunkCount(); ++c) {
      if (bits.contains(c)) {
        already += plan.length(c);
      } else {
        shared->queue.push(uint32_t(i), uint32_t(c));
      }
    }
    largest = std::max(largest, f.size);
  }
  update(*job, [already](TransferItem& row) {
    row.state = TransferState::transferring;
    row.done = std::min(already, row.total);
    row.detail = already > 0 ? N_("断点续传中") : N_("正在发送");
  });

  auto finish = ControlMessage::finish({job->sessionId});
  if (shared->queue.empty()) {
    co_await io->sendJSON(finish);
    co_await awaitFinished(*io, *job, peerHello.confirmsFinish);
    job->result = N_("已完成（无需重传）");
    co_return;
  }

  int64_t configured = job->settings.maxConnections <= 0 ? 1 : std::min<int64_t>(job->settings.maxConnections, 16);
  int n = ChunkPlan::parallelConnections(largest, int(configured));
  update(*job, [n](TransferItem& row) { row.detail = wireTextN("{0} 路并行发送", "{0} 路并行发送", n); });

  // Run the data connections on their own strands; the first failure closes the rest.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  int remaining = n;
  std::exception_ptr firstError;
  for (int w = 0; w < n; ++w) {
    asio::co_spawn(job->net->strand(), worker(job, shared, w, token), [&, ex, shared](std::exception_ptr e) {
      asio::post(ex, [&, e, shared] {
        if (e && !firstError) {
          firstError = e;
          shared->failAll();
        }
        // The receiver's cancel explains whatever the other connections saw.
        if (e && isPeerCancel(e)) firstError = e;
        if (--remaining == 0) allDone.cancel();
      });
    });
  }
  while (remaining > 0) {
    asio::error_code ec;
    co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  PhaseTrace::mark("send", "all-acknowledged");
  // A cancel here may have cut a data connection short: the receiver is
  // told all the same.
  if (job->flags->contains(job->sessionId)) {
    auto cancel = ControlMessage::cancel({job->sessionId, N_("发送方取消")});
    co_await io->sendJSON(cancel);
    co_return;
  }
  if (firstError) std::rethrow_exception(firstError);
  co_await io->sendJSON(finish);
  PhaseTrace::mark("send", "finish-sent");
  co_await awaitFinished(*io, *job, peerHello.confirmsFinish);
  PhaseTrace::mark("send", "confirmed");
  job->result = N_("已送达");
}

asio::awaitable<void> sendText(TextJob job) {
  auto io = co_await connectSecure(job.host, job.port, job.timeouts);
  CloseOnExit guard{io};
  auto own = ownHello(job.deviceId, job.deviceName, job.ownPort, job.pin);
  auto introduced =
      co_await introduce(*io, std::move(own), job.introduction, job.host, job.port, job.timeouts.helloReply);
  (void)introduced;
  auto text = ControlMessage::text({makeUUID(), job.text});
  // A receiver that takes the hello and then stops reading must not hold the
  // text, and every send queued behind it for that device, for ever.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(io->socket().get_executor());
  deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(job.timeouts.chunkAck)));
  deadline.async_wait([expired, weak = std::weak_ptr<WireIO>(io)](const asio::error_code& ec) {
    if (ec) return;
    *expired = true;
    if (auto live = weak.lock()) live->cancel();
  });
  bool written = false;
  try {
    co_await io->sendJSON(text);
    written = true;
  } catch (...) {
    if (!*expired) throw;
  }
  deadline.cancel();
  if (!written) throw AppError(Errc::readTimeout);
}

}  // namespace tessora::pipes
