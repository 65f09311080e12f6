#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <atomic>
#include <set>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/names.h"
#include "core/phase_trace.h"
#include "net/connection.h"
#include "net/device_proof.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "transfer/pipes.h"
#include "transfer/random_access_file.h"
#include "transfer/recv_hub.h"
#include "core/language.h"

namespace tessora::pipes {

namespace fs = std::filesystem;

uint64_t Unidentified::add(std::function<void()> close) {
  std::function<void()> oldest;
  uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = ++next_;
    open_[ticket] = std::move(close);
    if (open_.size() > cap_) {
      auto it = open_.begin();
      oldest = std::move(it->second);
      open_.erase(it);
    }
  }
  if (oldest) oldest();
  return ticket;
}

void Unidentified::remove(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  open_.erase(ticket);
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::acquire(const std::shared_ptr<ConnectionLimits>& limits,
                                                                 const tcp::socket& socket) {
  asio::error_code ec;
  auto addr = unmapped(socket.remote_endpoint(ec).address());
  if (ec) return nullptr;
  auto address = addr.to_string();
  {
    std::lock_guard lock(limits->mutex_);
    auto& mine = limits->byAddress_[address];
    if (mine >= limits->perAddress_ || limits->open_ >= limits->total_) {
      if (mine == 0) limits->byAddress_.erase(address);
      return nullptr;
    }
    ++mine;
    ++limits->open_;
  }
  return std::make_unique<Slot>(limits, address);
}

ConnectionLimits::Slot::~Slot() {
  std::lock_guard lock(owner_->mutex_);
  --owner_->open_;
  if (--owner_->byAddress_[address_] == 0) owner_->byAddress_.erase(address_);
}

std::unique_ptr<DataConnections::Place> DataConnections::join(const std::shared_ptr<DataConnections>& self,
                                                              const void* session, size_t cap,
                                                              std::function<void()> close) {
  std::function<void()> oldest;
  uint64_t id;
  {
    std::lock_guard lock(self->mutex_);
    id = ++self->next_;
    auto& open = self->bySession_[session];
    open[id] = std::move(close);
    if (open.size() > std::max<size_t>(cap, 1)) {
      oldest = std::move(open.begin()->second);
      open.erase(open.begin());
    }
  }
  if (oldest) oldest();
  return std::make_unique<Place>(self, session, id);
}

DataConnections::Place::~Place() {
  std::function<void()> close;
  std::lock_guard lock(owner_->mutex_);
  auto s = owner_->bySession_.find(session_);
  if (s == owner_->bySession_.end()) return;
  if (auto it = s->second.find(id_); it != s->second.end()) {
    close = std::move(it->second);
    s->second.erase(it);
  }
  if (s->second.empty()) owner_->bySession_.erase(s);
}

size_t Unidentified::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

namespace {

// Runs fn on the main loop and resumes with its result, or with `fallback`
// when the centre is gone.
template <class R, class F>
asio::awaitable<R> withCenter(const InboundJob& job, R fallback, F fn) {
  auto hop = [events = job.events, fallback, fn = std::move(fn)]() mutable -> R {
    if (auto e = events.lock()) return fn(*e);
    return fallback;
  };
  R result = co_await onMain(*job.loop, std::move(hop));
  co_return result;
}

// Asks the decision on the main loop and waits for the answer, which may
// take as long as the user (at most the offer time-out). `asking` turns
// false on the main loop as the decision is made, so a withdrawal that
// arrives later never reaches another question with the same session.
asio::awaitable<OfferDecision> askOnMain(const InboundJob& job, Offer offer, std::string name, PeerTrust trust,
                                         std::shared_ptr<std::atomic<bool>> asking) {
  auto initiate = [&job, offer = std::move(offer), name = std::move(name), trust = std::move(trust),
                   asking](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto state = std::make_shared<decltype(handler)>(std::move(handler));
    job.loop->post([events = job.events, offer, name, trust, state, ex, asking]() mutable {
      auto resume = [state, ex, asking](OfferDecision d) {
        *asking = false;
        asio::post(ex, [state, d]() mutable { (*state)(d); });
      };
      auto e = events.lock();
      if (!e) return resume(OfferDecision::refuse);
      e->decide(offer, name, trust, resume);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(OfferDecision)>(std::move(initiate),
                                                                                               asio::use_awaitable);
}

// Withdraws the question while the sender hangs up or says anything. A
// wake-up with nothing to read is waited through: edge-triggered readiness
// can report bytes that a read already took.
void watchHangUp(std::shared_ptr<InboundJob> job, std::weak_ptr<WireIO> weak, asio::any_io_executor ex, std::string id,
                 std::shared_ptr<std::atomic<bool>> asking) {
  auto io = weak.lock();
  if (!io || !*asking) return;
  io->socket().async_wait(
      tcp::socket::wait_read, asio::bind_executor(ex, [job, weak, ex, id, asking](const asio::error_code& ec) {
        if (!*asking) return;
        if (!ec) {
          auto io = weak.lock();
          char byte;
          ssize_t n = io ? ::recv(io->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) : 0;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return watchHangUp(job, weak, ex, id, asking);
        }
        // Closed here too (a stranger's room given to others): withdrawn all the same.
        job->loop->post([events = job->events, id, asking] {
          if (!*asking) return;
          if (auto e = events.lock()) e->withdrawn(id);
        });
      }));
}

// "::1", names and IPv6 give nothing; an IPv4 (also mapped into IPv6) gives its dotted form.
std::optional<std::string> remoteIPv4(const tcp::socket& socket) {
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = unmapped(ep.address());
  if (addr.is_v4()) return addr.to_v4().to_string();
  return std::nullopt;
}

uint64_t freeSpace(const fs::path& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

// Bytes an offer still needs on disk: files whose part file is already
// there at full size need nothing more.
// Bytes an offer still needs on disk, counted in whole blocks: what a part
// file of the right size already holds (small ones are sparse) is deducted.
uint64_t neededSpace(const Offer& offer, const fs::path& folder) {
  constexpr uint64_t block = 4096;
  uint64_t need = 0;
  for (auto& f : offer.files) {
    uint64_t size = (f.size + block - 1) / block * block;
    if (auto rel = savedRelative(f.relativePath)) {
      auto part = (folder / *rel).string() + RecvSession::partSuffix;
      struct stat st;
      if (::stat(part.c_str(), &st) == 0 && uint64_t(st.st_size) == f.size)
        size -= std::min(size, uint64_t(st.st_blocks) * 512);
    }
    need = size > UINT64_MAX - need ? UINT64_MAX : need + size;
  }
  return need;
}

// Why an offer is refused before anyone is asked, if it is.
std::optional<std::string> refusalOf(const Offer& offer, const fs::path& folder, const RecvHub& hub) {
  if (offer.files.size() > maxOfferFiles) return N_("文件太多：一次最多接收 2 万个文件，请拆开再传");
  std::error_code ec;
  fs::create_directories(folder, ec);
  uint64_t need = neededSpace(offer, folder);
  uint64_t free = freeSpace(folder);
  // Files in RAM are not reserved: what sessions still owe them counts as taken.
  if (RandomAccessFile::reservingCostsAWrite(folder.string())) free -= std::min(free, hub.unwrittenInRam());
  if (need > free)
    return wireText("对方磁盘空间不足：需要 {0}，只剩 {1}", ByteFormat::size(need), ByteFormat::size(free));
  return std::nullopt;
}

// Sends a data connection's acknowledgements in the order the chunks came.
// Each one first shows its progress on the main loop and is sent after
// that, so an acknowledgement never runs ahead of the row; meanwhile the
// connection goes on reading the next chunks.
class AckLine {
 public:
  AckLine(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, asio::any_io_executor ex)
      : job_(std::move(job)), io_(std::move(io)), ex_(std::move(ex)) {}

  void push(ChunkAck ack, std::string sessionId, uint64_t length, double speed) {
    job_->loop->post([events = job_->events, io = io_, ex = ex_, ack, sessionId, length, speed] {
      if (auto e = events.lock(); e && length > 0) e->received(sessionId, length, speed);
      asio::co_spawn(
          ex,
          [io, ack]() -> asio::awaitable<void> {
            auto bytes = ack.encode();
            co_await io->sendFrame(FrameKind::chunkAck, bytes);
          },
          asio::detached);
    });
  }

 private:
  std::shared_ptr<InboundJob> job_;
  std::shared_ptr<WireIO> io_;
  asio::any_io_executor ex_;
};

asio::awaitable<void> receiverWorker(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, Join join) {
  auto session = job->hub->find(join.sessionId);
  if (!session || session->token != join.token) co_return;
  // From here the connection is the session's: bounded by the session's
  // connection count and its chunk size instead of the strangers' budget.
  io->chargeTo(nullptr);
  uint64_t largest = 0;
  uint32_t chunkSize = 0;
  for (auto& f : session->offers) largest = std::max(largest, f.size);
  for (auto& p : session->plans) chunkSize = std::max(chunkSize, p.chunkSize);
  auto cap = size_t(ChunkPlan::parallelConnections(largest, 16));
  auto maxRecord = uint32_t(std::min<uint64_t>(
      SecurePipe::maxRecordBody, uint64_t(WireFrame::headerSize) + ChunkPacket::headerSize + chunkSize + SecurePipe::tagSize));
  auto ex = co_await asio::this_coro::executor;
  auto place = DataConnections::join(job->dataConnections, session.get(), cap,
                                     [ex, weak = std::weak_ptr<WireIO>(io)] {
                                       asio::post(ex, [weak] {
                                         if (auto io = weak.lock()) io->cancel();
                                       });
                                     });
  SpeedMeter meter;
  AckLine acks(job, io, ex);
  while (!session->cancelled) {
    auto frame = co_await io->receiveFrame(job->timeouts.data, FirstByte::bounded, maxRecord);
    if (frame.kind == FrameKind::ping) {
      io->recycle(std::move(frame.payload));
      co_await io->sendFrame(FrameKind::pong);
      continue;
    }
    if (frame.kind != FrameKind::chunk) co_return;
    auto chunk = ChunkPacketView::decode(frame.payload);
    if (!chunk.hashOk()) {
      acks.push(ChunkAck{chunk.fileIndex, chunk.chunkIndex, false}, session->id, 0, 0);
      io->recycle(std::move(frame.payload));
      continue;
    }
    if (!session->traced.exchange(true)) PhaseTrace::mark("recv", "first-chunk");
    session->writeChunk(chunk.fileIndex, chunk.chunkIndex, chunk.data);
    uint64_t length = chunk.data.size();
    acks.push(ChunkAck{chunk.fileIndex, chunk.chunkIndex, true}, session->id, length, meter.add(length));
    io->recycle(std::move(frame.payload));
  }
  // The sender reads only acknowledgements here: told in their place, it
  // ends the send for good instead of taking the closed connection for a
  // network fault and offering the files again.
  if (session->cancelledHere) {
    auto cancel = ControlMessage::cancel({session->id, N_("接收方取消")});
    co_await io->sendJSON(cancel);
    // Chunks still on their way are read and dropped until the sender
    // closes: closing first would reset the connection under a sender that
    // is writing, and it would never read why.
    for (;;) co_await io->receiveFrame(job->timeouts.data);
  }
}

// Ids are UUIDs; a long one only fills the pins file.
constexpr size_t maxDeviceIdLength = 128;

bool reservedId(const std::string& id) {
  return id == PeerDevice::phoneWebId || id.rfind("manual-", 0) == 0;
}

// All chunks marked, for a session that was finished before.
std::vector<std::string> fullBits(const Offer& offer) {
  std::vector<std::string> out;
  for (auto& f : offer.files) {
    auto plan = f.plan();
    ChunkBitmap bits(plan.chunkCount());
    for (int64_t i = 0; i < plan.chunkCount(); ++i) bits.insert(i);
    out.push_back(bits.base64());
  }
  return out;
}

void rememberCaller(const InboundJob& job, WireIO& io, const Hello& hello) {
  auto address = remoteIPv4(io.socket());
  if (!address || hello.deviceId.empty() || hello.deviceId == "local" || hello.deviceId == job.ownId) return;
  PeerDevice peer;
  peer.id = hello.deviceId;
  peer.name = hello.name;
  peer.host = *address;
  peer.port = hello.port ? hello.port : job.settings.port;
  peer.httpPort = hello.httpPort ? hello.httpPort : uint16_t(peer.port - 1);
  peer.os = hello.os.empty() ? N_("电脑") : hello.os;
  peer.lastSeen = Clock::now();
  peer.via = N_("对方连过来");
  job.loop->post([events = job.events, peer] {
    if (auto e = events.lock()) e->callerMet(peer);
  });
}

// One control connection on the receiving side, from the caller's hello on:
// admission, then one step per message kind. Sessions it opened and did not
// finish keep their files for a resume and leave the registry when it goes.
// Lives on the connection's strand.
class ControlReceiver {
 public:
  ControlReceiver(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, Hello hello)
      : job_(std::move(job)), io_(std::move(io)), hello_(std::move(hello)) {}
  ~ControlReceiver() {
    for (auto& s : open_) {
      s->syncAll();
      s->cancelled = true;
      job_->hub->remove(s);
    }
  }
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;

  asio::awaitable<void> run() {
    bool admitted = co_await admit();
    if (!admitted) co_return;
    for (;;) {
      // With a session open the sender says nothing until its chunks are
      // through, however long that takes; an idle connection is closed.
      double timeout = job_->timeouts.control;
      auto wait = FirstByte::unbounded;
      if (open_.empty()) {
        wait = FirstByte::bounded;
        timeout -= std::chrono::duration<double>(std::chrono::steady_clock::now() - busySince_).count();
        if (timeout <= 0) co_return;
      }
      auto frame = co_await io_->receiveFrame(timeout, wait);
      if (frame.kind == FrameKind::ping) {
        co_await io_->sendFrame(FrameKind::pong);
        continue;
      }
      if (frame.kind != FrameKind::json) continue;
      auto message = ControlMessage::decodeJSON(frame.payload);
      Next next = Next::more;
      if (auto offer = message.get<Offer>()) {
        // Still counted after an accepted offer: under auto-accept anyone's
        // offer is accepted, and the charge of a small frame costs nothing.
        next = co_await onOffer(*offer);
      } else if (auto finish = message.get<Finish>()) {
        next = co_await onFinish(*finish);
      } else if (auto cancel = message.get<Cancel>()) {
        next = co_await onCancel(*cancel);
      } else if (auto text = message.get<TextPayload>()) {
        next = co_await onText(*text);
      }
      if (next == Next::end) co_return;
    }
  }

 private:
  enum class Next { more, end };

  // The PIN and the id the caller claims; a caller that passes is answered
  // with this computer's hello.
  asio::awaitable<bool> admit() {
    const auto& snap = job_->settings;
    if (!snap.pin.empty() && hello_.pin != snap.pin) {
      co_await refuse("", N_("口令不对"));
      co_return false;
    }
    // These ids name this computer's own entries (hand-added addresses, the
    // phones): a caller claiming one would take that entry over.
    if (reservedId(hello_.deviceId) || hello_.deviceId.size() > maxDeviceIdLength) {
      co_await refuse("", N_("设备标识不对"));
      co_return false;
    }
    auto proof = DeviceProof::check(hello_, io_->session(), false);
    if (proof.outcome == DeviceProof::Outcome::invalid) {
      co_await refuse("", N_("身份校验失败"));
      co_return false;
    }
    auto address = remoteIPv4(io_->socket());
    // A caller naming this computer is nobody's device to pin.
    bool pinnable = !hello_.deviceId.empty() && hello_.deviceId != "local" && hello_.deviceId != job_->ownId;
    if (job_->known && pinnable) {
      trust_ = job_->known->judge(hello_.deviceId, proof.key, address.value_or(""), hello_.port);
    } else {
      trust_ = PeerTrust{PeerTrust::Standing::unverified, hello_.deviceId, proof.key, std::nullopt};
    }
    // Only a caller that passed the PIN, and is the device its id names,
    // takes that device's place in the list.
    if (trust_.sameDevice()) rememberCaller(*job_, *io_, hello_);
    if (trust_.key && trust_.sameDevice()) {
      job_->loop->post([events = job_->events, id = hello_.deviceId, key = DeviceKey::encodePublic(*trust_.key)] {
        if (auto e = events.lock()) e->keyProven(id, key);
      });
    }
    auto ok = ownHello(job_->ownId.empty() ? "linux" : job_->ownId, snap.deviceName, snap.port, "");
    ok.confirmsFinish = true;
    if (job_->identity) DeviceProof::sign(ok, job_->identity->deviceKey(), io_->session(), true);
    auto helloOk = ControlMessage::helloOk(ok);
    co_await io_->sendJSON(helloOk);
    co_return true;
  }

  asio::awaitable<Next> onOffer(const Offer& offer) {
    PhaseTrace::mark("recv", "offer");
    busySince_ = std::chrono::steady_clock::now();
    // Cancelled here before: the sender is told so again, for good.
    if (job_->flags->contains(offer.sessionId) || job_->delivered->isCancelled(offer.sessionId)) {
      auto cancel = ControlMessage::cancel({offer.sessionId, N_("接收方取消")});
      co_await io_->sendJSON(cancel);
      co_return Next::end;
    }
    // The same send still running on another connection (its sender lost
    // that one and tried again before this side noticed): that session is
    // left alone, and the sender finds this one closed and retries later.
    if (!job_->hub->reserve(offer.sessionId)) co_return Next::end;
    struct Unreserve {
      RecvHub& hub;
      std::string id;
      ~Unreserve() { hub.unreserve(id); }
    } unreserve{*job_->hub, offer.sessionId};
    if (auto finals = job_->delivered->find(offer.sessionId, trust_.principal())) {
      std::vector<std::string> names;
      for (auto& f : *finals) names.push_back(f.filename().string());
      if (names.size() != offer.files.size()) names.resize(offer.files.size());
      finishedBefore_.insert(offer.sessionId);
      auto reply = ControlMessage::offerReply({offer.sessionId, true, names, fullBits(offer)});
      co_await io_->sendJSON(reply);
      co_return Next::more;
    }
    const auto& folder = job_->settings.receiveFolder;
    if (auto reason = refusalOf(offer, folder, *job_->hub)) {
      co_await refuse(offer.sessionId, *reason);
      co_return Next::end;
    }
    // A sender that hangs up (or says anything) while its question waits
    // takes the question back: a dead offer must not hold the user's one
    // question, and everyone else's "busy", for two minutes.
    auto asking = std::make_shared<std::atomic<bool>>(true);
    auto ex = co_await asio::this_coro::executor;
    watchHangUp(job_, io_, ex, offer.sessionId, asking);
    auto decision = co_await askOnMain(*job_, offer, hello_.name, trust_, asking);
    if (decision == OfferDecision::busy) {
      // Not a no: the sender keeps the files and offers them again later.
      auto busy = ControlMessage::reject({offer.sessionId, defaultText(Errc::peerBusy), true});
      co_await io_->sendJSON(busy);
      co_return Next::end;
    }
    if (decision != OfferDecision::accept) {
      co_await refuse(offer.sessionId, N_("用户拒绝"));
      co_return Next::end;
    }
    PhaseTrace::mark("recv", "accepted");
    std::shared_ptr<RecvSession> session;
    std::string unprepared;
    try {
      session = prepareRecv(offer, trust_.principal(), folder, *job_->hub);
    } catch (const std::exception& e) {
      unprepared = e.what();
    }
    // Said, so that the sender stops offering what cannot be saved here.
    if (!session) {
      auto reason = wireText("对方无法保存：{0}", unprepared);
      co_await refuse(offer.sessionId, reason);
      co_return Next::end;
    }
    PhaseTrace::mark("recv", "prepared");
    open_.push_back(session);
    auto insert = [row = rowFor(offer, *session)](PipeEvents& e) {
      e.rowAdded(row);
      return true;
    };
    co_await withCenter(*job_, true, std::move(insert));
    auto reply = ControlMessage::offerReply({offer.sessionId, true, session->saveNames, session->resumeBits()});
    co_await io_->sendJSON(reply);
    PhaseTrace::mark("recv", "reply-sent");
    co_return Next::more;
  }

  asio::awaitable<Next> onFinish(const Finish& finish) {
    // Named before the wait: GCC 12 destroys temporaries of a co_await twice.
    auto confirmed = ControlMessage::finish({finish.sessionId});
    if (finishedBefore_.count(finish.sessionId)) {
      co_await io_->sendJSON(confirmed);
      co_return Next::end;
    }
    auto session = owned(finish.sessionId);
    // Never a success for a session this connection does not hold.
    if (!session) {
      co_await refuse(finish.sessionId, N_("接收方没有这次传输，会重新发送"));
      co_return Next::end;
    }
    if (session->cancelledHere) {
      auto cancel = ControlMessage::cancel({session->id, N_("接收方取消")});
      co_await io_->sendJSON(cancel);
      co_return Next::end;
    }
    PhaseTrace::mark("recv", "finish");
    auto delivered = job_->delivered;
    auto senderId = trust_.principal();
    // Once renamed the record only loses its part files' numbers: that is
    // written after the sender is told, and a start after a kill meanwhile
    // finds every file at its name and does it then.
    std::optional<std::vector<fs::path>> renamed;
    auto result = session->finalizeFiles([&](const std::vector<fs::path>& finals, bool done) {
      if (done) {
        renamed = finals;
      } else {
        delivered->record(session->id, senderId, finals, false);
      }
    });  // file work stays off the main loop
    std::erase(open_, session);
    session->cancelled = true;
    job_->hub->remove(session);
    auto finished = [id = session->id, result](PipeEvents& e) {
      e.finished(id, result);
      return true;
    };
    struct RecordRenamed {
      std::shared_ptr<DeliveredLog> log;
      std::string id, sender;
      std::optional<std::vector<fs::path>>& finals;
      ~RecordRenamed() {
        if (finals) log->record(id, sender, *finals, true);
      }
    } later{delivered, session->id, senderId, renamed};
    co_await withCenter(*job_, true, std::move(finished));
    PhaseTrace::mark("recv", "shown");
    if (result.complete) {
      co_await io_->sendJSON(confirmed);
      PhaseTrace::mark("recv", "confirm-sent");
    } else {
      auto reason = !result.error.empty()
                        ? wireText("对方{0}", result.error)
                        : wireTextN("对方没有收全（还缺 {0} 块），会自动接着传",
                                    "对方没有收全（还缺 {0} 块），会自动接着传", result.missing);
      co_await refuse(session->id, reason);
    }
    co_return Next::end;
  }

  asio::awaitable<Next> onCancel(const Cancel& cancel) {
    auto session = owned(cancel.sessionId);
    if (!session) co_return Next::more;
    session->cancelled = true;
    auto cancelled = [cancel](PipeEvents& e) {
      e.senderCancelled(cancel.sessionId, cancel.reason);
      return true;
    };
    co_await withCenter(*job_, true, std::move(cancelled));
    co_return Next::end;
  }

  // Texts do not count as work: a caller cannot hold an idle connection for
  // ever by chatting.
  asio::awaitable<Next> onText(const TextPayload& text) {
    auto show = [name = hello_.name, body = text.body, trust = trust_](PipeEvents& e) {
      e.textArrived(name, body, trust);
      return true;
    };
    co_await withCenter(*job_, true, std::move(show));
    co_return Next::more;
  }

  asio::awaitable<void> refuse(std::string sessionId, std::string reason) {
    auto refusal = ControlMessage::reject({sessionId, reason});
    co_await io_->sendJSON(refusal);
  }

  std::shared_ptr<RecvSession> owned(const std::string& id) const {
    for (auto& s : open_)
      if (s->id == id) return s;
    return nullptr;
  }

  TransferItem rowFor(const Offer& offer, const RecvSession& session) const {
    uint64_t total = 0;
    for (auto& f : offer.files) total += f.size;
    auto title = offer.files.size() == 1 ? (session.saveNames.empty() ? N_("文件") : session.saveNames[0])
                                         : wireTextN("{0} 个文件", "{0} 个文件", offer.files.size());
    bool resumed = session.already > 0;
    auto row = TransferItem::make(TransferItem::Direction::receive, hello_.name, title, TransferState::transferring,
                                  resumed ? N_("接着上次继续收") : N_("正在接收"));
    row.sessionId = offer.sessionId;
    // A claim on an id pinned to another key joins nobody's conversation.
    row.peerId = trust_.sameDevice() ? hello_.deviceId : "claim:" + trust_.principal();
    row.total = total;
    row.done = std::min(session.already, total);
    row.resumed = resumed;
    row.fileCount = int64_t(offer.files.size());
    if (!session.finalURLs.empty()) row.localPath = session.finalURLs[0].string();
    return row;
  }

  std::shared_ptr<InboundJob> job_;
  std::shared_ptr<WireIO> io_;
  Hello hello_;
  // Who the caller is, judged once at its hello.
  PeerTrust trust_;
  std::vector<std::shared_ptr<RecvSession>> open_;
  // Offers answered as finished before: their `finish` needs no work.
  std::set<std::string> finishedBefore_;
  // When the connection last brought work (pings and texts do not count).
  std::chrono::steady_clock::time_point busySince_ = std::chrono::steady_clock::now();
};

}  // namespace

asio::awaitable<void> inbound(std::shared_ptr<InboundJob> job, tcp::socket socket) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = ConnectionLimits::acquire(job->limits, socket);
  if (!slot) co_return;  // the socket closes with this coroutine
  NetFactory::applyOptions(socket, NetFactory::tcp(false));
  // Until its first message has come, a connection is anonymous: it gets a
  // deadline and a place in a bounded list.
  auto closer = std::make_shared<std::function<void()>>();
  asio::steady_timer identifyBy(ex, job->timeouts.identify);
  std::shared_ptr<WireIO> io;
  auto closeSocket = [&socket, &io] {
    asio::error_code ec;
    if (io) {
      io->cancel();
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  };
  bool identified = false;
  identifyBy.async_wait([&, alive = closer](const asio::error_code& ec) {
    if (!ec && *alive && !identified) (*alive)();
  });
  *closer = [&] { closeSocket(); };
  uint64_t ticket = job->unidentified->add([closer, ex] {
    asio::post(ex, [closer] {
      if (*closer) (*closer)();
    });
  });
  struct Leave {
    std::shared_ptr<InboundJob> job;
    uint64_t ticket;
    std::shared_ptr<std::function<void()>> closer;
    asio::steady_timer& timer;
    ~Leave() {
      job->unidentified->remove(ticket);
      *closer = nullptr;  // the socket goes with this coroutine
      timer.cancel();
    }
  } leave{job, ticket, closer, identifyBy};

  std::optional<ControlMessage> first;
  try {
    auto session = co_await SecurePipe::handshake(socket, true, job->timeouts.handshake);
    auto remote = socket.remote_endpoint().address();
    io = std::make_shared<WireIO>(std::move(socket), std::move(session));
    // Over the budget a later stranger is closed; the connection's own
    // reads then fail.
    io->chargeTo(IntakeBudget::open(job->intake, remote, [ex, weak = std::weak_ptr<WireIO>(io)] {
      asio::post(ex, [weak] {
        if (auto io = weak.lock()) io->cancel();
      });
    }));
    // Before it is identified a connection gets no room for a large frame.
    auto frame = co_await io->receiveFrame(job->timeouts.firstFrame, FirstByte::bounded, firstFrameLimit);
    if (frame.kind != FrameKind::json) co_return;
    first = ControlMessage::decodeJSON(frame.payload);
  } catch (const std::exception&) {
    co_return;  // not ready, no handshake, nothing readable: closed, nothing shown
  }
  identified = true;
  *closer = nullptr;  // a close already on its way for this ticket must not land now
  identifyBy.cancel();
  job->unidentified->remove(ticket);

  try {
    if (auto join = first->get<Join>()) {
      co_await receiverWorker(job, io, *join);
    } else if (first->type() == ControlMessage::Type::hello) {
      // Control connections are few per computer; data connections many.
      auto slot = ConnectionLimits::acquire(job->controlLimits, io->socket());
      if (!slot) throw AppError(Errc::tooMany);
      ControlReceiver control(job, io, first->as<Hello>());
      co_await control.run();
    }
  } catch (const std::exception&) {
    // The connection ends; whatever was received stays on disk.
  }
  io->cancel();
}

}  // namespace tessora::pipes
