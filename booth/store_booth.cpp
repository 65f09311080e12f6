#include "booth/store_booth.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "booth/http_client.h"
#include "booth/port_opener.h"
#include "core/names.h"
#include "persist/settings_store.h"
#include "core/language.h"

namespace fs = std::filesystem;

namespace tessora {

namespace {

constexpr const char* relayDown = N_("连不上中转。先让顾客连店里 Wi-Fi 扫，或找人看设置里的高级项。");
constexpr const char* lanHint = N_("请让顾客关掉流量，连店里 Wi-Fi 再扫。");
constexpr const char* renewedNotice = N_("有人在乱试码，已换新码");
constexpr const char* renewSoonNotice = N_("有人在乱试码，这个码已停用，稍后自动换新码");

// Strips ASCII white space only, so a setting made of blanks ends with a == b, comes back empty
// and counts as not set. " ab " gives a = 1, b = 3 and the result "ab".
std::string trimmed(const std::string& s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && white(s[a])) ++a;
  while (b > a && white(s[b - 1])) --b;
  return s.substr(a, b - a);
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The hub callback is set only once a shared_ptr owns the booth, because it needs a weak pointer.
// A strong one would make a cycle, as the booth holds the hub. The callback posts to `loop`, held
// by reference, so the loop must outlive it.
std::shared_ptr<StoreBooth> StoreBooth::create(MainLoop& loop, BlockingPool& pool, SettingsStore& settings,
                                               std::shared_ptr<BoothHub> hub,
                                               std::function<std::vector<std::string>()> localIPs,
                                               StoreBoothConfig config) {
  auto booth = std::shared_ptr<StoreBooth>(
      new StoreBooth(loop, pool, settings, std::move(hub), std::move(localIPs), std::move(config)));
  std::weak_ptr<StoreBooth> weak = booth;
  booth->hub_->setOnRetired([weak, &loop](const std::string& id) {
    loop.post([weak, id] {
      if (auto self = weak.lock()) self->retired(id);
    });
  });
  return booth;
}

StoreBooth::StoreBooth(MainLoop& loop, BlockingPool& pool, SettingsStore& settings, std::shared_ptr<BoothHub> hub,
                       std::function<std::vector<std::string>()> localIPs, StoreBoothConfig config)
    : loop_(loop),
      pool_(pool),
      settings_(settings),
      hub_(std::move(hub)),
      localIPs_(std::move(localIPs)),
      config_(std::move(config)) {
  // Shared with the pool's work, which may finish after the booth is gone.
  auto opener = std::make_shared<PortOpener>();
  if (!config_.openHTTP)
    config_.openHTTP = [opener](uint16_t port, const std::vector<std::string>& ips) { return opener->openHTTP(port, ips); };
  if (!config_.closeLast) config_.closeLast = [opener] { opener->closeLast(); };
  if (!config_.clock) config_.clock = wallClock;
}

// `work` runs off the main loop, so callers give it copies and not `this`; `done` receives the
// booth as an argument instead. The booth must already be owned by a shared_ptr, or the weak
// pointer is empty and every result is dropped.
template <class R>
void StoreBooth::background(std::function<R()> work, std::function<void(StoreBooth&, R)> done) {
  std::weak_ptr<StoreBooth> weak = weak_from_this();
  pool_.run(std::move(work), [weak, done = std::move(done)](R result) {
    if (auto self = weak.lock()) done(*self, std::move(result));
  });
}

bool StoreBooth::probingAllowed() const { return config_.mayProbeRouter; }

// The first local address wins, and loopback stands in when there is none. The port is one below
// the one in the settings: 8000 there gives 7999 here.
std::string StoreBooth::lanBase() const {
  auto ips = localIPs_ ? localIPs_() : std::vector<std::string>{};
  std::string host = ips.empty() ? "127.0.0.1" : ips.front();
  return "http://" + host + ":" + std::to_string(uint16_t(settings_.port() - 1));
}

void StoreBooth::open() {
  assertOnMain(loop_);
  errorText_.clear();
  probing_ = false;
  opening_ = false;
  hub_->setCodeByteLimit(settings_.storeCodeByteLimit());
  auto relay = trimmed(settings_.storeRelayURL());
  if (!relay.empty()) {
    setReach(N_("码给顾客扫。文件直达本机，不走中转的流量。"));
    changed.emit();
    openAtRelay(BoothHub::trimSlash(relay));
    return;
  }
  auto publicURL = trimmed(settings_.storePublicURL());
  if (!publicURL.empty()) {
    session_ = hub_->open(settings_.deviceName(), BoothHub::trimSlash(publicURL));
    setReach(N_("按设置里填的外网地址亮码。"));
    changed.emit();
    return;
  }
  session_ = hub_->open(settings_.deviceName(), lanBase());
  setReach(lanHint);
  if (probingAllowed()) {
    probeToken_ = makeUUID();
    probing_ = true;
    setReach(N_("正在试着让顾客用流量也能扫…"));
    auto token = probeToken_;
    auto id = session_->id;
    mapPort([token, id](StoreBooth& self, std::optional<std::string> base) {
          if (self.probeToken_ != token || !self.session_ || self.session_->id != id) {
            // Closed or renewed meanwhile: the mapping just made is not wanted.
            if (base) self.pool_.post(self.config_.closeLast);
            return;
          }
          self.probing_ = false;
          if (base) {
            self.session_->url = BoothHub::trimSlash(*base) + "/b/" + id + "?p=" + self.session_->pin;
            self.setReach(N_("顾客可以用手机流量扫，不用连店里网。若打不开，让他连店里 Wi-Fi。"), true);
          } else {
            self.setReach(N_("请让顾客关掉流量，连店里 Wi-Fi 再扫。不用改设置。"));
          }
          self.changed.emit();
        });
  }
  changed.emit();
}

void StoreBooth::mapPort(std::function<void(StoreBooth&, std::optional<std::string>)> done) {
  uint16_t port = uint16_t(settings_.port() - 1);
  auto ips = localIPs_ ? localIPs_() : std::vector<std::string>{};
  auto openHTTP = config_.openHTTP;
  auto closeLast = config_.closeLast;
  background<std::optional<std::string>>(
      [=] {
        closeLast();
        return openHTTP(port, ips);
      },
      std::move(done));
}

void StoreBooth::openAtRelay(const std::string& base) {
  auto address = base + "/api/booth/open";
  if (!HttpClient::isValidURL(address)) {
    errorText_ = N_("中转网址不对");
    changed.emit();
    return;
  }
  // A close or a new code meanwhile makes this answer stale.
  auto token = probeToken_ = makeUUID();
  relayBase_ = base;
  nlohmann::json request = {{"name", settings_.deviceName()}};
  auto body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto timeout = config_.relayTimeout;
  opening_ = true;
  background<HttpResult>([=] { return HttpClient::post(address, "application/json", body, timeout); },
                         [token, base](StoreBooth& self, HttpResult r) {
                           if (self.probeToken_ != token) {
                             // Nobody shows this code: without a close it would stay open at the relay.
                             if (r.transportOk && r.status == 200) {
                               try {
                                 auto j = nlohmann::json::parse(r.body);
                                 if (j.is_object() && j.contains("id") && j["id"].is_string() &&
                                     BoothHub::isPlainId(j["id"].get<std::string>())) {
                                   std::string t = j.contains("token") && j["token"].is_string()
                                                       ? j["token"].get<std::string>()
                                                       : std::string();
                                   if (t.empty() || BoothHub::isPlainId(t))
                                     self.farewell(base, j["id"].get<std::string>(), t);
                                 }
                               } catch (const std::exception&) {
                               }
                             }
                             return;
                           }
                           self.opening_ = false;
                           if (!r.transportOk) {
                             self.errorText_ = relayDown;
                             self.changed.emit();
                             return;
                           }
                           nlohmann::json j;
                           bool isJSON = true;
                           try {
                             j = nlohmann::json::parse(r.body);
                           } catch (const std::exception&) {
                             isJSON = false;
                           }
                           if (r.status == 200 && !isJSON) {
                             self.errorText_ = relayDown;
                           } else if (r.status == 200 && j.is_object() && j.contains("id") && j["id"].is_string() &&
                                      BoothHub::isPlainId(j["id"].get<std::string>()) &&
                                      (!j.contains("token") || !j["token"].is_string() ||
                                       BoothHub::isPlainId(j["token"].get<std::string>()) ||
                                       j["token"].get<std::string>().empty())) {
                             // The id and token go into paths and addresses: a relay
                             // that sends anything but letters and digits is refused.
                             auto str = [&](const char* k, std::string fallback) {
                               return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : fallback;
                             };
                             StoreSession s;
                             s.id = j["id"].get<std::string>();
                             s.pin = str("pin", "");
                             s.token = str("token", "");
                             s.name = str("name", self.settings_.deviceName());
                             s.url = str("url", "");
                             s.remote = true;
                             s.expires = j.contains("expires") && j["expires"].is_number() ? j["expires"].get<double>()
                                                                                          : self.config_.clock() + 7200;
                             self.session_ = s;
                             self.errorText_.clear();
                             self.hub_->adopt(s);
                             self.startDirect(base, s);
                           } else {
                             self.errorText_ = N_("中转没有收下开门请求");
                           }
                           self.changed.emit();
                         });
}

// lanBase() is worked out anew each time, so a changed local address reaches the relay with the
// next announce. An empty `wan` means no public address is known.
void StoreBooth::announce(const std::string& base, const StoreSession& session, const std::string& wan) {
  nlohmann::ordered_json j = {{"token", session.token}, {"lan", lanBase()}, {"wan", wan}};
  auto body = j.dump();
  auto url = base + "/api/booth/" + session.id + "/announce";
  auto timeout = config_.relayTimeout;
  // The answer does not matter: the next announce comes soon. One at a time:
  // a relay that does not answer must not fill the pool with announces.
  if (announcing_->exchange(true)) return;
  // The task shares the flag instead of pointing at the booth, so it can clear it even after the
  // booth is gone.
  pool_.post([url, body, timeout, busy = announcing_] {
    HttpClient::post(url, "application/json", body, timeout);
    *busy = false;
  });
}

void StoreBooth::startDirect(const std::string& base, const StoreSession& session) {
  uint64_t generation = ++pollGeneration_;
  auto wan = BoothHub::trimSlash(settings_.storePublicURL());
  announce(base, session, wan);
  if (wan.empty() && probingAllowed()) {
    probing_ = true;
    setReach(N_("正在试着让顾客用流量也能转到本机…"));
    auto id = session.id;
    mapPort([=](StoreBooth& self, std::optional<std::string> found) {
          if (!self.session_ || self.session_->id != id || self.pollGeneration_ != generation) {
            if (found) self.pool_.post(self.config_.closeLast);
            return;
          }
          self.probing_ = false;
          std::string newWan;
          if (found) {
            self.setReach(N_("顾客用流量扫码后会转到本机。若打不开，让他连店里 Wi-Fi。"));
            newWan = BoothHub::trimSlash(*found);
            self.announce(base, *self.session_, newWan);
          } else {
            self.setReach(N_("请让顾客关掉流量，连店里 Wi-Fi 再扫。中转只指路，文件不经过服务器。"));
          }
          self.changed.emit();
          self.announceTick(base, id, generation, newWan);
        });
    return;
  }
  announceTick(base, session.id, generation, wan);
}

// A chain of single timers: each tick checks that its code is still shown, announces, and sets the
// next. Nothing has to be cancelled; a stale tick returns without setting another.
void StoreBooth::announceTick(const std::string& base, const std::string& id, uint64_t generation, std::string wan) {
  std::weak_ptr<StoreBooth> weak = weak_from_this();
  loop_.postAfter(config_.announceEvery, [weak, base, id, generation, wan] {
    auto self = weak.lock();
    if (!self || self->pollGeneration_ != generation || !self->session_ || self->session_->id != id) return;
    self->announce(base, *self->session_, wan);
    self->announceTick(base, id, generation, wan);
  });
}

void StoreBooth::close() {
  assertOnMain(loop_);
  ++pollGeneration_;
  probeToken_ = makeUUID();
  probing_ = false;
  pool_.post(config_.closeLast);
  if (session_) {
    hub_->close(session_->id, session_->token);
    if (session_->remote && !relayBase_.empty()) farewell(relayBase_, session_->id, session_->token);
  }
  // Codes replaced after guessing still let their customers in: closing means all of them.
  hub_->closeRetired();
  opening_ = false;
  session_.reset();
  errorText_.clear();
  setReach("");
  notice_.clear();
  renewWaiting_ = false;
  changed.emit();
}

// Ignores codes that are not shown and repeats while a renewal is waiting. With the default gap of
// 60 s, a code retired 20 s after the last renewal waits 40 s; the first one is replaced at once.
void StoreBooth::retired(const std::string& id) {
  if (!session_ || session_->id != id || renewWaiting_) return;
  auto now = std::chrono::steady_clock::now();
  if (!lastRenewal_ || now - *lastRenewal_ >= config_.renewGap) return renew();
  renewWaiting_ = true;
  notice_ = renewSoonNotice;
  changed.emit();
  std::weak_ptr<StoreBooth> weak = weak_from_this();
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*lastRenewal_ + config_.renewGap - now);
  // close() clears the flag and the session, so a timer left over from before does nothing.
  loop_.postAfter(wait, [weak, id] {
    auto self = weak.lock();
    if (!self || !self->renewWaiting_ || !self->session_ || self->session_->id != id) return;
    self->renewWaiting_ = false;
    self->renew();
  });
}

void StoreBooth::renew() {
  // Steady time, so setting the computer's clock neither shortens nor stretches the gap.
  lastRenewal_ = std::chrono::steady_clock::now();
  // As close: the running probe and announce loop belong to the old code.
  // Unlike close, the hub keeps the old code a while for the customers it let in.
  ++pollGeneration_;
  probeToken_ = makeUUID();
  probing_ = false;
  pool_.post(config_.closeLast);
  if (session_ && session_->remote && !relayBase_.empty()) farewell(relayBase_, session_->id, session_->token);
  // Cleared because a relay code arrives later: until then no retired code is on show.
  session_.reset();
  opening_ = false;
  notice_ = renewedNotice;
  open();
}

// One close request to the relay, said once: by the pool, or by whoever
// waits for it before the pool got to it.
struct StoreBooth::Farewell {
  std::string url;
  std::atomic<bool> started{false};
  std::promise<void> done;
  // Must stay below `done`: members are initialised in the order they are declared.
  std::shared_future<void> said = done.get_future().share();

