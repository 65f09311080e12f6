#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/names.h"
#include "net/connection.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"
#include "transfer/pipes.h"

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

size_t Unidentified::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

namespace {

// Runs fn on the main loop and resumes with its result, or with `fallback`
// when the TransferCenter is gone.
template <class R, class F>
asio::awaitable<R> withCenter(const InboundJob& job, R fallback, F fn) {
  auto hop = [center = job.center, fallback, fn = std::move(fn)]() mutable -> R {
    if (auto c = center.lock()) return fn(*c);
    return fallback;
  };
  R result = co_await onMain(*job.loop, std::move(hop));
  co_return result;
}

// Asks the decision on the main loop and waits for the answer, which may
// take as long as the user (at most the offer time-out).
asio::awaitable<bool> askOnMain(const InboundJob& job, Offer offer, std::string name, std::string id) {
  auto initiate = [&job, offer = std::move(offer), name = std::move(name), id = std::move(id)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto state = std::make_shared<decltype(handler)>(std::move(handler));
    job.loop->post([center = job.center, offer, name, id, state, ex]() mutable {
      auto resume = [state, ex](bool yes) { asio::post(ex, [state, yes]() mutable { (*state)(yes); }); };
      auto c = center.lock();
      if (!c) return resume(false);
      c->decide(offer, name, id, resume);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                                      asio::use_awaitable);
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
std::optional<std::string> refusalOf(const Offer& offer, const fs::path& folder) {
  if (offer.files.size() > TransferCenter::maxOfferFiles) return "文件太多：一次最多接收 2 万个文件，请拆开再传";
  std::error_code ec;
  fs::create_directories(folder, ec);
  uint64_t need = neededSpace(offer, folder);
  uint64_t free = freeSpace(folder);
  if (need > free)
    return "对方磁盘空间不足：需要 " + ByteFormat::size(need) + "，只剩 " + ByteFormat::size(free);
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
    job_->loop->post([center = job_->center, io = io_, ex = ex_, ack, sessionId, length, speed] {
      if (auto c = center.lock(); c && length > 0) c->bump(sessionId, length, speed);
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
  SpeedMeter meter;
  AckLine acks(job, io, co_await asio::this_coro::executor);
  while (!session->cancelled) {
    auto frame = co_await io->receiveFrame(job->timeouts.data);
    if (frame.kind == FrameKind::ping) {
      co_await io->sendFrame(FrameKind::pong);
      continue;
    }
    if (frame.kind != FrameKind::chunk) co_return;
    auto chunk = ChunkPacketView::decode(frame.payload);
    if (!chunk.hashOk()) {
      acks.push(ChunkAck{chunk.fileIndex, chunk.chunkIndex, false}, session->id, 0, 0);
      continue;
    }
    session->writeChunk(chunk.fileIndex, chunk.chunkIndex, chunk.data);
    uint64_t length = chunk.data.size();
    acks.push(ChunkAck{chunk.fileIndex, chunk.chunkIndex, true}, session->id, length, meter.add(length));
  }
  // The sender reads only acknowledgements here: told in their place, it
  // ends the send for good instead of taking the closed connection for a
  // network fault and offering the files again.
  if (session->cancelledHere) {
    auto cancel = ControlMessage::cancel({session->id, "接收方取消"});
    co_await io->sendJSON(cancel);
    // Chunks still on their way are read and dropped until the sender
    // closes: closing first would reset the connection under a sender that
    // is writing, and it would never read why.
    for (;;) co_await io->receiveFrame(job->timeouts.data);
  }
}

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
  peer.os = hello.os.empty() ? "电脑" : hello.os;
  peer.lastSeen = Clock::now();
  peer.via = "对方连过来";
  job.loop->post([center = job.center, peer] {
    if (auto c = center.lock(); c && c->onDiscovered) c->onDiscovered(peer);
  });
}

asio::awaitable<void> receiverControl(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, Hello hello,
                                      uint64_t connection) {
  const auto& snap = job->settings;
  if (!snap.pin.empty() && hello.pin != snap.pin) {
    auto refusal = ControlMessage::reject({"", "口令不对"});
    co_await io->sendJSON(refusal);
    co_return;
  }
  // These ids name this computer's own entries (hand-added addresses, the
  // phones): a caller claiming one would take that entry over.
  if (reservedId(hello.deviceId)) {
    auto refusal = ControlMessage::reject({"", "设备标识不对"});
    co_await io->sendJSON(refusal);
    co_return;
  }
  // Only a caller that passed the PIN becomes a known device.
  rememberCaller(*job, *io, hello);
  auto ok = ownHello(job->ownId.empty() ? "linux" : job->ownId, snap.deviceName, snap.port, "");
  ok.confirmsFinish = true;
  auto helloOk = ControlMessage::helloOk(ok);
  co_await io->sendJSON(helloOk);

  // Sessions of this connection that have not finished: when the connection
  // ends they keep their files for a resume and leave the registry.
  std::vector<std::shared_ptr<RecvSession>> open;
  struct Abandon {
    std::shared_ptr<InboundJob> job;
    std::vector<std::shared_ptr<RecvSession>>& open;
    ~Abandon() {
      for (auto& s : open) {
        s->syncAll();
        s->cancelled = true;
        job->hub->remove(s);
      }
    }
  } abandon{job, open};
  // Offers answered as finished before: their `finish` needs no work.
  std::set<std::string> finishedBefore;
  auto owned = [&](const std::string& id) -> std::shared_ptr<RecvSession> {
    for (auto& s : open)
      if (s->id == id) return s;
    return nullptr;
  };

  // When the connection last brought work: pings and texts do not count, so
  // a caller cannot hold an idle connection for ever by chatting.
  auto busySince = std::chrono::steady_clock::now();
  for (;;) {
    // With a session open the sender says nothing until its chunks are
    // through, however long that takes; an idle connection is closed.
    double timeout = job->timeouts.control;
    auto wait = FirstByte::unbounded;
    if (open.empty()) {
      wait = FirstByte::bounded;
      timeout -= std::chrono::duration<double>(std::chrono::steady_clock::now() - busySince).count();
      if (timeout <= 0) co_return;
    }
    auto frame = co_await io->receiveFrame(timeout, wait);
    if (frame.kind == FrameKind::ping) {
      co_await io->sendFrame(FrameKind::pong);
      continue;
    }
    if (frame.kind != FrameKind::json) continue;
    auto message = ControlMessage::decodeJSON(frame.payload);
    if (auto offer = message.get<Offer>()) {
      busySince = std::chrono::steady_clock::now();
      // Cancelled here before: the sender is told so again, for good.
      if (job->flags->contains(offer->sessionId) || job->delivered->isCancelled(offer->sessionId)) {
        auto cancel = ControlMessage::cancel({offer->sessionId, "接收方取消"});
        co_await io->sendJSON(cancel);
        co_return;
      }
      // The same send still running on another connection (its sender lost
      // that one and tried again before this side noticed): that session is
      // left alone, and the sender finds this one closed and retries later.
      if (!job->hub->reserve(offer->sessionId)) co_return;
      struct Unreserve {
        RecvHub& hub;
        std::string id;
        ~Unreserve() { hub.unreserve(id); }
      } unreserve{*job->hub, offer->sessionId};
      if (auto finals = job->delivered->find(offer->sessionId, hello.deviceId)) {
        std::vector<std::string> names;
        for (auto& f : *finals) names.push_back(f.filename().string());
        if (names.size() != offer->files.size()) names.resize(offer->files.size());
        finishedBefore.insert(offer->sessionId);
        auto reply = ControlMessage::offerReply({offer->sessionId, true, names, fullBits(*offer)});
        co_await io->sendJSON(reply);
        continue;
      }
      if (auto reason = refusalOf(*offer, snap.receiveFolder)) {
        auto refusal = ControlMessage::reject({offer->sessionId, *reason});
        co_await io->sendJSON(refusal);
        co_return;
      }
      bool accepted = co_await askOnMain(*job, *offer, hello.name, hello.deviceId);
      if (!accepted) {
        auto refusal = ControlMessage::reject({offer->sessionId, "用户拒绝"});
        co_await io->sendJSON(refusal);
        co_return;
      }
      std::shared_ptr<RecvSession> session;
      std::string unprepared;
      try {
        session = prepareRecv(*offer, hello.deviceId, snap.receiveFolder, *job->hub);
      } catch (const std::exception& e) {
        unprepared = e.what();
      }
      // Said, so that the sender stops offering what cannot be saved here.
      if (!session) {
        auto refusal = ControlMessage::reject({offer->sessionId, "对方无法保存：" + unprepared});
        co_await io->sendJSON(refusal);
        co_return;
      }
      session->owner = connection;
      open.push_back(session);
      TransferItem row;
      row.id = makeUUID();
      row.sessionId = offer->sessionId;
      row.direction = TransferItem::Direction::receive;
      row.peerName = hello.name;
      row.title = offer->files.size() == 1 ? (session->saveNames.empty() ? "文件" : session->saveNames[0])
                                           : std::to_string(offer->files.size()) + " 个文件";
      uint64_t total = 0;
      for (auto& f : offer->files) total += f.size;
      row.total = total;
      row.done = std::min(session->already, total);
      row.state = TransferState::transferring;
      row.detail = session->already > 0 ? "接着上次继续收" : "正在接收";
      row.fileCount = int64_t(offer->files.size());
      if (!session->finalURLs.empty()) row.localPath = session->finalURLs[0].string();
      auto insert = [row](TransferCenter& c) {
        c.insertRow(row);
        return true;
      };
      co_await withCenter(*job, true, std::move(insert));
      auto reply = ControlMessage::offerReply({offer->sessionId, true, session->saveNames, session->resumeBits()});
      co_await io->sendJSON(reply);
    } else if (auto finish = message.get<Finish>()) {
      // Named before the wait: GCC 12 destroys temporaries of a co_await twice.
      auto confirmed = ControlMessage::finish({finish->sessionId});
      if (finishedBefore.count(finish->sessionId)) {
        co_await io->sendJSON(confirmed);
        co_return;
      }
      auto session = owned(finish->sessionId);
      // Never a success for a session this connection does not hold.
      if (!session) {
        auto refusal = ControlMessage::reject({finish->sessionId, "接收方没有这次传输，会重新发送"});
        co_await io->sendJSON(refusal);
        co_return;
      }
      if (session->cancelledHere) {
        auto cancel = ControlMessage::cancel({session->id, "接收方取消"});
        co_await io->sendJSON(cancel);
        co_return;
      }
      auto delivered = job->delivered;
      auto senderId = hello.deviceId;
      auto result = session->finalizeFiles([&](const std::vector<fs::path>& finals, bool renamed) {
        delivered->record(session->id, senderId, finals, renamed);
      });  // file work stays off the main loop
      std::erase(open, session);
      session->cancelled = true;
      job->hub->remove(session);
      auto finished = [id = session->id, result](TransferCenter& c) {
        c.finishReceive(id, result);
        return true;
      };
      co_await withCenter(*job, true, std::move(finished));
      if (result.complete) {
        co_await io->sendJSON(confirmed);
      } else {
        auto refusal = ControlMessage::reject(
            {session->id, !result.error.empty()
                              ? "对方" + result.error
                              : "对方没有收全（还缺 " + std::to_string(result.missing) + " 块），会自动接着传"});
        co_await io->sendJSON(refusal);
      }
      co_return;
    } else if (auto cancel = message.get<Cancel>()) {
      auto session = owned(cancel->sessionId);
      if (!session) continue;
      session->cancelled = true;
      auto cancelled = [cancel = *cancel](TransferCenter& c) {
        c.mark(cancel.sessionId, TransferState::cancelled, cancel.reason);
        return true;
      };
      co_await withCenter(*job, true, std::move(cancelled));
      co_return;
    } else if (auto text = message.get<TextPayload>()) {
      auto show = [name = hello.name, body = text->body](TransferCenter& c) {
        c.showText(name, body);
        return true;
      };
      co_await withCenter(*job, true, std::move(show));
    }
  }
}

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
    io = std::make_shared<WireIO>(std::move(socket), std::move(session));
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
      auto control = ConnectionLimits::acquire(job->controlLimits, io->socket());
      if (!control) throw AppError("连接太多");
      static std::atomic<uint64_t> connections{0};
      co_await receiverControl(job, io, first->as<Hello>(), ++connections);
    }
  } catch (const std::exception&) {
    // The connection ends; whatever was received stays on disk.
  }
  io->cancel();
}

}  // namespace tessora::pipes
