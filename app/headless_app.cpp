#include "app/headless_app.h"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <algorithm>
#include <set>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <variant>

#include "booth/port_opener.h"
#include "booth/store_wifi.h"
#include "core/names.h"
#include "platform/headless_platform.h"
#include "web/qr_code.h"

namespace tessora {

namespace fs = std::filesystem;

TransferConfig transferConfigFromEnvironment() {
  TransferConfig config;
  if (const char* d = std::getenv("TESSORA_TEST_CHUNK_DELAY_MS")) {
    int ms = std::atoi(d);
    config.chunkFault = [ms](uint32_t, uint32_t, int, Bytes&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  if (const char* r = std::getenv("TESSORA_TEST_RETRY_MS")) {
    config.retryInterval = std::chrono::milliseconds(std::atoi(r));
    // One attempt per interval: without a throttle a send that parks at once
    // (a busy receiver) would be tried again back to back.
    config.retryThrottle = config.retryInterval;
  }
  if (const char* idle = std::getenv("TESSORA_TEST_RESERVATION_IDLE_MS"))
    config.reservationIdle = std::chrono::milliseconds(std::atoi(idle));
  // Every engine of the process reads this first; a test need not wait out
  // the 45 s in which a silent device stays listed.
  if (const char* w = std::getenv("TESSORA_TEST_ONLINE_WINDOW_MS"))
    PeerDevice::shortenDeviceWindow(std::chrono::milliseconds(std::atoi(w)));
  return config;
}

namespace {

using Reply = std::shared_ptr<ControlReply>;

std::optional<std::string> stringField(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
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
  auto portIt = request.find("port");
  if (!host || host->empty() || portIt == request.end() || !portIt->is_number_unsigned() ||
      portIt->get<uint64_t>() == 0 || portIt->get<uint64_t>() > 65535) {
    error = "请求缺少对方地址（host 和 port）";
    return std::nullopt;
  }
  uint16_t port = uint16_t(portIt->get<uint64_t>());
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
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  auto parked = std::make_shared<bool>(false);
  std::weak_ptr<TransferCenter> weak = t.shared_from_this();
  auto stop = [weak, id] {
    if (auto c = weak.lock()) c->itemChanged.disconnect(*id);
  };
  *id = t.itemChanged.connect([itemId, reply, last, parked, stop](const TransferItem& row) {
    if (row.id != itemId) return;
    switch (row.state) {
      case TransferState::completed:
        reply->finish(true, "", rowJson(row));
        return stop();
      case TransferState::failed:
        reply->finish(false, row.detail, rowJson(row));
        return stop();
      case TransferState::cancelled: {
        auto extra = rowJson(row);
        extra["cancelled"] = true;
        reply->finish(false, "已取消", extra);
        return stop();
      }
      case TransferState::waitingPeer:
        if (!*parked) reply->send(Json{{"event", "parked"}, {"row", rowJson(row)}});
        *parked = true;
        return;
      default: {
        *parked = false;
        auto now = std::chrono::steady_clock::now();
        if (now - *last < std::chrono::milliseconds(200)) return;
        *last = now;
        reply->send(Json{{"event", "progress"}, {"row", rowJson(row)}});
      }
    }
  });
  reply->onGone = stop;
}

void sendFiles(AppState& s, const Json& request, const Reply& reply) {
  auto paths = pathsField(request);
  if (!paths) return reply->finish(false, "请求缺少要发的文件（paths，绝对路径）");
  std::string error;
  auto peer = peerAt(s, request, error);
  if (!peer) return reply->finish(false, error);
  auto itemId = s.sendFiles(*peer, *paths);
  if (!itemId) return reply->finish(false, "发不出去");
  watchRow(s, *itemId, reply);
}

void sendText(AppState& s, const Json& request, const Reply& reply) {
  auto text = stringField(request, "text");
  if (!text || text->empty()) return reply->finish(false, "请求缺少文字（text）");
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

// When this instance began looking for devices.
std::chrono::steady_clock::time_point& lookingSince() {
  static std::chrono::steady_clock::time_point since{};
  return since;
}

void answerPeers(AppState& s, const Reply& reply) {
  Json list = Json::array();
  auto now = Clock::now();
  for (auto& p : s.discovery().peers()) {
    list.push_back(Json{{"name", p.name}, {"host", p.host}, {"port", p.port}, {"via", p.via},
                        {"online", p.isOnline(now)}, {"id", p.id},
                        // A typed address that never answered is not "away".
                        {"state", p.isOnline(now) ? "在线" : PeerDevice::isManualId(p.id) ? "未连上" : "离线"},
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
void listPeers(AppState& s, const Json& request, const Reply& reply) {
  double seconds = 0;
  if (auto it = request.find("seconds"); it != request.end() && it->is_number()) seconds = it->get<double>();
  seconds = std::clamp(seconds, 0.0, 60.0);
  auto ready = lookingSince() + std::chrono::milliseconds(int64_t(seconds * 1000));
  auto now = std::chrono::steady_clock::now();
  if (ready <= now) return answerPeers(s, reply);
  std::weak_ptr<AppState> weak = s.shared_from_this();
  s.loop().postAfter(std::chrono::duration_cast<std::chrono::milliseconds>(ready - now), [weak, reply] {
    if (auto st = weak.lock()) answerPeers(*st, reply);
    else reply->finish(false, "正在退出");
  });
}

// The user's own list of typed addresses, kept until removed.
void addPeer(AppState& s, const Json& request, const Reply& reply) {
  auto host = stringField(request, "host");
  auto portIt = request.find("port");
  if (!host || host->empty() || portIt == request.end() || !portIt->is_number_unsigned() ||
      portIt->get<uint64_t>() == 0 || portIt->get<uint64_t>() > 65535)
    return reply->finish(false, "请求缺少对方地址（host 和 port）");
  uint16_t port = uint16_t(portIt->get<uint64_t>());
  if (host->size() > 255 || host->find_first_of(" \t\r\n/[]") != std::string::npos)
    return reply->finish(false, "地址不对：" + *host);
  auto& list = s.discovery().list();
  auto& kept = s.settings().manualPeers();
  bool known = std::any_of(kept.begin(), kept.end(), [&](const ManualPeer& m) { return m.host == *host && m.port == port; });
  if (!known && kept.size() >= SettingsStore::maxManualPeers)
    return reply->finish(false, "手动添加的地址太多了（最多 " + std::to_string(SettingsStore::maxManualPeers) + " 个），先移除一些");
  list.addManual(*host, port);
  auto id = list.idAt(*host, port);
  if (!id) return reply->finish(false, "这是本机自己的地址");
  reply->finish(true, "", Json{{"id", *id}, {"address", PeerDevice::addressText(*host, port)}});
}

// By id, else by address (a typed one, or where a listed device is).
void removePeer(AppState& s, const Json& request, const Reply& reply) {
  auto& list = s.discovery().list();
  std::vector<std::string> candidates;
  if (auto given = stringField(request, "id"); given && !given->empty()) candidates.push_back(*given);
  auto host = stringField(request, "host");
  auto portIt = request.find("port");
  if (host && portIt != request.end() && portIt->is_number_unsigned() && portIt->get<uint64_t>() <= 65535)
    if (auto at = list.idAt(*host, uint16_t(portIt->get<uint64_t>()))) candidates.push_back(*at);
  for (auto& id : candidates) {
    if (id == PeerDevice::phoneWebId || !list.remove(id)) continue;
    s.removePeer(id);
    return reply->finish(true, "", Json{{"id", id}});
  }
  reply->finish(false, "列表里没有这个设备");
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
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return reply->finish(false, "文字是空的");
    s.sendPhoneText(*text);
    return reply->finish(true, "", Json{{"url", s.phoneURL()}});
  }
  auto paths = pathsField(request);
  if (!paths) return reply->finish(false, "请求缺少要给手机的文件（paths，绝对路径）或文字（text）");
  std::string url = s.phoneURL();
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
    return reply->finish(false, "请求缺少发送请求的编号（session）或回答（accept）");
  bool answered = accept->get<bool>() ? s.transfers().acceptIncoming(*session) : s.transfers().rejectIncoming(*session);
  if (!answered) return reply->finish(false, "这个发送请求已经结束（超时或对方取消），回答没有用上");
  reply->finish(true);
}

}  // namespace

void handleControl(AppState& s, const Json& request, std::shared_ptr<ControlReply> reply) {
  const std::string cmd = request.value("cmd", "");
  if (cmd == "send") return sendFiles(s, request, reply);
  if (cmd == "text") return sendText(s, request, reply);
  if (cmd == "peers") return listPeers(s, request, reply);
  if (cmd == "peers-add") return addPeer(s, request, reply);
  if (cmd == "peers-remove") return removePeer(s, request, reply);
  if (cmd == "resume") return resumeQueue(s, reply);
  if (cmd == "phone") return toPhone(s, request, reply);
  if (cmd == "phone-link") {
    if (request.value("renew", false)) s.renewPhoneLink();
    return reply->finish(true, "", Json{{"url", s.phoneURL()}});
  }
  if (cmd == "history") return listHistory(s, reply);
  if (cmd == "offer") return describeOffer(s, reply);
  if (cmd == "answer") return answerOffer(s, request, reply);
  // The user takes a device's new identity (it was set up again): its old
  // key goes, and its next verified contact pins the new one.
  if (cmd == "forget-key") {
    auto id = stringField(request, "id");
    if (!id || id->empty()) return reply->finish(false, "请求缺少设备编号（id）");
    PeerDevice peer;
    peer.id = *id;
    s.trustNewIdentity(peer, false);
    return reply->finish(true);
  }
  // Bringing the window forward: this instance has none to show.
  if (cmd == "show")
    return reply->finish(false, "Tessora 正在后台运行（没有窗口）：先停掉它（如 systemctl --user stop tessora.service），再打开窗口");
  reply->finish(false, "不认识的请求：" + cmd);
}

namespace cli {

void usage(std::ostream& out);

namespace {

// What `receive` was asked for on the command line; each counts for this run only.
struct ReceiveOptions {
  std::optional<fs::path> folder;
  std::optional<uint16_t> port;
  std::optional<ReceiveMode> mode;
  std::optional<std::string> relay, publicURL;
  bool storeCode = false;
};

// The options, or the exit status of a command line that is wrong.
std::variant<ReceiveOptions, int> parseReceive(const std::vector<std::string>& args) {
  ReceiveOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--folder" && i + 1 < args.size()) {
      o.folder = fs::absolute(args[++i]);
    } else if (a == "--port" && i + 1 < args.size()) {
      int p = std::atoi(args[++i].c_str());
      if (p <= 1 || p > 65535) {
        std::cerr << "端口不对：" << args[i] << "\n";
        return 2;
      }
      o.port = uint16_t(p);
    } else if (a == "--accept") {
      o.mode = ReceiveMode::autoAccept;
    } else if (a == "--refuse") {
      o.mode = ReceiveMode::off;
    } else if (a == "--store-code") {
      o.storeCode = true;
    } else if (a == "--relay" && i + 1 < args.size()) {
      o.relay = args[++i];
    } else if (a == "--public" && i + 1 < args.size()) {
      o.publicURL = args[++i];
    } else {
      std::cerr << "不认识的选项：" << a << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  return o;
}

// A QR code on the terminal; none when the text does not fit one.
void printQr(const std::string& text, bool asText) {
  try {
    std::cout << terminalQr(asText ? makeTextQr(text) : makeQr(text), 2, isatty(STDOUT_FILENO));
  } catch (const std::exception&) {
  }
}

// Tells the terminal what arrives: offers (asked about when there is a
// terminal to answer), texts, and each receive's start and end.
class ReceiveReports {
 public:
  ReceiveReports(AppState& state, MainLoop& loop) : state_(state), loop_(loop), terminal_(isatty(STDIN_FILENO)) {}

  bool terminal() const { return terminal_; }
  // The offer the terminal was asked about: an answer counts for that one only.
  std::optional<std::string> askingFor;

  void follow() {
    auto& c = state_.transfers();
    c.offerArrived.connect([this](const IncomingOffer& offer) { offered(offer); });
    c.textArrived.connect([](const IncomingText& t) {
      if (t.identityChanged) std::cout << t.trust << "\n";
      std::cout << "文字来自 " << t.peerName << "：" << t.body << "\n" << std::flush;
    });
    c.itemChanged.connect([this](const TransferItem& row) { rowChanged(row); });
  }

 private:
  void offered(const IncomingOffer& offer) {
    uint64_t total = 0;
    for (auto& f : offer.files) total += f.size;
    std::cout << "收到 " << offer.peerName << " 的发送请求：" << offer.files.size() << " 个文件，"
              << ByteFormat::size(total) << "（请求 " << offer.id << "）\n"
              << offer.trust << "\n";
    if (!terminal_) {
      std::cout << "没有终端可以询问，已拒收\n" << std::flush;
      return loop_.post([this, id = offer.id] { state_.transfers().rejectIncoming(id); });
    }
    std::cout << "收下吗？[y/N]（120 秒内回答）" << std::flush;
    askingFor = offer.id;
  }

  void rowChanged(const TransferItem& row) {
    if (row.direction != TransferItem::Direction::receive) return;
    bool fresh = !last_.count(row.id);
    auto& seen = last_[row.id];
    if (!fresh && seen == row.state) return;
    seen = row.state;
    // By where the row came from: a computer may call itself anything.
    bool web = row.origin != TransferItem::Origin::computer;
    if (web) {
      // Phone and store-code uploads arrive as finished rows.
      if (row.state != TransferState::completed) return;
      std::cout << (row.origin == TransferItem::Origin::phone ? "收到手机上传：" : "顾客发来：") << row.title << " → "
                << row.localPath.value_or("") << "\n"
                << std::flush;
    } else if (fresh) {
      std::cout << "开始接收 " << row.peerName << " 发来的 " << row.title << "（" << ByteFormat::size(row.total) << "）\n";
      if (row.resumed) std::cout << "接着上次继续收：已有 " << row.done << " 字节\n";
      std::cout << std::flush;
    } else if (row.state == TransferState::completed) {
      std::cout << "接收完成：" << row.title << " → " << row.localPath.value_or("") << "\n" << std::flush;
    } else if (row.state == TransferState::failed) {
      std::cout << "接收失败：" << row.title << "：" << row.detail << "\n" << std::flush;
    } else if (row.state == TransferState::cancelled) {
      std::cout << "接收取消：" << row.title << "：" << row.detail << "\n" << std::flush;
    }
  }

  AppState& state_;
  MainLoop& loop_;
  bool terminal_;
  std::map<std::string, TransferState> last_;
};

// The address phones open, with its QR code, or why there is none.
void showPhoneAddress(AppState& state, uint16_t peerPort) {
  auto& gateway = state.http();
  if (!gateway.isListening()) {
    std::cout << "网页通道启动失败：端口 " << (peerPort - 1) << " 用不了，手机暂时连不上\n" << std::flush;
    return;
  }
  auto ips = DiscoveryService::computeLocalIPs(true);
  if (ips.empty()) ips = DiscoveryService::computeLocalIPs(false);
  std::string host = ips.empty() ? "127.0.0.1" : ips.front();
  std::string url = "http://" + host + ":" + std::to_string(gateway.listeningPort()) + "/?k=" + gateway.phoneLinkKey();
  std::cout << "手机扫码或打开：" << url << "\n";
  printQr(url, false);
  std::cout << std::flush;
}

// The store code as it changes: its address and QR code (with the Wi-Fi join
// code the first time), its hint and its errors, each said once.
class StoreCodeReports {
 public:
  explicit StoreCodeReports(AppState& state) : state_(state) {}
  void follow() {
    state_.store().changed.connect([this] { changed(); });
  }

 private:
  void changed() {
    auto& booth = state_.store();
    auto& settings = state_.settings();
    auto& s = booth.session();
    // Said before the code it brings, so that the new code reads as the answer to it.
    if (booth.notice() != shownNotice_) {
      shownNotice_ = booth.notice();
      if (!shownNotice_.empty()) std::cout << "门店码：" << shownNotice_ << "\n";
    }
    if (s && s->url != shownURL_ && !s->url.empty()) {
      shownURL_ = s->url;
      std::cout << "门店码（顾客扫码或打开）：" << s->url << "\n";
      printQr(s->url, true);
      if (!wifiShown_) {
        wifiShown_ = true;
        if (auto wifi = StoreWifi::payload(settings.storeWifiName(), settings.storeWifiPassword())) {
          std::cout << "连店里 Wi-Fi（" << settings.storeWifiName() << "）：\n";
          printQr(*wifi, true);
        }
      }
    }
    if (booth.reachHint() != shownHint_) {
      shownHint_ = booth.reachHint();
      if (!shownHint_.empty()) std::cout << shownHint_ << "\n";
    }
    if (booth.errorText() != shownError_) {
      shownError_ = booth.errorText();
      if (!shownError_.empty()) std::cerr << "门店码：" << shownError_ << "\n";
    }
    std::cout << std::flush;
  }

  AppState& state_;
  std::string shownURL_, shownHint_, shownError_, shownNotice_;
  bool wifiShown_ = false;
};

}  // namespace

int receive(const std::vector<std::string>& args) {
  auto parsed = parseReceive(args);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<ReceiveOptions>(parsed);

  // One instance per user: the command line talks to it, not to a second one.
  fs::path runtime;
  std::unique_ptr<InstanceLock> instance;
  try {
    instance = InstanceLock::tryTake();
    if (instance) runtime = ControlPaths::folder();
  } catch (const std::exception& e) {
    std::cerr << "用不了运行目录：" << e.what() << "\n";
    return 1;
  }
  if (!instance) {
    std::cerr << "Tessora 已经在运行（同一用户只能开一个）。用 tessora send / text / peers / phone / history 通过它操作。\n";
    return alreadyRunningStatus;
  }

  asio::io_context mainIo;
  auto keep = asio::make_work_guard(mainIo);
  // Caught from the start: a stop that comes while starting up waits here
  // until the handler below is in place, instead of killing the process.
  asio::signal_set stop(mainIo, SIGINT, SIGTERM, SIGHUP);
  AsioMainLoop loop(mainIo);
  auto net = std::make_unique<NetContext>(2);
  HeadlessPlatform desktop;
  AppStateConfig config;
  config.transfer = transferConfigFromEnvironment();
  auto state = AppState::create(loop, *net, desktop.platform(), std::move(config));
  auto& settings = state->settings();
  // Options count for this run only; they are not written back.
  if (options.folder) settings.overrideReceiveFolder(*options.folder);
  if (options.port) settings.overridePort(*options.port);
  if (options.mode) settings.overrideReceiveMode(*options.mode);
  if (options.relay) settings.overrideStoreRelayURL(*options.relay);
  if (options.publicURL) settings.overrideStorePublicURL(*options.publicURL);
  uint16_t peerPort = settings.port();
  int status = 0;

  std::shared_ptr<ControlServer> control;
  // `tessora quit`: the same end as Ctrl-C (set once that is in place).
  std::function<void()> quitNow;
  try {
    control = ControlServer::create(loop, *net, runtime / "control.sock",
                                    [weak = std::weak_ptr<AppState>(state), &quitNow, &loop](const Json& request, Reply reply) {
                                      auto s = weak.lock();
                                      if (!s) return reply->finish(false, "正在退出");
                                      if (request.value("cmd", "") == "quit" && quitNow) {
                                        reply->finish(true);
                                        return loop.post([&quitNow] { quitNow(); });
                                      }
                                      handleControl(*s, request, std::move(reply));
                                    });
  } catch (const std::exception& e) {
    std::cerr << "控制通道打不开：" << e.what() << "\n";
    return 1;
  }
  instance->recordSocket(runtime / "control.sock");

  ReceiveReports reports(*state, loop);
  reports.follow();

  state->followEngine();
  state->start();
  lookingSince() = std::chrono::steady_clock::now();
  auto& discovery = state->discovery();
  if (!discovery.isListening()) {
    std::cerr << discovery.statusText() << "\n";
    control.reset();
    return 1;
  }
  std::cout << "正在接收：端口 " << peerPort << "，保存到 " << settings.receiveFolder().string() << "\n";
  std::cout << "电脑名：" << settings.deviceName() << "\n" << std::flush;

  showPhoneAddress(*state, peerPort);

  StoreCodeReports storeReports(*state);
  if (options.storeCode) {
    storeReports.follow();
    loop.post([&] {
      state->openDialog(AppDialog::store);
      if (!state->store().session() && !state->store().opening()) state->store().open();
    });
  }

  // Ctrl-C, a closed terminal or the service manager: close the store code,
  // take the router mapping away, then end.
  quitNow = [&] {
    control->stop();
    if (closeStoreCode(*state)) std::cout << "门店码已关闭\n" << std::flush;
    status = 0;
    mainIo.stop();
  };
  stop.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) quitNow();
  });

  // The terminal's reader is a thread of its own, not the engine's pool: it
  // waits on the terminal until that closes, and the process never waits for
  // it. It posts through a gate that closes when the main loop ends.
  auto gate = std::make_shared<LoopGate>(loop);
  if (reports.terminal()) {
    std::thread([gate, &state, &askingFor = reports.askingFor] {
      std::string line;
      while (std::getline(std::cin, line)) {
        bool yes = line == "y" || line == "Y" || line == "yes" || line == "是";
        gate->post([&state, &askingFor, yes] {
          auto& t = state->transfers();
          if (!askingFor) return;
          auto id = *askingFor;
          askingFor.reset();
          bool answered = yes ? t.acceptIncoming(id) : t.rejectIncoming(id);
          if (!answered) std::cout << "这个发送请求已经结束（超时或对方取消），回答没有用上\n" << std::flush;
        });
      }
    }).detach();
  }
  mainIo.run();
  gate->close();
  control->stop();
  control.reset();
  net->stop();
  state.reset();
  return status;
}

}  // namespace cli

}  // namespace tessora
