#include "transfer/sending.h"

#include "core/phase_trace.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "core/errors.h"
#include "core/names.h"
#include "transfer/pipes.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

// Sends to these peers wait in the offline queue when they cannot reach it.
bool recoverable(const PeerDevice& p) { return p.id != PeerDevice::phoneWebId && !p.id.empty(); }

std::string textTitle(const std::string& text) {
  // 36 characters, not bytes: walk UTF-8 lead bytes.
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((uint8_t(text[i]) & 0xC0) != 0x80) {
      if (chars == 36) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  return cut == std::string::npos ? text : text.substr(0, cut) + "…";
}

// The row of a send the queue holds: its ids, title, size and first file.
TransferItem rowOf(const QueuedSend& q, TransferState state, std::string detail) {
  auto row = TransferItem::make(TransferItem::Direction::send, q.peerName, q.title, state, std::move(detail));
  row.id = q.itemId;
  row.peerId = q.peerId;
  row.sessionId = q.sessionId;
  row.total = q.total;
  row.fileCount = q.fileCount;
  if (!q.paths.empty()) row.localPath = q.paths[0];
  return row;
}

// The row of a send parked until its peer can be reached.
TransferItem parkedRow(const QueuedSend& q) {
  auto row = rowOf(q, TransferState::waitingPeer, Sending::parkedDetail);
  row.reason = TransferItem::Reason::parked;
  return row;
}

// What a scan offers, in its order.
void offerOf(const std::vector<ScannedFile>& scanned, std::vector<FileOffer>& files, std::vector<fs::path>& paths) {
  for (size_t i = 0; i < scanned.size(); ++i) {
    files.push_back({int64_t(i), scanned[i].relative, scanned[i].size, scanned[i].modified});
    paths.push_back(scanned[i].url);
  }
}

// The queue entry of a send of `scanned` to `to`.
QueuedSend entryOf(const PeerDevice& to, const std::vector<ScannedFile>& scanned, const std::string& itemId,
                   const std::string& sessionId, Clock::time_point lastAttempt) {
  std::vector<std::string> names;
  uint64_t total = 0;
  for (auto& f : scanned) {
    names.push_back(f.relative);
    total += f.size;
  }
  QueuedSend q{itemId, sessionId, to.id, to.name, to.host, to.port, {}, names, "", sendTitle(names), total,
               int64_t(scanned.size()), lastAttempt};
  for (auto& f : scanned) q.paths.push_back(f.url.string());
  return q;
}

}  // namespace

Sending::Sending(Links links) : l_(std::move(links)) {}

Sending::~Sending() { *alive_ = false; }

bool Sending::shouldQueue(const PeerDevice& peer) {
  // A typed address that has not answered yet is tried: trying is how it is met.
  return peer.id != PeerDevice::phoneWebId && !peer.id.empty() && !peer.online && !PeerDevice::isManualId(peer.id);
}

std::optional<PeerDevice> Sending::livePeer(const std::string& id) const {
  if (!l_.livePeer) return std::nullopt;
  return l_.livePeer(id);
}

PeerDevice Sending::refreshed(const PeerDevice& peer) const {
  PeerDevice p = peer;
  if (auto live = livePeer(peer.id)) {
    bool fav = p.favorite;
    p = *live;
    p.favorite = p.favorite || fav;
  }
  p.online = p.isOnline(Clock::now());
  return p;
}

void Sending::detached(asio::awaitable<void> work, std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(l_.net.strand(), std::move(work),
                 [alive = std::weak_ptr<bool>(alive_), owner = owner_, held = held_, loop = &l_.loop,
                  done = std::move(done)](std::exception_ptr e) {
                   loop->post([alive, owner, held, e, done] {
                     auto keep = owner.lock();
                     auto live = alive.lock();
                     if ((keep || !held) && live && *live) done(e);
                   });
                 });
}

