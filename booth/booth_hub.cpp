#include "booth/booth_hub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "booth/store_page.h"
#include "core/names.h"
#include "persist/settings_store.h"
#include "web/http_gateway.h"
#include "web/http_message.h"
#include "web/page_language.h"

namespace fs = std::filesystem;

namespace tessora {

namespace {

constexpr std::string_view voidCode = N_("这个码已经作废");
constexpr std::string_view codeFull = N_("这个码能收的文件已经够多了，请让店员换一个码");
constexpr std::string_view shopDiskFull = N_("店里电脑的空间不够了，请告诉店员");
constexpr std::string_view askPinText = N_("请输入店里屏幕上的四位口令");
constexpr std::string_view wrongPinText = N_("口令不对，请看店里屏幕上的四位数字再输一次");
constexpr std::string_view retiredText = N_("这个码已停用，请扫店里屏幕上的新码");
constexpr size_t maxAddressesPerSession = 4096;

// How the store page tells the refusals apart; an unknown or closed code has none.
std::string_view reasonName(BoothHub::Admission a) {
  switch (a) {
    case BoothHub::Admission::noPin:
      return "noPin";
    case BoothHub::Admission::wrongPin:
      return "wrongPin";
    case BoothHub::Admission::locked:
      return "locked";
    case BoothHub::Admission::retired:
      return "retired";
    case BoothHub::Admission::admitted:
    case BoothHub::Admission::unknown:
      break;
  }
  return {};
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hexId(size_t length) {
  std::string id;
  for (char c : makeUUID())
    if (c != '-') id += char(std::tolower(static_cast<unsigned char>(c)));
  return id.substr(0, length);
}

// An empty path belongs to a session whose id got no folder. Deletion errors are dropped, as the
// destructor calls this too.
void removeQuietly(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BoothHub::BoothHub(BoothConfig config)
    : config_(std::move(config)),
      // A full table can at most retire codes (replaced once a while), never lock customers out.
      guard_(PinRules{.wrongPerAddress = config_.wrongPerAddress,
                      .lockout = config_.lockout,
                      .maxDoublings = config_.maxDoublings,
                      .maxAddresses = config_.maxGroups,
                      .lockWholeCode = false,
                      .forgetQuiet = true,
                      .keys = [](const std::string& client) { return std::vector{addressGroup(client)}; }}),
      codeByteLimit_(SettingsStore::defaultStoreCodeByteLimit) {
  if (config_.tempFolder.empty()) config_.tempFolder = fs::temp_directory_path();
  if (!config_.clock) config_.clock = wallClock;
}

BoothHub::~BoothHub() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [id, live] : items_) removeQuietly(live.dir);
}

double BoothHub::now() const { return config_.clock(); }

std::string BoothHub::trimSlash(std::string_view text) { return http::trimBase(text); }

fs::path BoothHub::scratchFolder(const fs::path& temp, const std::string& id) {
  // Inside this user's private folder: a shared temporary folder is open to others.
  return temp / ("tessora-" + std::to_string(::getuid())) / ("tessora-booth-" + id);
}

void BoothHub::sweep() {
  double t = now();
  std::vector<std::string> expired;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.closed || t > it->second.session.expires) {
        // Uploads under way keep their count; they were let in before the end.
        if (!it->second.closed) expired.push_back(it->first);
        removeQuietly(it->second.dir);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  tellEnded(expired);
}

void BoothHub::setOnEnded(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> g(lock_);
  onEnded_ = std::move(fn);
}

void BoothHub::tellEnded(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard<std::mutex> g(lock_);
    tell = onEnded_;
  }
  if (tell)
    for (auto& id : ids) tell(id);
}

StoreSession BoothHub::open(const std::string& name, const std::string& publicBase) {
  sweep();
  StoreSession s;
  s.id = hexId(10);
  s.pin = PinGuard::newPin();
  s.token = hexId(24);
  s.name = name;
  // The PIN travels as the query value "p", the one the routes in attach read back.
  s.url = trimSlash(publicBase) + "/b/" + s.id + "?p=" + s.pin;
  s.remote = false;
  s.expires = now() + config_.lifetime;
  adopt(s);
  // The caller gets a copy. Files received later are added to the hub's own session, which
  // session() returns.
  return s;
}

bool BoothHub::isPlainId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // isalnum follows the locale and may accept bytes from 0x80 up, so those are refused separately;
  // the cast is needed because a negative char is undefined there.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void BoothHub::adopt(const StoreSession& session) {
  sweep();
  // The id names a folder that is deleted later: only plain ids get one.
  fs::path dir;
  if (isPlainId(session.id)) {
    dir = scratchFolder(config_.tempFolder, session.id);
    std::error_code ec;
    ::mkdir(dir.parent_path().c_str(), 0700);
    // Creates the last level only, so the private parent must be made first. The code is
    // registered even if this fails.
    fs::create_directory(dir, ec);
  }
  std::lock_guard<std::mutex> g(lock_);
  Live live;
  live.session = session;
  live.dir = dir;
  // The limit is fixed here; a later setCodeByteLimit leaves this code as it is.
  live.counts->limit = codeByteLimit_;
  // Adopting an id again replaces the whole entry: tries, admitted addresses and counts start
  // afresh, while uploads already begun keep the counts they hold.
  items_[session.id] = std::move(live);
}

