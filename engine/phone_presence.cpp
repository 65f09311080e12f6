#include "engine/phone_presence.h"

#include <sys/stat.h>

#include "core/errors.h"
#include "core/names.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

namespace {
constexpr const char* noAddress = N_("手机");
bool isPhone(const PeerDevice& p) { return p.id == PeerDevice::phoneWebId; }
bool isLoopback(const std::string& h) { return h == "127.0.0.1" || h == "::1" || h == "localhost"; }
double secondsNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
}  // namespace

std::optional<std::string> PhoneIP::address(const std::string& text) {
  std::string s = trimmed(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s = s.substr(0, pct);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.rfind("::ffff:", 0) == 0) s = s.substr(7);
  if (s.empty()) return std::nullopt;
  return s;
}

std::string PhoneIP::normalize(const std::string& text) { return address(text).value_or(noAddress); }

std::string phoneInviteURL(const std::vector<std::string>& ips, const std::string& fallbackHost, uint16_t httpPort,
                           const std::string& key) {
  return "http://" + (ips.empty() ? fallbackHost : ips.front()) + ":" + std::to_string(httpPort) + "/?k=" + key;
}

PhonePresence::PhonePresence(Services services, Tell tell) : s_(services), tell_(std::move(tell)) {}

std::optional<PeerDevice> PhonePresence::entry() const {
  for (auto& p : s_.discovery.peers())
    if (isPhone(p)) return p;
  return std::nullopt;
}

void PhonePresence::ensureEntry(const std::string& rawHost) {
  std::string h = trimmed(rawHost);
  if (!h.empty() && !isLoopback(h)) return place(h, true);
  // Loopback or nothing: the page is on this computer; a phone's address stays.
  if (auto current = entry(); current && hostKnown_) return place(current->host, true);
  if (h.empty()) return place(noAddress, false);
  place(h, true);
}

void PhonePresence::place(const std::string& host, bool known) {
  hostKnown_ = known;
  PeerDevice p;
  p.id = PeerDevice::phoneWebId;
  p.name = phoneName;
  p.host = host;
  p.port = s_.settings.port();
  p.httpPort = uint16_t(s_.settings.port() - 1);
  p.os = N_("手机");
  p.lastSeen = Clock::now();
  p.via = phoneName;
  p.source = PeerDevice::Source::phone;
  s_.discovery.list().upsert(p);
}

void PhonePresence::touch(const std::string& host) {
  if (!entry()) return;
  // A poll from a listed computer's address does not move the phone there.
  auto n = PhoneIP::normalize(host);
  for (auto& p : s_.discovery.peers())
    if (!isPhone(p) && PhoneIP::normalize(p.host) == n) return;
  ensureEntry(host);
}

bool PhonePresence::isLive() const {
  auto e = entry();
  return e && Clock::now() - e->lastSeen < PeerDevice::phoneOnlineWindow;
}

void PhonePresence::noteOnline(const std::string& host) { noteOnlineAt(PhoneIP::address(host)); }

void PhonePresence::noteOnlineAt(const std::optional<std::string>& address) {
  bool local = !address || isLoopback(*address);
  if (!local)
    for (auto& p : s_.discovery.peers())
      if (!isPhone(p) && PhoneIP::normalize(p.host) == *address) return;
  bool wasLive = isLive();
  if (address)
    ensureEntry(*address);
  else
    place(noAddress, false);
  auto e = entry();
  if (!e) return;
  if (!wasLive && !local) s_.transfers.notify(N_("手机已连通"), N_("可以给手机发文件了"));
  tell_(events::PhoneOnline{*e, !wasLive});
  if (!local) s_.discovery.broadcastPhoneClaim(*address);
}

void PhonePresence::drop(const std::string& claimedIP) {
  auto n = PhoneIP::address(claimedIP);
  if (!n) return;
  auto e = entry();
  if (!e || PhoneIP::normalize(e->host) != *n) return;
  s_.discovery.removePhonePeer();
  hostKnown_ = false;
  tell_(events::PhoneLeft{});
}

