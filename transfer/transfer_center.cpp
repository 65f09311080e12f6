#include "transfer/transfer_center.h"

#include "core/names.h"
#include "persist/paths.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

// A failure to create the folder is swallowed, so the path comes back either way and trouble shows
// only when the file is used.
fs::path appFile(const char* name) {
  std::error_code ec;
  fs::create_directories(paths::appSupportFolder(), ec);
  return paths::appSupportFolder() / name;
}

fs::path deliveredFileOf(const TransferConfig& config) {
  if (!config.persistQueue) return {};
  return config.deliveredFile.empty() ? appFile("received-sessions.json") : config.deliveredFile;
}

fs::path reservationsOf(const TransferConfig& config) {
  if (!config.persistQueue) return {};
  return config.reservationsFolder.empty() ? paths::appSupportFolder() / "reservations" : config.reservationsFolder;
}

}  // namespace

class TransferCenter::Events : public PipeEvents {
 public:
  // The centre is held for the whole of each call, as a caller that locked
  // it would: a listener that lets go of it mid-call finds it still there.
  void bind(std::weak_ptr<TransferCenter> center) { center_ = std::move(center); }
  void rowChanged(const std::string& itemId, const std::function<void(TransferItem&)>& change) override {
    if (auto c = center_.lock()) c->mutate(itemId, change);
  }
  void rowAdded(TransferItem row) override {
    if (auto c = center_.lock()) c->insertRow(std::move(row));
  }
  void received(const std::string& sessionId, uint64_t added, double speed) override {
    if (auto c = center_.lock()) c->rows_.bump(sessionId, added, speed);
  }
  void senderCancelled(const std::string& sessionId, const std::string& reason) override {
    if (auto c = center_.lock()) c->mark(sessionId, TransferState::cancelled, reason);
  }
  void decide(const Offer& offer, const std::string& peerName, const PeerTrust& caller,
              std::function<void(OfferDecision)> answer) override {
    // Nobody left to ask: the offer is refused, never left waiting.
    auto c = center_.lock();
    if (!c) return answer(OfferDecision::refuse);
    c->decide(offer, peerName, caller, std::move(answer));
  }
  void withdrawn(const std::string& offerId) override {
    if (auto c = center_.lock()) c->rejectIncoming(offerId);
  }
  void finished(const std::string& sessionId, const RecvSession::Finalized& result) override {
    if (auto c = center_.lock()) c->finishReceive(sessionId, result);
  }
  void textArrived(const std::string& name, const std::string& body, const PeerTrust& from) override {
    if (auto c = center_.lock()) c->showText(name, body, from);
  }
  void callerMet(const PeerDevice& peer) override {
    if (auto c = center_.lock(); c && c->hooks_.discovered) c->hooks_.discovered(peer);
  }
  void keyProven(const std::string& deviceId, const std::string& key) override {
    if (auto c = center_.lock()) c->settings_.bindFavoriteKey(deviceId, key);
  }

 private:
  std::weak_ptr<TransferCenter> center_;
};

std::shared_ptr<TransferCenter> TransferCenter::create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                       TransferConfig config, TransferLinks links,
                                                       TransferHooks hooks) {
  std::shared_ptr<TransferCenter> center(
      new TransferCenter(loop, net, settings, std::move(config), std::move(links), std::move(hooks)));
  center->events_->bind(center);
  center->sending_.holdOwner(center);
  return center;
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
      events_(std::make_shared<Events>()),
      rows_(loop, willChange, itemChanged),
      prompt_(loop, config_.offerTimeout, {willChange, offerArrived, textArrived}),
      queue_(loop,
             {config_.queueFile.empty() ? appFile("send-queue.json") : config_.queueFile, config_.persistQueue,
              config_.retryThrottle},
             {hooks_.livePeer, [this](const QueuedSend& q) { return sending_.running(q.itemId); },
              [this](const QueuedSend& q) { return flags_->contains(q.sessionId); },
              [this](QueuedSend job, PeerDevice peer, std::function<void()> done) {
                sending_.runQueued(std::move(job), peer, std::move(done));
              }}),
      sending_({loop, net, settings, config_, identity_, known_, flags_, events_, rows_, queue_, history_,
                hooks_.livePeer}),
      receiving_(loop, net, config_, deliveredFileOf(config_), reservationsOf(config_)) {}

TransferCenter::~TransferCenter() = default;

void TransferCenter::insertRow(TransferItem row) { rows_.insert(std::move(row)); }

void TransferCenter::mark(const std::string& sessionId, TransferState state, const std::string& detail) {
  rows_.mark(sessionId, state, detail);
}

// For callers that know a name but no device: the peer id goes in empty. The overload below passes
// the real id.
void TransferCenter::fail(const std::string& peerName, const std::string& message,
                          const std::optional<std::string>& itemId) {
  rows_.fail({}, peerName, message, itemId);
}

void TransferCenter::fail(const PeerDevice& peer, const std::string& message, const std::optional<std::string>& itemId) {
  rows_.fail(peer.id, peer.name, message, itemId);
}

// Rows and queue entries change id together; otherwise a parked send would still wait for the old
// id while its row shows the new one.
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
    r.detail = N_("已取消");
    r.speed = 0;
  });
}