BoothHub::Verdict BoothHub::admit(const std::string& id, const std::string& pin, const std::string& client) {
  sweep();
  double t = now();
  std::function<void(const std::string&)> tell;
  Verdict v;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = items_.find(id);
    if (it == items_.end() || it->second.closed || t > it->second.session.expires) return v;
    auto& l = it->second;
    if (l.retired) {
      // Void for everyone new; a customer already sending keeps going until it expires.
      if (client.empty() || !l.admitted.count(client) || !PinGuard::sameSecret(pin, l.session.pin))
        return {Admission::retired, {}, 0};
      return {Admission::admitted, l.session.name, 0};
    }
    // A locked address is refused by every code, and its tries count for none.
    if (double left = guard_.lockedFor(client, t); left > 0) return {Admission::locked, {}, left};
    // No PIN at all is no guess (PINs are never empty): the page asks for one.
    if (pin.empty() && !l.session.pin.empty()) return {Admission::noPin, {}, 0};
    if (guard_.judge(pin, l.session.pin, client, t) == PinGuard::Verdict::admitted) {
      if (!client.empty() && l.admitted.size() < maxAddressesPerSession) l.admitted.insert(client);
      return {Admission::admitted, l.session.name, 0};
    }
    v = {Admission::wrongPin, {}, 0};
    if (double left = guard_.lockedFor(client, t); left > 0) v = {Admission::locked, {}, left};
    if (++l.wrong >= config_.wrongPerSession) {
      l.retired = true;
      l.session.expires = std::min(l.session.expires, t + config_.retiredLife);
      tell = onRetired_;
    }
  }
  if (tell) tell(id);
  return v;
}

// Counts as a try just as admit does; it only folds every refusal into nullopt.
std::optional<std::string> BoothHub::info(const std::string& id, const std::string& pin, const std::string& client) {
  auto v = admit(id, pin, client);
  if (v.admission != Admission::admitted) return std::nullopt;
  return v.name;
}

std::string BoothHub::refusalText(const Verdict& v, Language l) {
  switch (v.admission) {
    case Admission::noPin:
      return textIn(l, askPinText);
    case Admission::wrongPin:
      return textIn(l, wrongPinText);
    case Admission::locked: {
      auto minutes = std::max<long long>(1, static_cast<long long>(std::ceil(v.lockedFor / 60)));
      return textInN(l, "口令输错太多次，请 {0} 分钟后再试", "口令输错太多次，请 {0} 分钟后再试", uint64_t(minutes));
    }
    case Admission::retired:
      return textIn(l, retiredText);
    case Admission::admitted:
    case Admission::unknown:
      break;
  }
  return textIn(l, voidCode);
}

void BoothHub::setCodeByteLimit(int64_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  codeByteLimit_ = bytes;
}

void BoothHub::setOnRetired(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> g(lock_);
  onRetired_ = std::move(fn);
}

