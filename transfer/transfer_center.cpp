#include "transfer/transfer_center.h"

#include "core/phase_trace.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/errors.h"
#include "core/names.h"
#include "persist/paths.h"
#include "transfer/pipes.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path appFile(const char* name) {
  std::error_code ec;
  fs::create_directories(paths::appSupportFolder(), ec);
  return paths::appSupportFolder() / name;
}

// A long text shortened at a character boundary, for the history.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// Runs a coroutine on its own strand and reports its end on the main loop,
// unless the centre is gone by then.
template <class Done>
void runDetached(TransferCenter& c, asio::awaitable<void> work, Done done) {
  auto weak = c.weak_from_this();
  MainLoop* loop = &c.loop();
  asio::co_spawn(c.net().strand(), std::move(work), [weak, loop, done = std::move(done)](std::exception_ptr e) mutable {
    loop->post([weak, e, done = std::move(done)]() mutable {
      if (weak.lock()) done(e);
    });
  });
}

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

fs::path deliveredFileOf(const TransferConfig& config) {
  if (!config.persistQueue) return {};
  return config.deliveredFile.empty() ? appFile("received-sessions.json") : config.deliveredFile;
}

fs::path reservationsOf(const TransferConfig& config) {
  if (!config.persistQueue) return {};
  return config.reservationsFolder.empty() ? paths::appSupportFolder() / "reservations" : config.reservationsFolder;
}

// The row of a send parked until its peer can be reached.
TransferItem parkedRow(const QueuedSend& q) {
  auto row = rowOf(q, TransferState::waitingPeer, TransferCenter::parkedDetail);
  row.reason = TransferItem::Reason::parked;
  return row;
}

}  // namespace

class TransferCenter::Events : public PipeEvents {
 public:
  explicit Events(TransferCenter& center) : c_(center) {}
  void rowChanged(const std::string& itemId, const std::function<void(TransferItem&)>& change) override {
    c_.mutate(itemId, change);
  }
  void rowAdded(TransferItem row) override { c_.insertRow(std::move(row)); }
  void received(const std::string& sessionId, uint64_t added, double speed) override {
    c_.rows_.bump(sessionId, added, speed);
  }
  void senderCancelled(const std::string& sessionId, const std::string& reason) override {
    c_.mark(sessionId, TransferState::cancelled, reason);
  }
  void decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
              std::function<void(OfferDecision)> answer) override {
    c_.decide(offer, peerName, caller, std::move(answer));
  }
  void withdrawn(const std::string& offerId) override { c_.rejectIncoming(offerId); }
  void finished(const std::string& sessionId, const RecvSession::Finalized& result) override {
    c_.finishReceive(sessionId, result);
  }
  void textArrived(const std::string& name, const std::string& body, const PeerTrust& from) override {
    c_.showText(name, body, from);
  }
  void callerMet(const PeerDevice& peer) override {
    if (c_.hooks_.discovered) c_.hooks_.discovered(peer);
  }
  void keyProven(const std::string& deviceId, const std::string& key) override {
    c_.settings_.bindFavoriteKey(deviceId, key);
  }

 private:
  TransferCenter& c_;
};

std::shared_ptr<TransferCenter> TransferCenter::create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                       TransferConfig config, TransferLinks links,
                                                       TransferHooks hooks) {
  return std::shared_ptr<TransferCenter>(
      new TransferCenter(loop, net, settings, std::move(config), std::move(links), std::move(hooks)));
}