void Sending::offLoop(std::function<std::function<void()>()> work) {
  asio::post(l_.net.io(), [alive = std::weak_ptr<bool>(alive_), owner = owner_, held = held_, loop = &l_.loop,
                           work = std::move(work)] {
    auto then = work();
    loop->post([alive, owner, held, then = std::move(then)] {
      auto keep = owner.lock();
      auto live = alive.lock();
      if ((keep || !held) && live && *live) then();
    });
  });
}

void Sending::restore() {
  assertOnMain(l_.loop);
  if (!l_.config.persistQueue) return;
  l_.queue.restore();
  for (auto& q : l_.queue.entries()) {
    if (l_.rows.item(q.itemId)) continue;
    l_.rows.insert(parkedRow(q));
  }
}

// ---- files ----

std::string Sending::send(const PeerDevice& to, const std::vector<fs::path>& urls) {
  assertOnMain(l_.loop);
  std::string itemId = makeUUID();
  Snapshot snap(l_.settings);
  // Scanning touches the disk: off the main loop.
  offLoop([this, to, urls, snap, itemId]() -> std::function<void()> {
    std::vector<ScannedFile> scanned;
    std::string error;
    try {
      scanned = FileScanner::collect(urls);
      PhaseTrace::mark("send", "scanned");
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, to, scanned = std::move(scanned), error, snap, itemId]() mutable {
      if (!error.empty()) return l_.rows.fail(to.id, to.name, error, itemId);
      beginFileSend(to, std::move(scanned), snap, std::nullopt, itemId);
    };
  });
  return itemId;
}

void Sending::beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& snap,
                            std::optional<std::vector<std::string>> relatives, std::string itemId) {
  peer = refreshed(peer);
  std::string sessionId = makeUUID();
  if (itemId.empty()) itemId = makeUUID();
  if (shouldQueue(peer)) return parkFiles(entryOf(peer, scanned, itemId, sessionId, {}));

  // Until it is delivered the send is also in the queue file, so a crash or
  // a kill of this process does not lose it. The file holds it before the
  // row shows it: whoever sees the send begin may kill us at once.
  auto entry = entryOf(peer, scanned, itemId, sessionId, Clock::now());
  std::vector<FileOffer> files;
  std::vector<fs::path> paths;
  offerOf(scanned, files, paths);
  if (recoverable(peer)) {
    l_.queue.holdRun(itemId);
    l_.queue.put(entry);
    PhaseTrace::mark("send", "queued");
  }
  l_.rows.insert(rowOf(entry, TransferState::waiting, wireText("正在连接 {0}", peer.host)));
  startSend(peer, std::move(files), std::move(paths), sessionId, itemId, snap,
            [this, peer, entry](std::exception_ptr e, const std::string& detail) {
              settleSend(entry, peer, e, detail, true);
            });
}

void Sending::startSend(const PeerDevice& peer, std::vector<FileOffer> files, std::vector<fs::path> paths,
                        const std::string& sessionId, const std::string& itemId, const Snapshot& snap, SendDone done) {
  auto job = std::make_shared<pipes::SendJob>();
  job->events = l_.events;
  job->loop = &l_.loop;
  job->net = &l_.net;
  job->host = peer.host;
  job->port = peer.port;
  job->peerName = peer.name;
  job->files = std::move(files);
  job->paths = std::move(paths);
  job->sessionId = sessionId;
  job->itemId = itemId;
  auto me = l_.identity->sender();
  job->deviceId = me.deviceId;
  job->deviceName = me.deviceName;
  job->introduction = {l_.identity, l_.known, peer.id};
  job->settings = snap;
  job->flags = l_.flags;
  job->timeouts = l_.config.timeouts;
  job->fault = l_.config.chunkFault;
  running_.insert(itemId);
  detached(pipes::send(job), [this, job, done = std::move(done)](std::exception_ptr e) {
    running_.erase(job->itemId);
    done(e, job->result);
    // Held until the queue file says how it ended.
    l_.queue.releaseRun(job->itemId);
  });
}