// The caller holds the lock and deletes the collected folders after releasing it, so slow disk
// work blocks no one. The entry stays in the map until the next sweep; the flag in the shared
// counts makes running uploads fail their next take.
void BoothHub::closeLocked(Live& live, std::vector<fs::path>& dirs) {
  live.closed = true;
  live.counts->closed = true;
  dirs.push_back(live.dir);
}

void BoothHub::closeRetired() {
  std::vector<fs::path> dirs;
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, live] : items_)
      if (live.retired && !live.closed) {
        closeLocked(live, dirs);
        ended.push_back(id);
      }
  }
  for (auto& d : dirs) removeQuietly(d);
  tellEnded(ended);
}

bool BoothHub::isRetired(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(id);
  return it != items_.end() && it->second.retired;
}

std::optional<CodeBytes> BoothHub::bytes(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return CodeBytes{it->second.counts->bytes, it->second.counts->underWay};
}

std::string BoothHub::addressGroup(const std::string& address) {
  // One host usually holds a whole IPv6 /64; anything that is no plain
  // address (already a group, or empty) counts as it is.
  asio::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  // IPv4-mapped addresses stay whole: their first eight bytes are all zero, so cutting them would
  // put every IPv4 customer into one group.
  if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return address;
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

// One upload's bytes, taken from its code's limit under the hub's lock.
class BoothHub::CodeQuota : public UploadQuota {
 public:
  // `counts` empty: no such code; every byte is refused.
  CodeQuota(BoothHub& hub, std::shared_ptr<Counts> counts) : hub_(hub), counts_(std::move(counts)) {}
  ~CodeQuota() override { settle(0); }
  bool take(uint64_t n) override {
    std::lock_guard<std::mutex> g(hub_.lock_);
    if (!roomLocked(n)) return false;
    counts_->underWay += n;
    taken_ += n;
    return true;
  }
  bool fits(uint64_t n) const override {
    std::lock_guard<std::mutex> g(hub_.lock_);
    return roomLocked(n);
  }
  void giveBack(uint64_t n) override {
    std::lock_guard<std::mutex> g(hub_.lock_);
    n = std::min(n, taken_);
    taken_ -= n;
    if (counts_) counts_->underWay -= std::min(counts_->underWay, n);
  }
  void settle(uint64_t saved) override {
    if (settled_) return;
    settled_ = true;
    std::lock_guard<std::mutex> g(hub_.lock_);
    if (!counts_) return;
    counts_->underWay -= std::min(counts_->underWay, taken_);
    counts_->bytes += int64_t(saved);
  }
  std::string_view refusal(UploadStop why) const override {
    if (why != UploadStop::quota) return shopDiskFull;
    return ended_ ? voidCode : codeFull;
  }
  bool open() const override {
    std::lock_guard<std::mutex> g(hub_.lock_);
    return counts_ && !counts_->closed;
  }

 private:
  // Under the hub's lock: whether `n` more bytes fit in an open code.
  bool roomLocked(uint64_t n) const {
    if (!counts_ || counts_->closed) {
      ended_ = true;
      return false;
    }
    auto& c = *counts_;
    uint64_t used = uint64_t(std::max<int64_t>(0, c.bytes)) + c.underWay;
    uint64_t limit = uint64_t(std::max<int64_t>(0, c.limit));
    // Comparing first keeps the unsigned subtraction from wrapping, and used + n is avoided
    // because it could overflow. With limit 100 and 90 used, 10 more fit and 11 do not.
    return used <= limit && limit - used >= n;
  }

  BoothHub& hub_;
  std::shared_ptr<Counts> counts_;
  uint64_t taken_ = 0;
  bool settled_ = false;
  // Mutable because the const check sets it; refusal reads it to tell a closed code from a full
  // one.
  mutable bool ended_ = false;
};

// Does not check the PIN, so admit has to come first. An unknown id still gets a quota, one that
// refuses everything.
std::unique_ptr<UploadQuota> BoothHub::quota(const std::string& id) {
  std::shared_ptr<Counts> counts;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = items_.find(id);
    if (it != items_.end()) counts = it->second.counts;
  }
  return std::make_unique<CodeQuota>(*this, std::move(counts));
}