TransferCenter::TransferCenter(MainLoop& loop, NetContext& net, SettingsStore& settings, TransferConfig config,
                               TransferLinks links, TransferHooks hooks)
    : loop_(loop),
      net_(net),
      settings_(settings),
      config_(std::move(config)),
      notifier_(links.notifier),
      history_(links.history),
      identity_(links.identity ? std::move(links.identity) : std::make_shared<LocalIdentity>(settings)),
      known_(std::move(links.known)),
      hooks_(std::move(hooks)),
      flags_(std::make_shared<CancelFlags>()),
      events_(std::make_shared<Events>(*this)),
      rows_(loop, willChange, itemChanged),
      prompt_(loop, config_.offerTimeout, {willChange, offerArrived, textArrived}),
      queue_(loop,
             {config_.queueFile.empty() ? appFile("send-queue.json") : config_.queueFile, config_.persistQueue,
              config_.retryThrottle},
             {hooks_.livePeer, [this](const QueuedSend& q) { return running_.count(q.itemId) > 0; },
              [this](const QueuedSend& q) { return flags_->contains(q.sessionId); },
              [this](QueuedSend job, PeerDevice peer, std::function<void()> done) {
                runQueued(std::move(job), peer, std::move(done));
              }}),
      receiving_(loop, net, config_, deliveredFileOf(config_), reservationsOf(config_)) {}

TransferCenter::~TransferCenter() = default;

void TransferCenter::insertRow(TransferItem row) { rows_.insert(std::move(row)); }

void TransferCenter::mark(const std::string& sessionId, TransferState state, const std::string& detail) {
  rows_.mark(sessionId, state, detail);
}

void TransferCenter::fail(const std::string& peerName, const std::string& message,
                          const std::optional<std::string>& itemId) {
  rows_.fail({}, peerName, message, itemId);
}

void TransferCenter::fail(const PeerDevice& peer, const std::string& message, const std::optional<std::string>& itemId) {
  rows_.fail(peer.id, peer.name, message, itemId);
}

void TransferCenter::rekeyPeer(const std::string& from, const std::string& to, const std::string& name) {
  assertOnMain(loop_);
  rows_.rekey(from, to, name);
  queue_.rekey(from, to);
}

void TransferCenter::mutate(const std::string& itemId, const std::function<void(TransferItem&)>& change) {
  rows_.mutate(itemId, change);
}

void TransferCenter::cancel(const std::string& itemId) {
  assertOnMain(loop_);
  auto* row = rows_.item(itemId);
  if (!row) return;
  std::string sessionId = row->sessionId;
  auto direction = row->direction;
  dropQueued(itemId);
  flags_->insert(sessionId);
  if (hooks_.cancelSession) hooks_.cancelSession(sessionId);
  receiving_.cancelHere(sessionId, direction == TransferItem::Direction::receive);
  rows_.overrule(itemId, [](TransferItem& r) {
    r.state = TransferState::cancelled;
    r.detail = "已取消";
    r.speed = 0;
  });
}

void TransferCenter::noteSendDone(const std::string& itemId) {
  auto* row = rows_.item(itemId);
  if (!row || row->state != TransferState::completed || !history_) return;
  history_->add({makeUUID(), row->title, row->peerName, row->localPath.value_or(""), "", nowSeconds(), "send"});
}

void TransferCenter::noteTextSent(const std::string& peerName, const std::string& text) {
  if (!history_) return;
  auto kept = shortened(text, historyTextLimit);
  history_->add({makeUUID(), kept, peerName, "", kept, nowSeconds(), "send"});
}

void TransferCenter::notify(const std::string& title, const std::string& body) {
  if (notifier_) notifier_->notify(title, body);
}

std::optional<fs::path> TransferCenter::safeOpenPath(const fs::path& path) const {
  auto p = path.lexically_normal();
  if (p.empty()) return std::nullopt;
  auto folder = settings_.receiveFolder().lexically_normal();
  auto ps = p.string(), fsv = folder.string();
  while (fsv.size() > 1 && fsv.back() == '/') fsv.pop_back();
  if (ps == fsv || ps.rfind(fsv + "/", 0) == 0) return p;
  for (auto& row : rows_.items())
    if (row.localPath && fs::path(*row.localPath).lexically_normal() == p) return p;
  return std::nullopt;
}

bool TransferCenter::shouldQueue(const PeerDevice& peer) {
  // A typed address that has not answered yet is tried: trying is how it is met.
  return peer.id != PeerDevice::phoneWebId && !peer.id.empty() && !peer.online && !PeerDevice::isManualId(peer.id);
}

std::optional<PeerDevice> TransferCenter::livePeer(const std::string& id) const {
  if (!hooks_.livePeer) return std::nullopt;
  return hooks_.livePeer(id);
}