void Sending::settleSend(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr e,
                         const std::string& detail, bool writeHistory) {
  // The queue is settled first: whoever watches the row for its end finds
  // the queue file already saying so.
  if (!e) {
    l_.queue.drop(entry.itemId);
    if (detail.empty()) return;  // cancelled here before the end; the row says so
    // Delivered, even if the user cancelled while the receiver was saving.
    l_.rows.overrule(entry.itemId, [&](TransferItem& row) {
      row.state = TransferState::completed;
      row.detail = detail;
      row.speed = 0;
      row.done = row.total;
    });
    auto* row = l_.rows.item(entry.itemId);
    if (writeHistory && row && row->state == TransferState::completed) l_.history.files(*row, "send");
    return;
  }
  if (l_.flags->contains(entry.sessionId)) return l_.queue.drop(entry.itemId);
  try {
    std::rethrow_exception(e);
  } catch (const PeerCancelled& cancelled) {
    l_.queue.drop(entry.itemId);
    return l_.rows.mutate(entry.itemId, [&](TransferItem& row) {
      row.state = TransferState::cancelled;
      row.detail = cancelled.message();
      row.reason = TransferItem::Reason::cancelledByPeer;
      row.speed = 0;
    });
  } catch (...) {
  }
  if (SendReachability::isUnreachable(e) && recoverable(peer)) return parkAgain(entry, peer, e);
  l_.queue.drop(entry.itemId);
  l_.rows.fail(entry.peerId, entry.peerName, errorText(e), entry.itemId, refusalOf(e));
}

TransferItem::Reason Sending::refusalOf(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const AppError& error) {
    if (error.errc() == Errc::peerRejected) return TransferItem::Reason::refusedByPeer;
  } catch (...) {
  }
  return TransferItem::Reason::none;
}

std::pair<std::string, TransferItem::Reason> Sending::parkedText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const AppError& error) {
    switch (error.errc()) {
      // The receiver's user is busy, or whoever answered is not the device:
      // the row says so rather than blaming the network.
      case Errc::peerBusy: return {wireText("{0}，会自动再发", error.message()), TransferItem::Reason::none};
      case Errc::identityFailed:
      case Errc::identityChanged:
        return {wireText("{0}。没有发出，等原来的设备出现会自动再发", error.message()), TransferItem::Reason::none};
      default: break;
    }
  } catch (...) {
  }
  return {parkedDetail, TransferItem::Reason::parked};
}

void Sending::parkAgain(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr why) {
  auto [detail, reason] = parkedText(why);
  QueuedSend again = entry;
  again.lastAttempt = Clock::now();
  again.host = peer.host;
  again.port = peer.port;
  l_.queue.put(again);
  l_.rows.mutate(entry.itemId, [&detail, reason](TransferItem& row) {
    row.state = TransferState::waitingPeer;
    row.detail = detail;
    row.reason = reason;
    row.speed = 0;
  });
}

void Sending::parkFiles(const QueuedSend& q) {
  // Kept before it is shown as kept.
  l_.queue.put(q);
  if (l_.rows.item(q.itemId)) {
    l_.rows.mutate(q.itemId, [](TransferItem& row) {
      row.state = TransferState::waitingPeer;
      row.detail = parkedDetail;
      row.reason = TransferItem::Reason::parked;
      row.speed = 0;
    });
  } else {
    l_.rows.insert(parkedRow(q));
  }
}

