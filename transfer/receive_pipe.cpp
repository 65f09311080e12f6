#include <sys/statvfs.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/errors.h"
#include "core/names.h"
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
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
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
uint64_t neededSpace(const Offer& offer, const fs::path& folder) {
  uint64_t need = 0;
  for (auto& f : offer.files) {
    auto rel = PathGuard::sanitizeRelativePath(f.relativePath);
    if (rel) {
      std::error_code ec;
      auto part = fs::path((folder / *rel).string() + RecvSession::partSuffix);
      if (fs::file_size(part, ec) == f.size && !ec) continue;
    }
    need = f.size > UINT64_MAX - need ? UINT64_MAX : need + f.size;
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

asio::awaitable<void> receiverWorker(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, Join join) {
  auto session = job->hub->find(join.sessionId);
  if (!session || session->token != join.token) co_return;
  SpeedMeter meter;
  while (!session->cancelled) {
    auto frame = co_await io->receiveFrame(job->timeouts.data);
    if (frame.kind == FrameKind::ping) {
      co_await io->sendFrame(FrameKind::pong);
      continue;
    }
    if (frame.kind != FrameKind::chunk) co_return;
    auto chunk = ChunkPacketView::decode(frame.payload);
    if (!chunk.hashOk()) {
      auto nack = ChunkAck{chunk.fileIndex, chunk.chunkIndex, false}.encode();
      co_await io->sendFrame(FrameKind::chunkAck, nack);
      continue;
    }
    session->writeChunk(chunk.fileIndex, chunk.chunkIndex, chunk.data);
    uint64_t length = chunk.data.size();
    double speed = meter.add(length);
    // The acknowledgement waits for the progress, so it never runs ahead of the row.
    auto bump = [id = session->id, length, speed](TransferCenter& c) {
      c.bump(id, length, speed);
      return true;
    };
    co_await withCenter(*job, true, std::move(bump));
    auto ack = ChunkAck{chunk.fileIndex, chunk.chunkIndex, true}.encode();
    co_await io->sendFrame(FrameKind::chunkAck, ack);
  }
}

asio::awaitable<void> receiverControl(std::shared_ptr<InboundJob> job, std::shared_ptr<WireIO> io, Hello hello) {
  const auto& snap = job->settings;
  if (!snap.pin.empty() && hello.pin != snap.pin) {
    auto refusal = ControlMessage::reject({"", "口令不对"});
    co_await io->sendJSON(refusal);
    co_return;
  }
  auto helloOk = ControlMessage::helloOk(ownHello(job->ownId.empty() ? "linux" : job->ownId, snap.deviceName, snap.port, ""));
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

  for (;;) {
    auto frame = co_await io->receiveFrame(job->timeouts.control);
    if (frame.kind == FrameKind::ping) {
      co_await io->sendFrame(FrameKind::pong);
      continue;
    }
    if (frame.kind != FrameKind::json) continue;
    auto message = ControlMessage::decodeJSON(frame.payload);
    if (auto offer = message.get<Offer>()) {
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
      auto session = prepareRecv(*offer, snap.receiveFolder, *job->hub);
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
      auto session = job->hub->find(finish->sessionId);
      if (session) {
        auto result = session->finalizeFiles();  // file work stays off the main loop
        std::erase(open, session);
        session->cancelled = true;
        job->hub->remove(session);
        auto finished = [id = session->id, result](TransferCenter& c) {
          c.finishReceive(id, result);
          return true;
        };
        co_await withCenter(*job, true, std::move(finished));
      }
      co_return;
    } else if (auto cancel = message.get<Cancel>()) {
      if (auto session = job->hub->find(cancel->sessionId)) session->cancelled = true;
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
    auto frame = co_await io->receiveFrame(job->timeouts.firstFrame);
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
      const auto& hello = first->as<Hello>();
      auto address = remoteIPv4(io->socket());
      if (address && !hello.deviceId.empty() && hello.deviceId != "local" && hello.deviceId != job->ownId) {
        PeerDevice peer;
        peer.id = hello.deviceId;
        peer.name = hello.name;
        peer.host = *address;
        peer.port = hello.port ? hello.port : job->settings.port;
        peer.httpPort = hello.httpPort ? hello.httpPort : uint16_t(peer.port - 1);
        peer.os = hello.os.empty() ? "电脑" : hello.os;
        peer.lastSeen = Clock::now();
        peer.via = "对方连过来";
        job->loop->post([center = job->center, peer] {
          if (auto c = center.lock(); c && c->onDiscovered) c->onDiscovered(peer);
        });
      }
      co_await receiverControl(job, io, hello);
    }
  } catch (const std::exception&) {
    // The connection ends; whatever was received stays on disk.
  }
  io->cancel();
}

}  // namespace tessora::pipes