PeerDevice TransferCenter::refreshed(const PeerDevice& peer) const {
  PeerDevice p = peer;
  if (auto live = livePeer(peer.id)) {
    bool fav = p.favorite;
    p = *live;
    p.favorite = p.favorite || fav;
  }
  p.online = p.isOnline(Clock::now());
  return p;
}

// ---- sending ----

std::string TransferCenter::send(const PeerDevice& to, const std::vector<fs::path>& urls) {
  assertOnMain(loop_);
  std::string itemId = makeUUID();
  Snapshot snap(settings_);
  auto weak = weak_from_this();
  // Scanning touches the disk: off the main loop.
  asio::post(net_.io(), [weak, loop = &loop_, to, urls, snap, itemId] {
    std::vector<ScannedFile> scanned;
    std::string error;
    try {
      scanned = FileScanner::collect(urls);
      PhaseTrace::mark("send", "scanned");
    } catch (const std::exception& e) {
      error = e.what();
    }
    loop->post([weak, to, scanned = std::move(scanned), error, snap, itemId]() mutable {
      auto c = weak.lock();
      if (!c) return;
      if (!error.empty()) return c->fail(to, error, itemId);
      c->beginFileSend(to, std::move(scanned), snap, std::nullopt, itemId);
    });
  });
  return itemId;
}

void TransferCenter::beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& snap,
                                   std::optional<std::vector<std::string>> relatives, std::string itemId) {
  peer = refreshed(peer);
  std::vector<FileOffer> files;
  std::vector<fs::path> paths;
  std::vector<std::string> names;
  uint64_t total = 0;
  for (size_t i = 0; i < scanned.size(); ++i) {
    files.push_back({int64_t(i), scanned[i].relative, scanned[i].size, scanned[i].modified});
    paths.push_back(scanned[i].url);
    names.push_back(scanned[i].relative);
    total += scanned[i].size;
  }
  std::string sessionId = makeUUID();
  if (itemId.empty()) itemId = makeUUID();
  if (shouldQueue(peer)) return parkFiles(peer, scanned, itemId, sessionId);

  // Until it is delivered the send is also in the queue file, so a crash or
  // a kill of this process does not lose it. The file holds it before the
  // row shows it: whoever sees the send begin may kill us at once.
  QueuedSend entry{itemId, sessionId, peer.id, peer.name, peer.host, peer.port, {}, names, "", sendTitle(names),
                   total, int64_t(files.size()), Clock::now()};
  for (auto& p : paths) entry.paths.push_back(p.string());
  if (recoverable(peer)) {
    queue_.holdRun(itemId);
    enqueue(entry);
    PhaseTrace::mark("send", "queued");
  }
  insertRow(rowOf(entry, TransferState::waiting, "正在连接 " + peer.host));
  auto weak = weak_from_this();
  startSend(peer, std::move(files), std::move(paths), sessionId, itemId, snap,
            [weak, peer, entry](std::exception_ptr e, const std::string& detail) {
              if (auto c = weak.lock()) c->settleSend(entry, peer, e, detail, true);
            });
}

void TransferCenter::settleSend(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr e,
                                const std::string& detail, bool writeHistory) {
  auto setRow = [&](TransferState state, const std::string& text) {
    mutate(entry.itemId, [&](TransferItem& row) {
      row.state = state;
      row.detail = text;
      row.speed = 0;
      if (state == TransferState::completed) row.done = row.total;
    });
  };
  // The queue is settled first: whoever watches the row for its end finds
  // the queue file already saying so.
  if (!e) {
    dropQueued(entry.itemId);
    if (detail.empty()) return;  // cancelled here before the end; the row says so
    // Delivered, even if the user cancelled while the receiver was saving.
    rows_.overrule(entry.itemId, [&](TransferItem& row) {
      row.state = TransferState::completed;
      row.detail = detail;
      row.speed = 0;
      row.done = row.total;
    });
    if (writeHistory) noteSendDone(entry.itemId);
    return;
  }
  if (flags_->contains(entry.sessionId)) return dropQueued(entry.itemId);
  try {
    std::rethrow_exception(e);
  } catch (const PeerCancelled& cancelled) {
    dropQueued(entry.itemId);
    return setRow(TransferState::cancelled, cancelled.message());
  } catch (...) {
  }
  if (SendReachability::isUnreachable(e) && recoverable(peer)) return parkAgain(entry, peer, e);
  dropQueued(entry.itemId);
  rows_.fail(entry.peerId, entry.peerName, errorText(e), entry.itemId);
}