void Sending::runQueued(QueuedSend job, const PeerDevice& peer, std::function<void()> done) {
  if (!job.text.empty()) {
    // A text retry reports through its row. It stays in the queue file until
    // it is out (a kill meanwhile must not lose it), and the loop goes on
    // once it has ended.
    job.lastAttempt = Clock::now();
    deliverText(peer, job.text, job, [done](TextOutcome, const std::string&, const std::string&) { done(); });
    return;
  }
  std::vector<fs::path> urls(job.paths.begin(), job.paths.end());
  bool missing = urls.empty();
  for (auto& u : urls) {
    std::error_code ec;
    if (!fs::exists(u, ec)) missing = true;
  }
  if (missing) {
    l_.queue.drop(job.itemId);
    l_.rows.fail(job.peerId, job.peerName, N_("文件已经不在了"), job.itemId);
    return done();
  }
  l_.rows.mutate(job.itemId, [host = peer.host](TransferItem& row) {
    row.state = TransferState::waiting;
    row.detail = wireText("正在连接 {0}", host);
  });
  Snapshot snap(l_.settings);
  offLoop([this, job, peer, snap, urls, done]() -> std::function<void()> {
    std::vector<ScannedFile> scanned;
    std::exception_ptr error;
    try {
      scanned = FileScanner::collect(urls);
      // Each path is a file; the first offer's relative paths put a folder's
      // files back where the first attempt's part files are.
      if (job.relativePaths.size() == scanned.size())
        for (size_t i = 0; i < scanned.size(); ++i) scanned[i].relative = job.relativePaths[i];
    } catch (...) {
      error = std::current_exception();
    }
    return [this, job, peer, snap, scanned = std::move(scanned), error, done] {
      auto finished = [this, job, peer, done](std::exception_ptr e, const std::string& detail) {
        // A send completed from the queue writes no history entry.
        settleSend(job, peer, e, detail, false);
        done();
      };
      if (error) return finished(error, "");
      std::vector<FileOffer> files;
      std::vector<fs::path> paths;
      offerOf(scanned, files, paths);
      startSend(peer, std::move(files), std::move(paths), job.sessionId, job.itemId, snap, finished);
    };
  });
}

// ---- texts ----

void Sending::sendText(const PeerDevice& to, const std::string& text, TextDone done) {
  assertOnMain(l_.loop);
  auto peer = refreshed(to);
  if (shouldQueue(peer)) {
    auto itemId = parkText(peer, text);
    if (done) done(TextOutcome::parked, parkedDetail, itemId);
    return;
  }
  deliverText(peer, text, std::nullopt, std::move(done));
}

std::string Sending::parkText(const PeerDevice& to, const std::string& text) {
  QueuedSend entry{makeUUID(), makeUUID(), to.id, to.name, to.host, to.port, {}, {}, text, textTitle(text), 0, 0, {}};
  // Kept before it is shown as kept.
  l_.queue.put(entry);
  l_.rows.insert(parkedRow(entry));
  return entry.itemId;
}

void Sending::deliverText(const PeerDevice& to, const std::string& text, std::optional<QueuedSend> job,
                          TextDone done) {
  auto me = l_.identity->sender();
  pipes::TextJob t{to.host,           to.port,           text, me.deviceId, me.deviceName, l_.settings.port(),
                   l_.settings.pin(), l_.config.timeouts, {l_.identity, l_.known, to.id}};
  detached(pipes::sendText(std::move(t)), [this, to, text, job, done](std::exception_ptr e) {
    if (!e) {
      // The queue is settled first: whoever watches the row for its end finds
      // the queue file already saying so.
      if (job) l_.queue.drop(job->itemId);
      l_.history.text(to.name, text, "send");
      if (done) done(TextOutcome::delivered, "", "");
      if (job) l_.rows.mutate(job->itemId, [](TransferItem& row) {
          row.state = TransferState::completed;
          row.detail = N_("已发出");
          row.speed = 0;
        });
      return;
    }
    if (job && l_.flags->contains(job->sessionId)) {
      // Cancelled meanwhile: the cancel took it out of the queue.
      if (done) done(TextOutcome::failed, errorText(e), job->itemId);
      return;
    }
    if (SendReachability::isUnreachable(e) && recoverable(to)) {
      if (!job) {
        auto itemId = parkText(to, text);
        if (done) done(TextOutcome::parked, errorText(e), itemId);
        return;
      }
      parkAgain(*job, to, e);
      if (done) done(TextOutcome::parked, errorText(e), job->itemId);
      return;
    }
    if (job) l_.queue.drop(job->itemId);
    if (done) done(TextOutcome::failed, errorText(e), "");
    l_.rows.fail(to.id, to.name, N_("文字没发出去"), job ? std::optional<std::string>(job->itemId) : std::nullopt);
  });
}

}  // namespace tessora