void BoothHub::noteLocalFile(const std::string& id, const fs::path& url) {
  std::error_code ec;
  // Read before locking to keep disk access outside the mutex; a size that cannot be read is
  // listed as 0.
  auto size = fs::file_size(url, ec);
  StoreFile f{makeUUID(), url.filename().string(), ec ? 0 : int64_t(size), url.string(), now()};
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // Its bytes were counted by the upload's quota.
  it->second.session.files.push_back(f);
}

void BoothHub::close(const std::string& id, const std::string& token) {
  std::vector<fs::path> dirs;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    if (!token.empty() && !PinGuard::sameSecret(token, it->second.session.token)) return;
    closeLocked(it->second, dirs);
  }
  for (auto& d : dirs) removeQuietly(d);
  tellEnded({id});
}

std::optional<StoreSession> BoothHub::session(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second.session;
}

namespace {

using http::textPlain;

// The page as the browser asks for it; the English one is made once.
std::string_view storePageIn(Language l) {
  if (l == Language::zh) return storePage();
  static const std::string english = englishPage(storePage());
  return english;
}

// A hub that is gone serves nothing.
asio::awaitable<void> goneRoute(HTTPGateway& gw, HttpConnection& c) {
  co_await gw.reply(c, "404 Not Found", textPlain, N_("找不到页面"));
}

asio::awaitable<void> storePageRoute(HTTPGateway& gw, HttpConnection& c, const HttpRequest& r) {
  // The browser's key for its resumable uploads, before it makes any.
  auto headers = std::string(http::varyLanguage) + HTTPGateway::uploaderCookieLine(r);
  co_await gw.reply(c, "200 OK", "text/html; charset=utf-8", storePageIn(c.language), headers);
}

asio::awaitable<void> infoRoute(std::shared_ptr<BoothHub> hub, HTTPGateway& gw, HttpConnection& c,
                                const HttpRequest& r, std::string id) {
  auto v = hub->admit(id, http::queryValue(r.path, "p").value_or(""), c.host);
  std::string body;
  if (v.admission == BoothHub::Admission::admitted) {
    body = "{\"ok\":true,\"name\":" + http::jsonString(v.name) + "}";
  } else {
    body = "{\"ok\":false,\"error\":" + http::jsonString(BoothHub::refusalText(v, c.language));
    if (auto reason = reasonName(v.admission); !reason.empty()) body += ",\"reason\":\"" + std::string(reason) + "\"";
    body += "}";
  }
  co_await gw.reply(c, "200 OK", "application/json; charset=utf-8", body, http::varyLanguage);
}

asio::awaitable<void> uploadRoute(std::shared_ptr<BoothHub> hub, HTTPGateway& gw, HttpConnection& c,
                                  const HttpRequest& r, std::string id) {
  auto v = hub->admit(id, http::queryValue(r.path, "p").value_or(""), c.host);
  if (v.admission != BoothHub::Admission::admitted) {
    auto text = BoothHub::refusalText(v, c.language);
    co_await gw.reply(c, "400 Bad Request", textPlain, text);
    co_return;
  }
  auto relative = HTTPGateway::uploadRelative(r);
  auto folder = gw.cachedFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Named first: a temporary inside co_await is destroyed twice by GCC 12.
  std::function<void(const fs::path&)> claimed = [&gw, id](const fs::path& dest) { gw.noteBoothUpload(dest, id); };
  auto quota = hub->quota(id);
  UploadQuota* limit = quota.get();
  co_await gw.receiveUpload(c, folder, relative, r, claimed, limit);
}

// A code's count kept by an upload that outlives its request: the hub stays
// as long as the count does.
class HeldQuota : public UploadQuota {
 public:
  HeldQuota(std::shared_ptr<BoothHub> hub, std::unique_ptr<UploadQuota> inner)
      : hub_(std::move(hub)), inner_(std::move(inner)) {}
  ~HeldQuota() override { inner_.reset(); }
  bool take(uint64_t n) override { return inner_->take(n); }
  bool fits(uint64_t n) const override { return inner_->fits(n); }
  void giveBack(uint64_t n) override { inner_->giveBack(n); }
  void settle(uint64_t saved) override { inner_->settle(saved); }
  std::string_view refusal(UploadStop why) const override { return inner_->refusal(why); }
  bool open() const override { return inner_->open(); }