std::pair<std::string, TransferItem::Reason> TransferCenter::parkedText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const AppError& error) {
    switch (error.errc()) {
      // The receiver's user is busy, or whoever answered is not the device:
      // the row says so rather than blaming the network.
      case Errc::peerBusy: return {error.message() + "，会自动再发", TransferItem::Reason::none};
      case Errc::identityFailed:
      case Errc::identityChanged:
        return {error.message() + "。没有发出，等原来的设备出现会自动再发", TransferItem::Reason::none};
      default: break;
    }
  } catch (...) {
  }
  return {parkedDetail, TransferItem::Reason::parked};
}

void TransferCenter::parkAgain(const QueuedSend& entry, const PeerDevice& peer, std::exception_ptr why) {
  auto [detail, reason] = parkedText(why);
  QueuedSend again = entry;
  again.lastAttempt = Clock::now();
  again.host = peer.host;
  again.port = peer.port;
  enqueue(again);
  mutate(entry.itemId, [&detail, reason](TransferItem& row) {
    row.state = TransferState::waitingPeer;
    row.detail = detail;
    row.reason = reason;
    row.speed = 0;
  });
}

void TransferCenter::startSend(const PeerDevice& peer, std::vector<FileOffer> files, std::vector<fs::path> paths,
                               const std::string& sessionId, const std::string& itemId, const Snapshot& snap,
                               SendDone done) {
  auto job = std::make_shared<pipes::SendJob>();
  job->events = events_;
  job->loop = &loop_;
  job->net = &net_;
  job->host = peer.host;
  job->port = peer.port;
  job->peerName = peer.name;
  job->files = std::move(files);
  job->paths = std::move(paths);
  job->sessionId = sessionId;
  job->itemId = itemId;
  auto me = identity_->sender();
  job->deviceId = me.deviceId;
  job->deviceName = me.deviceName;
  job->introduction = {identity_, known_, peer.id};
  job->settings = snap;
  job->flags = flags_;
  job->timeouts = config_.timeouts;
  job->fault = config_.chunkFault;
  running_.insert(itemId);
  auto weak = weak_from_this();
  runDetached(*this, pipes::send(job), [weak, job, done = std::move(done)](std::exception_ptr e) {
    auto c = weak.lock();
    if (c) c->running_.erase(job->itemId);
    done(e, job->result);
    // Held until the queue file says how it ended.
    if (c) c->queue_.releaseRun(job->itemId);
  });
}

void TransferCenter::sendText(const PeerDevice& to, const std::string& text, TextDone done) {
  assertOnMain(loop_);
  auto peer = refreshed(to);
  if (shouldQueue(peer)) {
    auto itemId = parkText(peer, text);
    if (done) done(TextOutcome::parked, parkedDetail, itemId);
    return;
  }
  deliverText(peer, text, std::nullopt, std::move(done));
}

std::string TransferCenter::parkText(const PeerDevice& to, const std::string& text) {
  QueuedSend entry{makeUUID(), makeUUID(), to.id, to.name, to.host, to.port, {}, {}, text, textTitle(text), 0, 0, {}};
  // Kept before it is shown as kept.
  enqueue(entry);
  insertRow(parkedRow(entry));
  return entry.itemId;
}