  void say(std::chrono::milliseconds timeout) {
    // The first caller sends; a second one returns at once without waiting. To wait for the end,
    // use `said`.
    if (started.exchange(true)) return;
    // The timeout is cut to whole seconds: 1500 ms becomes 1 s, and anything under 1000 ms would
    // become 0. This is why waitForFarewells() passes at least 1000 ms.
    HttpClient::post(url, "", "", std::chrono::duration_cast<std::chrono::seconds>(timeout));
    // Set whatever the relay answered: it means the request is over, not that it was accepted.
    done.set_value();
  }
};

void StoreBooth::farewell(const std::string& base, const std::string& id, const std::string& token) {
  // Finished farewells are dropped here, so the list does not grow with each code; a wait of zero
  // only asks whether one is done.
  std::erase_if(farewells_, [](auto& f) {
    return f->said.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto f = std::make_shared<Farewell>();
  f->url = base + "/api/booth/" + id + "/close?token=" + token;
  farewells_.push_back(f);
  // The task owns a share of the farewell, so it may outlive both the list and the booth.
  pool_.post([f, timeout = config_.relayTimeout] { f->say(timeout); });
}

void StoreBooth::waitForFarewells(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  // Whatever still waits in the pool goes now, from here, newest first; then
  // the ones the pool has under way get what time is left.
  for (auto it = farewells_.rbegin(); it != farewells_.rend() && left().count() > 0; ++it)
    (*it)->say(std::max(left(), std::chrono::milliseconds(1000)));
  // All share one deadline, so three stuck requests cost the remaining time once, not three times.
  for (auto& f : farewells_) f->said.wait_until(until);
  farewells_.clear();
}

// Adds a received file to the shown code's list, unless its path or name is already there. Without
// a code the file is not listed.
void StoreBooth::noteIncoming(const fs::path& url) {
  if (!session_) return;
  auto name = url.filename().string();
  for (auto& f : session_->files)
    if (f.path == url.string() || f.name == name) return;
  // With an error code file_size() does not throw; a file that cannot be measured is listed with
  // size 0.
  std::error_code ec;
  auto size = fs::file_size(url, ec);
  session_->files.push_back({makeUUID(), name, ec ? 0 : int64_t(size), url.string(), config_.clock()});
  changed.emit();
}

}  // namespace tessora