 private:
  std::shared_ptr<BoothHub> hub_;
  std::unique_ptr<UploadQuota> inner_;
};

// Resumable uploads under the code's address, with the PIN checked as for a whole upload.
asio::awaitable<void> tusRoute(std::shared_ptr<BoothHub> hub, HTTPGateway& gw, HttpConnection& c,
                               const HttpRequest& r, std::string code, std::string id) {
  auto pin = http::queryValue(r.path, "p").value_or("");
  // What the protocol offers is no secret of the code's.
  if (r.method != "OPTIONS") {
    auto v = hub->admit(code, pin, c.host);
    if (v.admission != BoothHub::Admission::admitted) {
      auto text = BoothHub::refusalText(v, c.language);
      co_await gw.reply(c, "400 Bad Request", textPlain, text);
      co_return;
    }
  }
  TusCall call;
  call.id = std::move(id);
  call.owner = {tus::uploaderOf(r.headers), code, c.key};
  call.location = "/b/" + code + "/tus/";
  // The address the customer goes on with carries the PIN as it was sent.
  if (!pin.empty()) call.query = "?p=" + pin;
  call.booth = code;
  if (r.method == "POST") call.quota = std::make_unique<HeldQuota>(hub, hub->quota(code));
  co_await gw.tus(c, r, std::move(call));
}

}  // namespace

GatewayHooks BoothHub::gatewayHooks(const std::shared_ptr<BoothHub>& hub) {
  using P = RoutePattern;
  std::weak_ptr<BoothHub> weak = hub;
  GatewayHooks hooks;
  hooks.onBoothFile = [weak](const std::string& id, const fs::path& dest) {
    if (auto h = weak.lock()) h->noteLocalFile(id, dest);
  };
  // Anyone may knock, under any name: each route checks the code's PIN.
  hooks.routes = {
      {{"GET"}, P::loose("/b/{}"), RouteAccess::customerPin,
       [weak](HTTPGateway& gw, HttpConnection& c, const HttpRequest& r, const RouteCall&) {
         return weak.expired() ? goneRoute(gw, c) : storePageRoute(gw, c, r);
       }},
      {{"GET"}, P::loose("/api/booth/{}/info", true), RouteAccess::customerPin,
       [weak](HTTPGateway& gw, HttpConnection& c, const HttpRequest& r, const RouteCall& call) {
         auto h = weak.lock();
         return h ? infoRoute(std::move(h), gw, c, r, call.captures.at(0)) : goneRoute(gw, c);
       }},
      // In "/b/upload" the two ends overlap and there is no id.
      {{"POST"}, P::between("/b/", "/upload"), RouteAccess::customerPin,
       [weak](HTTPGateway& gw, HttpConnection& c, const HttpRequest& r, const RouteCall& call) {
         auto h = weak.lock();
         return h ? uploadRoute(std::move(h), gw, c, r, call.captures.at(0)) : goneRoute(gw, c);
       }},
      {{"OPTIONS", "POST"}, P::segments("/b/{}/tus"), RouteAccess::customerPin,
       [weak](HTTPGateway& gw, HttpConnection& c, const HttpRequest& r, const RouteCall& call) {
         auto h = weak.lock();
         return h ? tusRoute(std::move(h), gw, c, r, call.captures.at(0), "") : goneRoute(gw, c);
       }},
      {{"OPTIONS", "HEAD", "PATCH", "DELETE"}, P::segments("/b/{}/tus/{}"), RouteAccess::customerPin,
       [weak](HTTPGateway& gw, HttpConnection& c, const HttpRequest& r, const RouteCall& call) {
         auto h = weak.lock();
         return h ? tusRoute(std::move(h), gw, c, r, call.captures.at(0), call.captures.at(1)) : goneRoute(gw, c);
       }},
  };
  // The code's uploads end with the code.
  hooks.attached = [weak](const std::shared_ptr<HTTPGateway>& gateway) {
    auto h = weak.lock();
    if (!h) return;
    std::weak_ptr<HTTPGateway> gw = gateway;
    h->setOnEnded([gw](const std::string& id) {
      if (auto g = gw.lock()) g->endUploads(id);
    });
  };
  return hooks;
}

}  // namespace tessora