void TransferCenter::deliverText(const PeerDevice& to, const std::string& text, std::optional<QueuedSend> job,
                                 TextDone done) {
  auto me = identity_->sender();
  pipes::TextJob t{to.host,          to.port,          text, me.deviceId, me.deviceName, settings_.port(),
                   settings_.pin(),  config_.timeouts, {identity_, known_, to.id}};
  auto weak = weak_from_this();
  runDetached(*this, pipes::sendText(std::move(t)), [weak, to, text, job, done](std::exception_ptr e) {
    auto c = weak.lock();
    if (!c) return;
    if (!e) {
      // The queue is settled first: whoever watches the row for its end finds
      // the queue file already saying so.
      if (job) c->dropQueued(job->itemId);
      c->noteTextSent(to.name, text);
      if (done) done(TextOutcome::delivered, "", "");
      if (job) c->mutate(job->itemId, [](TransferItem& row) {
          row.state = TransferState::completed;
          row.detail = "已发出";
          row.speed = 0;
        });
      return;
    }
    if (job && c->flags_->contains(job->sessionId)) {
      // Cancelled meanwhile: the cancel took it out of the queue.
      if (done) done(TextOutcome::failed, errorText(e), job->itemId);
      return;
    }
    bool unreachable = SendReachability::isUnreachable(e);
    if (unreachable && to.id != PeerDevice::phoneWebId && !to.id.empty()) {
      if (!job) {
        auto itemId = c->parkText(to, text);
        if (done) done(TextOutcome::parked, errorText(e), itemId);
        return;
      }
      c->parkAgain(*job, to, e);
      if (done) done(TextOutcome::parked, errorText(e), job->itemId);
      return;
    }
    if (job) c->dropQueued(job->itemId);
    if (done) done(TextOutcome::failed, errorText(e), "");
    c->fail(to, "文字没发出去", job ? std::optional<std::string>(job->itemId) : std::nullopt);
  });
}

// ---- receiving ----

void TransferCenter::startReceiving() { receiving_.start(); }

void TransferCenter::handleInbound(tcp::socket socket) {
  assertOnMain(loop_);
  receiving_.take(std::move(socket), {events_, Snapshot(settings_), ownDeviceId(), flags_, identity_, known_});
}

void TransferCenter::decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
                            std::function<void(OfferDecision)> answer) {
  assertOnMain(loop_);
  CallerIdentity who{caller.deviceId, caller.key ? std::optional(DeviceKey::encodePublic(*caller.key)) : std::nullopt,
                     caller.sameDevice()};
  auto policy = settings_.shouldAutoAccept(who);
  if (policy != AutoDecision::ask)
    return answer(policy == AutoDecision::accept ? OfferDecision::accept : OfferDecision::refuse);
  // The user is already looking at one: this one waits its turn at the sender.
  if (prompt_.offer()) return answer(OfferDecision::busy);
  IncomingOffer question{offer.sessionId, peerName, offer.files, caller.deviceId, caller.describe(),
                         !caller.sameDevice()};
  uint64_t total = 0;
  for (auto& f : offer.files) total += f.size;
  notify(peerName + " 要发文件过来",
         "共 " + std::to_string(offer.files.size()) + " 个，" + ByteFormat::size(total));
  auto reply = std::make_shared<std::function<void(OfferDecision)>>(std::move(answer));
  bool asked = prompt_.ask(std::move(question), [reply](bool yes) {
    (*reply)(yes ? OfferDecision::accept : OfferDecision::refuse);
  });
  if (!asked) (*reply)(OfferDecision::busy);
}

bool TransferCenter::acceptIncoming(const std::string& offerId) { return prompt_.answer(offerId, true); }

bool TransferCenter::rejectIncoming(const std::string& offerId) { return prompt_.answer(offerId, false); }

void TransferCenter::resetDialogs() { prompt_.reset(); }

void TransferCenter::clearIncomingText() { prompt_.clearText(); }

void TransferCenter::showText(const std::string& name, const std::string& body, const PeerTrust& from) {
  assertOnMain(loop_);
  if (history_) {
    auto kept = shortened(body, historyTextLimit);
    history_->add({makeUUID(), kept, name, "", kept, nowSeconds(), "recv"});
  }
  notify("来自 " + name + " 的文字", body);
  // A claim on a pinned id joins nobody's conversation.
  prompt_.showText(IncomingText{makeUUID(), name, body, from.sameDevice() ? from.deviceId : std::string(),
                                from.describe(), !from.sameDevice()});
}

