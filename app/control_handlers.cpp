#include "app/control_handlers.h"

#include <algorithm>
#include <set>

#include "app/row_progress.h"
#include "core/port_text.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

using Reply = std::shared_ptr<ControlReply>;

std::optional<std::string> stringField(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A port given as a JSON number, read as the command line reads one.
std::optional<uint16_t> portField(const Json& request) {
  auto it = request.find("port");
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return parsePort(std::to_string(it->get<uint64_t>()));
}

std::optional<std::vector<fs::path>> pathsField(const Json& request) {
  auto it = request.find("paths");
  if (it == request.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<fs::path> paths;
  for (auto& p : *it) {
    if (!p.is_string()) return std::nullopt;
    fs::path path = p.get<std::string>();
    // The instance does not share the caller's working folder.
    if (!path.is_absolute()) return std::nullopt;
    paths.push_back(path);
  }
  return paths;
}

// The listed device at that address, else a typed address as the add-address
// form adds it (so the offline queue can find it again).
std::optional<PeerDevice> peerAt(AppState& s, const Json& request, std::string& error) {
  auto host = stringField(request, "host");
  auto givenPort = portField(request);
  if (!host || host->empty() || !givenPort) {
    error = N_("请求缺少对方地址（host 和 port）");
    return std::nullopt;
  }
  uint16_t port = *givenPort;
  auto find = [&]() -> std::optional<PeerDevice> {
    for (auto& p : s.discovery().peers())
      if (p.host == *host && p.port == port && p.id != PeerDevice::phoneWebId) return p;
    return std::nullopt;
  };
  if (auto p = find()) return p;
  // Listed for this run only: a command's address is not the user's list.
  s.discovery().list().addManual(*host, port, false);
  if (auto p = find()) return p;
  // An address of this computer itself is never listed; send to it all the same.
  auto p = PeerDevice::manual(*host, port, Clock::now());
  p.online = true;
  return p;
}

Json rowJson(const TransferItem& row) {
  return Json{{"title", row.title},   {"bytes", row.done},
              {"total", row.total},   {"detail", row.detail},
              {"reason", reasonCode(row.reason)}, {"state", stateText(row.state)}};
}

// Reports one row's progress until it ends; the row's send goes on whether
// or not anyone listens.
void watchRow(AppState& s, const std::string& itemId, const Reply& reply) {
  auto& t = s.transfers();
  auto id = std::make_shared<Signal<const TransferItem&>::Id>(0);
  auto told = std::make_shared<RowProgress>(false);
  std::weak_ptr<TransferCenter> weak = t.shared_from_this();
  auto stop = [weak, id] {
    if (auto c = weak.lock()) c->itemChanged.disconnect(*id);
  };
  *id = t.itemChanged.connect([itemId, reply, told, stop](const TransferItem& row) {
    if (row.id != itemId) return;
    switch (told->see(row.state, row.detail)) {
      case RowProgress::Step::completed:
        reply->finish(true, "", rowJson(row));
        return stop();
      case RowProgress::Step::failed:
        reply->finish(false, row.detail, rowJson(row));
        return stop();
      case RowProgress::Step::cancelled: {
        auto extra = rowJson(row);
        extra["cancelled"] = true;
        reply->finish(false, N_("已取消"), extra);
        return stop();
      }
      case RowProgress::Step::parked:
        return reply->send(Json{{"event", "parked"}, {"row", rowJson(row)}});
      case RowProgress::Step::progress:
        return reply->send(Json{{"event", "progress"}, {"row", rowJson(row)}});
      case RowProgress::Step::quiet:
        return;
    }
  });
  reply->whenGone(stop);
}

void sendFiles(AppState& s, const Json& request, const Reply& reply) {
  auto paths = pathsField(request);
  if (!paths) return reply->finish(false, N_("请求缺少要发的文件（paths，绝对路径）"));
  std::string error;
  auto peer = peerAt(s, request, error);
  if (!peer) return reply->finish(false, error);
  auto itemId = s.sendFiles(*peer, *paths);
  if (!itemId) return reply->finish(false, N_("发不出去"));
  watchRow(s, *itemId, reply);
}

void sendText(AppState& s, const Json& request, const Reply& reply) {
  auto text = stringField(request, "text");
  if (!text || text->empty()) return reply->finish(false, N_("请求缺少文字（text）"));
  std::string error;
  auto peer = peerAt(s, request, error);
  if (!peer) return reply->finish(false, error);
  s.transfers().sendText(*peer, *text,
                         [reply](TransferCenter::TextOutcome outcome, const std::string& err, const std::string&) {
                           if (outcome == TransferCenter::TextOutcome::delivered) return reply->finish(true);
                           if (outcome == TransferCenter::TextOutcome::failed) return reply->finish(false, err);
                           // Kept in the queue: this instance sends it once the peer is back.
                           reply->finish(true, "", Json{{"queued", true}});
                         });
  // The conversation shows it as the composer would.
  s.setSelectedPeer(*peer);
  s.setTextDraft("");
}

void answerPeers(AppState& s, const Reply& reply) {
  Json list = Json::array();
  auto now = Clock::now();
  for (auto& p : s.discovery().peers()) {
    list.push_back(Json{{"name", p.name}, {"host", p.host}, {"port", p.port}, {"via", p.via},
                        {"online", p.isOnline(now)}, {"id", p.id},
                        // A typed address that never answered is not "away".
                        {"state", p.isOnline(now) ? N_("在线") : PeerDevice::isManualId(p.id) ? N_("未连上") : N_("离线")},
                        {"seenSecondsAgo", std::max(0.0, std::chrono::duration<double>(now - p.lastSeen).count())}});
    // Never heard of (a typed address, a favourite away): no age to tell.
    if (p.lastSeen == Clock::time_point{}) list.back().erase("seenSecondsAgo");
  }
  Json extra{{"status", s.discovery().statusText()}, {"peers", list}};
  if (auto t = s.discovery().lastScanSeconds()) extra["lastScanSeconds"] = *t;
  reply->finish(true, "", extra);
}

// The list once the instance has looked for the asked seconds (at once when
// it has been running that long).
void listPeers(AppState& s, std::chrono::steady_clock::time_point lookingSince, const Json& request,
               const Reply& reply) {
  double seconds = 0;
  if (auto it = request.find("seconds"); it != request.end() && it->is_number()) seconds = it->get<double>();
  seconds = std::clamp(seconds, 0.0, 60.0);
  auto ready = lookingSince + std::chrono::milliseconds(int64_t(seconds * 1000));
  auto now = std::chrono::steady_clock::now();
  if (ready <= now) return answerPeers(s, reply);
  std::weak_ptr<AppState> weak = s.shared_from_this();
  s.loop().postAfter(std::chrono::duration_cast<std::chrono::milliseconds>(ready - now), [weak, reply] {
    if (auto st = weak.lock()) answerPeers(*st, reply);
    else reply->finish(false, N_("正在退出"));
  });
}

// The user's own list of typed addresses, kept until removed.
void addPeer(AppState& s, const Json& request, const Reply& reply) {
  auto host = stringField(request, "host");
  auto givenPort = portField(request);
  if (!host || host->empty() || !givenPort) return reply->finish(false, N_("请求缺少对方地址（host 和 port）"));
  uint16_t port = *givenPort;
  if (host->size() > 255 || host->find_first_of(" \t\r\n/[]") != std::string::npos)
    return reply->finish(false, wireText("地址不对：{0}", *host));
  auto& list = s.discovery().list();
  auto& kept = s.settings().manualPeers();
  bool known = std::any_of(kept.begin(), kept.end(), [&](const ManualPeer& m) { return m.host == *host && m.port == port; });
  if (!known && kept.size() >= SettingsStore::maxManualPeers)
    return reply->finish(false, wireText("手动添加的地址太多了（最多 {0} 个），先移除一些", SettingsStore::maxManualPeers));
  list.addManual(*host, port);
  auto id = list.idAt(*host, port);
  if (!id) return reply->finish(false, N_("这是本机自己的地址"));
  reply->finish(true, "", Json{{"id", *id}, {"address", PeerDevice::addressText(*host, port)}});
}

// By id, else by address (a typed one, or where a listed device is).
void removePeer(AppState& s, const Json& request, const Reply& reply) {
  auto& list = s.discovery().list();
  std::vector<std::string> candidates;
  if (auto given = stringField(request, "id"); given && !given->empty()) candidates.push_back(*given);
  auto host = stringField(request, "host");
  if (auto port = portField(request); host && port)
    if (auto at = list.idAt(*host, *port)) candidates.push_back(*at);
  for (auto& id : candidates) {
    if (id == PeerDevice::phoneWebId || !list.remove(id)) continue;
    s.removePeer(id);
    return reply->finish(true, "", Json{{"id", id}});
  }
  reply->finish(false, N_("列表里没有这个设备"));
}

// Tries every queued send now, at the address it was queued with, as a
// standalone resume does; the instance goes on retrying what fails.
void resumeQueue(AppState& s, const Reply& reply) {
  auto& t = s.transfers();
  size_t n = t.sendQueue().size();
  std::set<std::string> tried;
  for (auto& q : std::vector<QueuedSend>(t.sendQueue())) {
    if (!tried.insert(q.peerId).second) continue;
    auto p = t.livePeer(q.peerId);
    if (!p || !p->online) {
      auto m = PeerDevice::manual(q.host, q.port, Clock::now());
      m.id = q.peerId;
      m.name = q.peerName;
      m.online = true;
      p = m;
    }
    t.flush(*p);
  }
  reply->finish(true, "", Json{{"queued", n}});
}

void toPhone(AppState& s, const Json& request, const Reply& reply) {
  if (auto text = stringField(request, "text")) {
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return reply->finish(false, N_("文字是空的"));
    s.sendPhoneText(*text);
    return reply->finish(true, "", Json{{"url", s.phoneURLOnWire()}});
  }
  auto paths = pathsField(request);
  if (!paths) return reply->finish(false, N_("请求缺少要给手机的文件（paths，绝对路径）或文字（text）"));
  std::string url = s.phoneURLOnWire();
  s.sendToPhone(*paths, [reply, url](const std::optional<PhoneJob>& job, const std::string& error) {
    if (!job) return reply->finish(false, error);
    reply->finish(true, "", Json{{"url", url}, {"title", job->title}, {"total", job->size}, {"count", job->count}});
  });
}

void listHistory(AppState& s, const Reply& reply) {
  Json list = Json::array();
  for (auto& h : s.history().items())
    list.push_back(Json{{"kind", h.kind}, {"title", h.title}, {"peerName", h.peerName}, {"path", h.path},
                        {"text", h.text}, {"time", h.time}});
  reply->finish(true, "", Json{{"items", list}});
}

// The offer waiting for this computer's user, if any.
void describeOffer(AppState& s, const Reply& reply) {
  auto& offer = s.transfers().incoming();
  if (!offer) return reply->finish(true, "", Json{{"offer", nullptr}});
  uint64_t total = 0;
  Json files = Json::array();
  for (auto& f : offer->files) {
    total += f.size;
    files.push_back(Json{{"relativePath", f.relativePath}, {"size", f.size}});
  }
  reply->finish(true, "",
                Json{{"offer", Json{{"session", offer->id},
                                    {"peerName", offer->peerName},
                                    {"peerId", offer->peerId},
                                    {"trust", offer->trust},
                                    {"identityChanged", offer->identityChanged},
                                    {"total", total},
                                    {"files", files}}}});
}

// An answer names the offer it is for: it never lands on another one.
void answerOffer(AppState& s, const Json& request, const Reply& reply) {
  auto session = stringField(request, "session");
  auto accept = request.find("accept");
  if (!session || accept == request.end() || !accept->is_boolean())
    return reply->finish(false, N_("请求缺少发送请求的编号（session）或回答（accept）"));
  bool answered = accept->get<bool>() ? s.transfers().acceptIncoming(*session) : s.transfers().rejectIncoming(*session);
  if (!answered) return reply->finish(false, N_("这个发送请求已经结束（超时或对方取消），回答没有用上"));
  reply->finish(true);
}

}  // namespace

void ControlHandlers::handle(AppState& s, const Json& request, std::shared_ptr<ControlReply> reply) const {
  const std::string cmd = request.value("cmd", "");
  if (cmd == "send") return sendFiles(s, request, reply);
  if (cmd == "text") return sendText(s, request, reply);
  if (cmd == "peers") return listPeers(s, lookingSince_, request, reply);
  if (cmd == "peers-add") return addPeer(s, request, reply);
  if (cmd == "peers-remove") return removePeer(s, request, reply);
  if (cmd == "resume") return resumeQueue(s, reply);
  if (cmd == "phone") return toPhone(s, request, reply);
  if (cmd == "phone-link") {
    if (request.value("renew", false)) s.renewPhoneLink();
    return reply->finish(true, "", Json{{"url", s.phoneURLOnWire()}});
  }
  if (cmd == "history") return listHistory(s, reply);
  if (cmd == "offer") return describeOffer(s, reply);
  if (cmd == "answer") return answerOffer(s, request, reply);
  // The user takes a device's new identity (it was set up again): its old
  // key goes, and its next verified contact pins the new one.
  if (cmd == "forget-key") {
    auto id = stringField(request, "id");
    if (!id || id->empty()) return reply->finish(false, N_("请求缺少设备编号（id）"));
    PeerDevice peer;
    peer.id = *id;
    s.trustNewIdentity(peer, false);
    return reply->finish(true);
  }
  // Bringing the window forward: this instance has none to show.
  if (cmd == "show")
    return reply->finish(false, N_("Tessora 正在后台运行（没有窗口）：先停掉它（如 systemctl --user stop tessora.service），再打开窗口"));
  reply->finish(false, wireText("不认识的请求：{0}", cmd));
}

}  // namespace tessora