void TransferCenter::noteTextSent(const std::string& peerName, const std::string& text) {
  history_.text(peerName, text, "send");
}

void TransferCenter::notify(const std::string& title, const std::string& body) {
  if (notifier_) notifier_->notify(title, body);
}

std::optional<fs::path> TransferCenter::safeOpenPath(const fs::path& path) const {
  // Normalising removes ".." as plain text, before any comparison. With the receive folder
  // "/home/u/In", the path "/home/u/In/../x" becomes "/home/u/x" and no longer counts as inside
  // it.
  auto p = path.lexically_normal();
  if (p.empty()) return std::nullopt;
  auto folder = settings_.receiveFolder().lexically_normal();
  auto ps = p.string(), fsv = folder.string();
  while (fsv.size() > 1 && fsv.back() == '/') fsv.pop_back();
  // The added slash makes the match end at a folder boundary: "/home/u/In/a" belongs to
  // "/home/u/In", "/home/u/Inbox/a" does not.
  if (ps == fsv || ps.rfind(fsv + "/", 0) == 0) return p;
  // A file outside the receive folder may still be opened if a row names it, for example the first
  // file of a send.
  for (auto& row : rows_.items())
    if (row.localPath && fs::path(*row.localPath).lexically_normal() == p) return p;
  return std::nullopt;
}

// ---- sending ----

std::string TransferCenter::send(const PeerDevice& to, const std::vector<fs::path>& urls) {
  return sending_.send(to, urls);
}

void TransferCenter::beginFileSend(PeerDevice peer, std::vector<ScannedFile> scanned, const Snapshot& settings,
                                   std::optional<std::vector<std::string>> relatives, std::string itemId) {
  sending_.beginFileSend(std::move(peer), std::move(scanned), settings, std::move(relatives), std::move(itemId));
}

void TransferCenter::sendText(const PeerDevice& to, const std::string& text, TextDone done) {
  sending_.sendText(to, text, std::move(done));
}

// ---- receiving ----

void TransferCenter::startReceiving() { receiving_.start(); }

void TransferCenter::handleInbound(tcp::socket socket) {
  assertOnMain(loop_);
  receiving_.take(std::move(socket), {events_, Snapshot(settings_), identity_->deviceId(), flags_, identity_, known_});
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
  notify(wireText("{0} 要发文件过来", peerName),
         wireTextN("共 {0} 个，{1}", "共 {0} 个，{1}", offer.files.size(), ByteFormat::size(total)));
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
  history_.text(name, body, "recv");
  notify(wireText("来自 {0} 的文字", name), body);
  // A claim on a pinned id joins nobody's conversation.
  prompt_.showText(IncomingText{makeUUID(), name, body, from.sameDevice() ? from.deviceId : std::string(),
                                from.describe(), !from.sameDevice()});
}

void TransferCenter::finishReceive(const std::string& sessionId, const RecvSession::Finalized& result) {
  assertOnMain(loop_);
  if (!result.complete) {
    mark(sessionId, TransferState::failed,
         !result.error.empty() ? result.error
                               : wireTextN("文件没有收全（还缺 {0} 块），已收的部分已保留，重新发送可接着传",
                                           "文件没有收全（还缺 {0} 块），已收的部分已保留，重新发送可接着传",
                                           result.missing));
    return;
  }
  mark(sessionId, TransferState::completed, N_("已保存到接收文件夹"));
  auto* found = rows_.bySession(sessionId);
  if (!found) return;
  rows_.mutate(found->id, [&](TransferItem& r) {
    r.done = r.total;
    if (result.firstFinal) r.localPath = result.firstFinal->string();
    if (r.fileCount == 1 && result.firstFinal) r.title = result.firstFinal->filename().string();
  });
  auto* row = rows_.bySession(sessionId);
  history_.files(*row, "recv");
  notify(N_("接收完成"), row->title);
}

// ---- offline queue ----

void TransferCenter::enqueue(const QueuedSend& entry) { queue_.put(entry); }

void TransferCenter::dropQueued(const std::string& itemId) { queue_.drop(itemId); }

void TransferCenter::restoreQueue() { sending_.restore(); }

void TransferCenter::startRetryTimer() { queue_.startRetrying(config_.retryInterval); }

void TransferCenter::flushPending() { queue_.flushPending(); }

void TransferCenter::flush(const PeerDevice& to) { queue_.flush(to); }

}  // namespace tessora