void TransferCenter::finishReceive(const std::string& sessionId, const RecvSession::Finalized& result) {
  assertOnMain(loop_);
  if (!result.complete) {
    mark(sessionId, TransferState::failed,
         !result.error.empty() ? result.error
                               : "文件没有收全（还缺 " + std::to_string(result.missing) +
                                     " 块），已收的部分已保留，重新发送可接着传");
    return;
  }
  mark(sessionId, TransferState::completed, "已保存到接收文件夹");
  auto* found = rows_.bySession(sessionId);
  if (!found) return;
  rows_.mutate(found->id, [&](TransferItem& r) {
    r.done = r.total;
    if (result.firstFinal) r.localPath = result.firstFinal->string();
    if (r.fileCount == 1 && result.firstFinal) r.title = result.firstFinal->filename().string();
  });
  auto* row = rows_.bySession(sessionId);
  if (history_)
    history_->add({makeUUID(), row->title, row->peerName, row->localPath.value_or(""), "", nowSeconds(), "recv"});
  notify("接收完成", row->title);
}

// ---- offline queue ----

void TransferCenter::enqueue(const QueuedSend& entry) { queue_.put(entry); }

void TransferCenter::dropQueued(const std::string& itemId) { queue_.drop(itemId); }

void TransferCenter::parkFiles(const PeerDevice& to, const std::vector<ScannedFile>& scanned, const std::string& itemId,
                               const std::string& sessionId) {
  std::vector<std::string> names;
  uint64_t total = 0;
  for (auto& f : scanned) {
    names.push_back(f.relative);
    total += f.size;
  }
  QueuedSend q{itemId, sessionId, to.id, to.name, to.host, to.port, {}, names, "", sendTitle(names), total,
               int64_t(scanned.size()), {}};
  for (auto& f : scanned) q.paths.push_back(f.url.string());
  // Kept before it is shown as kept.
  enqueue(q);
  if (rows_.item(itemId)) {
    mutate(itemId, [](TransferItem& row) {
      row.state = TransferState::waitingPeer;
      row.detail = parkedDetail;
      row.reason = TransferItem::Reason::parked;
      row.speed = 0;
    });
  } else {
    insertRow(parkedRow(q));
  }
}

void TransferCenter::restoreQueue() {
  assertOnMain(loop_);
  if (!config_.persistQueue) return;
  queue_.restore();
  for (auto& q : queue_.entries()) {
    if (rows_.item(q.itemId)) continue;
    insertRow(parkedRow(q));
  }
}

void TransferCenter::startRetryTimer() { queue_.startRetrying(config_.retryInterval); }

void TransferCenter::flushPending() { queue_.flushPending(); }

void TransferCenter::flush(const PeerDevice& to) { queue_.flush(to); }

void TransferCenter::runQueued(QueuedSend job, const PeerDevice& peer, std::function<void()> done) {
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
    dropQueued(job.itemId);
    rows_.fail(job.peerId, job.peerName, "文件已经不在了", job.itemId);
    return done();
  }
  mutate(job.itemId, [host = peer.host](TransferItem& row) {
    row.state = TransferState::waiting;
    row.detail = "正在连接 " + host;
  });
  Snapshot snap(settings_);
  auto weak = weak_from_this();
  asio::post(net_.io(), [weak, loop = &loop_, job, peer, snap, urls, done]() mutable {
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
    loop->post([weak, job, peer, snap, scanned = std::move(scanned), error, done]() mutable {
      auto c = weak.lock();
      if (!c) return;
      auto finished = [weak, job, peer, done](std::exception_ptr e, const std::string& detail) {
        auto c = weak.lock();
        if (!c) return;
        // A send completed from the queue writes no history entry.
        c->settleSend(job, peer, e, detail, false);
        done();
      };
      if (error) return finished(error, "");
      std::vector<FileOffer> files;
      std::vector<fs::path> paths;
      for (size_t i = 0; i < scanned.size(); ++i) {
        files.push_back({int64_t(i), scanned[i].relative, scanned[i].size, scanned[i].modified});
        paths.push_back(scanned[i].url);
      }
      c->startSend(peer, std::move(files), std::move(paths), job.sessionId, job.itemId, snap, finished);
    });
  });
}

}  // namespace tessora