std::string PhonePresence::inviteURL(const std::string& fallbackHost) const {
  uint16_t port = s_.gateway.isListening() ? s_.gateway.listeningPort() : uint16_t(s_.settings.port() - 1);
  return phoneInviteURL(s_.discovery.localIPs(), fallbackHost, port, s_.gateway.phoneLinkKey());
}

void PhonePresence::sendText(const std::string& peerName, const std::string& text) {
  s_.gateway.outbox().enqueueText(text);
  s_.transfers.noteTextSent(peerName, text);
  ensureEntry("");
}

void PhonePresence::sendFiles(const std::vector<fs::path>& urls, Queued done) {
  ensureEntry("");
  // Packing a folder can take long: off the main loop, back for the row.
  std::shared_ptr<HTTPGateway> web = s_.gateway.shared_from_this();
  struct Packed {
    std::optional<PhoneJob> job;
    std::string error;
  };
  std::weak_ptr<bool> alive = alive_;
  s_.pool.run(
      [web, urls]() -> Packed {
        try {
          return {web->outbox().enqueue(urls), ""};
        } catch (const AppError& e) {
          return {std::nullopt, e.what()};
        } catch (const std::exception&) {
          return {std::nullopt, N_("发给手机失败")};
        }
      },
      [this, alive, done](Packed packed) {
        if (alive.expired()) return;
        auto& job = packed.job;
        if (job) {
          auto row = TransferItem::make(TransferItem::Direction::send, phoneName, job->title,
                                        TransferState::waitingPhone, N_("手机打开网页后点「保存到手机」"));
          row.sessionId = job->sessionId;
          row.peerId = PeerDevice::phoneWebId;
          row.origin = TransferItem::Origin::phone;
          row.total = job->size;
          row.fileCount = job->count;
          row.localPath = job->localPath;
          s_.transfers.insertRow(row);
        } else {
          PeerDevice phone;
          phone.id = PeerDevice::phoneWebId;
          phone.name = phoneName;
          s_.transfers.fail(phone, packed.error, std::nullopt);
        }
        if (done) done(job, packed.error);
      });
}

void PhonePresence::downloaded(const std::string& sessionId) {
  s_.transfers.mark(sessionId, TransferState::completed, N_("手机已保存"));
  std::string title = N_("文件");
  for (auto& row : s_.transfers.items())
    if (row.sessionId == sessionId) {
      title = row.title;
      auto total = row.total;
      s_.transfers.mutate(row.id, [total](TransferItem& r) { r.done = total; });
      break;
    }
  s_.transfers.notify(N_("已发到手机"), title);
}

void PhonePresence::fileSaved(const fs::path& url, bool fromPhone) {
  const char* from = fromPhone ? phoneName : N_("门店码");
  if (fromPhone) {
    auto e = entry();
    noteOnlineAt(e && hostKnown_ ? std::optional(e->host) : std::nullopt);
  }
  struct stat st{};
  uint64_t size = ::stat(url.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  std::string name = url.filename().string();
  auto row = TransferItem::make(TransferItem::Direction::receive, from, name, TransferState::completed,
                                fromPhone ? N_("已保存") : N_("门店码投递"));
  row.total = row.done = size;
  row.origin = fromPhone ? TransferItem::Origin::phone : TransferItem::Origin::store;
  // A store-code file is nobody's conversation.
  if (fromPhone) row.peerId = PeerDevice::phoneWebId;
  row.fileCount = 1;
  row.localPath = url.string();
  s_.transfers.insertRow(row);
  tell_(events::WebFileArrived{url, fromPhone});
  s_.transfers.notify(fromPhone ? N_("手机发来文件") : N_("门店码收到文件"), name);
  HistoryItem item{makeUUID(), name, from, url.string(), "", secondsNow(), "recv"};
  item.origin = fromPhone ? HistoryItem::Origin::phone : HistoryItem::Origin::store;
  s_.history.add(std::move(item));
  if (!fromPhone) s_.store.noteIncoming(url);
}

}  // namespace tessora
