#include "relay/relay_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "net/connection.h"
#include "relay/shop_address.h"
#include "web/http_message.h"
#include "web/local_network.h"
#include "web/page_language.h"

using asio::ip::tcp;

namespace tessora {

namespace {

using http::htmlType, http::jsonType, http::textPlain;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view voidText = N_("这个码已经作废");
constexpr std::string_view notReadyText = N_("店里电脑还没准备好，请稍后再扫");


std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

void randomFill(unsigned char* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) throw std::runtime_error(N_("随机数生成失败"));
}

std::string randomHex(size_t bytes) {
  unsigned char b[32];
  randomFill(b, bytes);
  return hex(b, bytes);
}

// Cut at a character boundary.
std::string cutUTF8(std::string s, size_t bytes) {
  if (s.size() <= bytes) return s;
  while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
  s.resize(bytes);
  return s;
}

// Codes are counted per IPv4 address or IPv6 /64 (one shop) and per /48
// (one site); the second key is empty for IPv4.
std::pair<std::string, std::string> openerKeys(asio::ip::address a) {
  a = unmapped(a);
  if (a.is_v4()) return {a.to_string(), ""};
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  auto per64 = asio::ip::address_v6(bytes).to_string() + "/64";
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return {per64, asio::ip::address_v6(bytes).to_string() + "/48"};
}

// Where a wrong PIN is counted: the client (an IPv4 address or IPv6 /64),
// then for IPv6 its /56 and /48.
std::vector<std::string> guessKeys(const std::string& client) {
  asio::error_code ec;
  auto a = unmapped(asio::ip::make_address(client, ec));
  if (ec) return {client};
  if (a.is_v4()) return {a.to_string()};
  auto bytes = a.to_v6().to_bytes();
  uint64_t top = 0;
  for (int i = 0; i < 8; ++i) top = top << 8 | bytes[size_t(i)];
  auto key = [](int length, uint64_t prefix) {
    char text[32];
    std::snprintf(text, sizeof text, "%d/%016llx", length, static_cast<unsigned long long>(prefix));
    return std::string(text);
  };
  return {key(64, top), key(56, top & ~uint64_t(0xFF)), key(48, top & ~uint64_t(0xFFFF))};
}

// The value of one cookie in a Cookie header.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

constexpr std::string_view passCookie = "tessora_pass";

std::string pageHead(Language l) {
  return "<!doctype html><html lang=\"" + std::string(l == Language::zh ? "zh-CN" : "en") +
         "\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
         textIn(l, N_("Tessora门店码")) +
         "</title></head>"
         "<body style=\"margin:0;padding:72px 24px;font:18px/1.6 -apple-system,system-ui,sans-serif;"
         "text-align:center;color:#333;background:#f5f6f7\">";
}

std::string page(std::string_view message, Language l) {
  return pageHead(l) + "<p>" + textIn(l, message) + "</p></body></html>";
}

// Submits to the same address with the PIN as `p`, as the QR link carries it.
std::string pinPage(Language l) {
  return pageHead(l) + "<p>" + textIn(l, N_("请输入店里屏幕上的四位口令")) +
         "</p>"
         "<form method=\"get\"><input name=\"p\" inputmode=\"numeric\" pattern=\"[0-9]{4}\" maxlength=\"4\" "
         "autocomplete=\"one-time-code\" required autofocus style=\"font-size:24px;width:6em;text-align:center\"> "
         "<button style=\"font-size:20px\">" +
         textIn(l, N_("确定")) + "</button></form></body></html>";
}

}  // namespace

// An answer as the handlers decide it; its texts are put in the request's
// language when it is sent.
struct RelayServer::Answer {
  enum class Kind { text, json, page, pinForm, raw };
  Kind kind;
  std::string status;
  std::string body;  // text, page: a text of Tessora's own; json, raw: as sent

  static Answer text(std::string_view status, std::string_view body) {
    return {Kind::text, std::string(status), std::string(body)};
  }
  static Answer json(std::string_view body) { return {Kind::json, "200 OK", std::string(body)}; }
  static Answer html(std::string_view message) { return {Kind::page, "404 Not Found", std::string(message)}; }
  static Answer pinForm() { return {Kind::pinForm, "200 OK", {}}; }
  static Answer found(const std::string& location, const std::string& cookie) {
    return {Kind::raw, {},
            "HTTP/1.1 302 Found\r\nLocation: " + location + (cookie.empty() ? "" : "\r\nSet-Cookie: " + cookie) +
                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n"
                "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n\r\n"};
  }

  std::string bytes(Language l) const {
    switch (kind) {
      case Kind::text: return http::response(status, textPlain, textIn(l, body), http::varyLanguage);
      case Kind::json: return http::response(status, jsonType, body);
      case Kind::page: return http::response(status, htmlType, page(body, l), http::varyLanguage);
      case Kind::pinForm: return http::response(status, htmlType, pinPage(l), http::varyLanguage);
      case Kind::raw: break;
    }
    return body;
  }
};

std::shared_ptr<RelayServer> RelayServer::create(NetContext& net, RelayConfig config) {
  auto relay = std::shared_ptr<RelayServer>(new RelayServer(net, std::move(config)));
  std::weak_ptr<RelayServer> weak = relay;
  relay->server_ = HttpServer::create(net, relay->serverConfig(), [weak](HttpConnection& c, HttpRequest& r) {
    return handle(weak, c, r);
  });
  return relay;
}

HttpServerConfig RelayServer::serverConfig() const {
  return {
      .maxConnections = config_.maxConnections,
      // Behind the proxy every connection comes from loopback: a cap per
      // address would be one cap for all clients. The proxy bounds each
      // client's connections, and the whole request is there when it passes it on.
      .maxPerAddress = config_.behindProxy ? config_.maxConnections : config_.maxPerAddress,
      // An IPv6 host usually holds a whole /64, so that is what counts as one address.
      .ipv6Per64 = true,
      .addressCapEvictsOwn = false,
      .maxHeader = config_.maxHeader,
      .headEndWithinLimit = true,
      .headTooLargeText = N_("请求太大"),
      .headReadSize = 16384,
      // The whole request (head and body) must arrive within this.
      .headTimeout = config_.requestTimeout,
      .headTimeoutCoversBody = true,
      .bodyReadSize = 16384,
      .sendTimeout = config_.sendTimeout,
      .closeDelay = config_.closeDelay,
  };
}

RelayServer::RelayServer(NetContext& net, RelayConfig config)
    : net_(net),
      config_(std::move(config)),
      public_(http::trimBase(config_.publicURL)),
      localOnly_(config_.listen.address().is_loopback() && !config_.behindProxy) {
  pinCounters_.max = config_.maxPinCounters;
}

PinRules RelayServer::pinRules() {
  // The code never closes here: a stranger cannot shut customers out.
  return {.wrongPerAddress = config_.wrongPinsPerAddress,
          .lockout = config_.pinLockout,
          .maxDoublings = 16,
          .lockWholeCode = false,
          .keys = guessKeys,
          .wrongPerWiderGroup = {config_.wrongPinsPer56, config_.wrongPinsPer48},
          .judgedWrongInAll = config_.wrongPinsPerCode,
          .pool = &pinCounters_};
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::start() {
  stop();
  auto acceptor = std::make_shared<tcp::acceptor>(net_.strand());
  acceptor->open(config_.listen.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(config_.listen);
  acceptor->listen(asio::socket_base::max_listen_connections);
  server_->start(acceptor);
  sweepTimer_ = std::make_shared<asio::steady_timer>(net_.strand());
  asio::co_spawn(sweepTimer_->get_executor(), sweepLoop(weak_from_this(), sweepTimer_, config_.sweepEvery),
                 asio::detached);
}

void RelayServer::stop() {
  if (server_) server_->stop();
  if (sweepTimer_) {
    auto t = std::move(sweepTimer_);
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

tcp::endpoint RelayServer::localEndpoint() const { return server_->localEndpoint(); }

size_t RelayServer::sessionCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sessions_.size();
}

size_t RelayServer::pinCounterCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return pinCounters_.used;
}

double RelayServer::now() const {
  if (config_.clock) return config_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> RelayServer::sweepLoop(std::weak_ptr<RelayServer> weak, std::shared_ptr<asio::steady_timer> timer,
                                             std::chrono::milliseconds every) {
  for (;;) {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(tupled);
    if (ec) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->sweepLocked(self->now());
  }
}

asio::awaitable<void> RelayServer::handle(std::weak_ptr<RelayServer> weak, HttpConnection& c, HttpRequest& r) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->handle(c, r);
}

bool RelayServer::takeForwardedClient(HttpConnection& c, const HttpRequest& r) {
  if (!config_.behindProxy || !c.address.is_loopback()) return true;
  // Without the header every client would be this host, and one stranger's
  // wrong PINs would lock all of them: a proxy that does not say is refused.
  auto forwarded = r.header("x-forwarded-for");
  if (forwarded.empty()) return false;
  // The proxy appends the address it took the connection from; whatever
  // stands before it is the client's own say.
  std::string_view last(forwarded);
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  last = http::trimmed(last);
  if (last.size() >= 2 && last.front() == '[' && last.back() == ']') last = last.substr(1, last.size() - 2);
  asio::error_code ec;
  auto client = asio::ip::make_address(std::string(last), ec);
  if (ec || (client.is_v6() && client.to_v6().scope_id() != 0)) return false;
  server_->rekey(c, client);
  return true;
}

asio::awaitable<void> RelayServer::handle(HttpConnection& c, HttpRequest& request) {
  auto refuse = [&](std::string_view status, std::string_view text) -> asio::awaitable<void> {
    auto bytes = Answer::text(status, text).bytes(c.language);
    co_await server_->answer(c, bytes);
  };
  if (!takeForwardedClient(c, request)) {
    co_await refuse("400 Bad Request", N_("请求不对"));
    co_return;
  }
  std::string body;
  // Without a length a request has no body.
  auto plan = http::bodyPlanOf(request);
  if (request.method == "POST" && plan.mode != http::BodyMode::untilClose) {
    if (plan.mode == http::BodyMode::counted && plan.length < 0) {
      co_await refuse("400 Bad Request", N_("请求不对"));
      co_return;
    }
    if (plan.mode == http::BodyMode::counted && uint64_t(plan.length) > config_.maxBody) {
      co_await refuse("413 Content Too Large", N_("请求太大"));
      co_return;
    }
    std::function<bool(std::string_view)> sink = [&](std::string_view data) {
      if (body.size() + data.size() > config_.maxBody) return false;
      body.append(data);
      return true;
    };
    auto end = co_await server_->readBody(c, request, sink);
    if (end == HttpServer::BodyEnd::refused) {
      co_await refuse("413 Content Too Large", N_("请求太大"));
      co_return;
    }
    if (end == HttpServer::BodyEnd::malformed) {
      co_await refuse("400 Bad Request", N_("请求不对"));
      co_return;
    }
    if (end != HttpServer::BodyEnd::complete) co_return;
  }
  c.finishReading();
  auto answer = route(c, request, body);
  co_await server_->answer(c, answer.bytes(c.language));
}

RouteTable<RelayServer::Handler> RelayServer::makeRoutes() {
  using P = RoutePattern;
  using C = const std::vector<std::string>&;
  // Every route is public; the tokens and PINs guard the codes.
  RouteTable<Handler> table;
  table.add({{"POST"}, P::segments("/api/booth/open"), RouteAccess::anyone,
             [](RelayServer& s, const HttpConnection& c, const HttpRequest&, const std::string& body, C) {
               return s.open(c, body);
             }});
  table.add({{"POST"}, P::segments("/api/booth/{}/announce"), RouteAccess::anyone,
             [](RelayServer& s, const HttpConnection& c, const HttpRequest&, const std::string& body, C id) {
               return s.announce(c, id[0], body);
             }});
  table.add({{"POST"}, P::segments("/api/booth/{}/close"), RouteAccess::anyone,
             [](RelayServer& s, const HttpConnection&, const HttpRequest& r, const std::string&, C id) {
               return s.close(id[0], r.path);
             }});
  table.add({{"GET"}, P::segments("/b/{}"), RouteAccess::anyone,
             [](RelayServer& s, const HttpConnection& c, const HttpRequest& r, const std::string&, C id) {
               return s.redirect(c, id[0], r);
             }});
  return table;
}

RelayServer::Answer RelayServer::route(const HttpConnection& c, const HttpRequest& r, const std::string& body) {
  auto found = routes_.find(r.method, r.route);
  // The relay knows nothing of its callers' networks: only public routes pass.
  auto no = [] { return false; };
  CallerFacts stranger{.onLocalNetwork = no, .namesThisComputer = no, .invited = no};
  if (!found || accessRefusal(found->route->access, stranger) != AccessRefusal::none)
    return Answer::text("404 Not Found", N_("找不到页面"));
  return found->route->handler(*this, c, r, body, found->captures);
}

RelayServer::Answer RelayServer::open(const HttpConnection& c, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Answer::text("400 Bad Request", N_("请求不对"));
  std::string name = "Tessora";
  if (auto it = doc.find("name"); it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    name = cutUTF8(it->get<std::string>(), maxNameBytes);

  nlohmann::ordered_json answer;
  {
    std::lock_guard<std::mutex> g(mutex_);
    double t = now();
    sweepLocked(t);
    // A full table waits for codes to end; it never pushes a live one out.
    if (sessions_.size() >= config_.maxSessions) return Answer::text("503 Service Unavailable", N_("中转已满，请稍后再试"));
    auto [owner, owner48] = openerKeys(c.address);
    auto held = [&](const std::string& key) {
      auto it = openedBy_.find(key);
      return it == openedBy_.end() ? size_t(0) : it->second;
    };
    if (held(owner) >= config_.maxSessionsPerAddress || (!owner48.empty() && held(owner48) >= config_.maxSessionsPer48))
      return Answer::text("429 Too Many Requests", N_("开着的码太多了，请稍后再试"));
    std::string id;
    do {
      id = randomHex(5);
    } while (sessions_.count(id));
    Session s(pinRules());
    s.pin = PinGuard::newPin();
    s.token = randomHex(12);
    s.pass = randomHex(16);
    s.name = name;
    s.owner = owner;
    s.owner48 = owner48;
    // A code nobody announces a usable address for is a stranger's filler:
    // it lasts minutes, not hours.
    s.granted = t + config_.lifetime;
    answer["id"] = id;
    answer["pin"] = s.pin;
    answer["token"] = s.token;
    answer["name"] = s.name;
    answer["url"] = public_ + "/b/" + id + "?p=" + s.pin;
    answer["expires"] = s.granted;
    auto& stored = sessions_.emplace(id, std::move(s)).first->second;
    setExpiry(id, stored, std::min(stored.granted, t + config_.unannouncedLifetime));
    ++openedBy_[owner];
    if (!owner48.empty()) ++openedBy_[owner48];
  }
  return Answer::json(answer.dump());
}

RelayServer::Answer RelayServer::announce(const HttpConnection& c, const std::string& id, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Answer::text("400 Bad Request", N_("请求不对"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto token = text("token").value_or("");
  auto lan = text("lan"), wan = text("wan");
  // Anyone may open a code here, so the addresses a code sends customers to
  // are held to what a shop can be: a private address on its own network,
  // and the public address the announce itself came from. Anything else is
  // kept empty, never redirected to.
  std::string lanBase = lan ? acceptedLanBase(http::trimBase(*lan)) : "";
  std::string wanBase = wan ? acceptedWanBase(http::trimBase(*wan), c.address, localOnly_) : "";

  std::lock_guard<std::mutex> g(mutex_);
  auto it = findLive(id, now());
  if (it == sessions_.end() || !PinGuard::sameSecret(token, it->second.token))
    return Answer::text("404 Not Found", N_("找不到这个码"));
  if (!lan || !wan) return Answer::text("400 Bad Request", N_("地址不对"));
  auto& s = it->second;
  s.lan = lanBase;
  s.wan = wanBase;
  // Only an address customers can be sent to earns the full lifetime.
  if (!(lanBase.empty() && wanBase.empty()) && s.expires < s.granted) setExpiry(id, s, s.granted);
  nlohmann::ordered_json answer = {{"ok", true}, {"lan", lanBase}, {"wan", wanBase}};
  return Answer::json(answer.dump());
}

RelayServer::Answer RelayServer::close(const std::string& id, const std::string& path) {
  auto token = http::decodedQuery(path, "token").value_or("");
  std::lock_guard<std::mutex> g(mutex_);
  auto it = findLive(id, now());
  if (it == sessions_.end() || !PinGuard::sameSecret(token, it->second.token))
    return Answer::text("404 Not Found", N_("找不到这个码"));
  forget(it);
  return Answer::json("{\"ok\":true}");
}

RelayServer::Answer RelayServer::redirect(const HttpConnection& c, const std::string& id, const HttpRequest& r) {
  const auto& path = r.path;
  // The path goes into the Location line as sent.
  for (char ch : path) {
    auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7F) return Answer::text("400 Bad Request", N_("请求不对"));
  }
  auto pin = http::queryValue(path, "p").value_or("");
  // A typed short address carries no PIN: asked for, not counted, and the
  // same form whether the code exists or not.
  if (pin.empty()) return Answer::pinForm();
  auto pass = cookieValue(r.header("cookie"), passCookie).value_or("");
  std::string base, cookie;
  {
    std::lock_guard<std::mutex> g(mutex_);
    double t = now();
    auto it = findLive(id, t);
    if (it == sessions_.end()) return Answer::html(voidText);
    auto& s = it->second;
    // A browser already sent on keeps its way in whatever its address did
    // since; a locked address answers a right PIN as it answers a wrong one.
    bool sentBefore = PinGuard::sameSecret(pin, s.pin) && PinGuard::sameSecret(pass, s.pass);
    auto verdict = sentBefore ? Verdict::admitted : judge(s, c.address, pin, t);
    if (verdict == Verdict::refused) return Answer::html(voidText);
    base = s.wan.empty() ? s.lan : s.wan;
    // An unjudged visit gets no pass: it would tell whether its PIN was right.
    if (verdict == Verdict::admitted) {
      auto left = static_cast<long long>(std::max(0.0, s.expires - t)) + 1;
      cookie = std::string(passCookie) + "=" + s.pass + "; Path=/b/" + id + "; Max-Age=" + std::to_string(left) +
               "; HttpOnly; SameSite=Lax";
      if (startsWithNoCase(public_, "https://")) cookie += "; Secure";
    }
  }
  if (base.empty()) return Answer::html(notReadyText);
  return Answer::found(base + path, cookie);
}

RelayServer::Verdict RelayServer::judge(Session& s, const asio::ip::address& client, std::string_view pin, double t) {
  switch (s.guard.judge(pin, s.pin, client.to_string(), t)) {
    case PinGuard::Verdict::admitted:
      return Verdict::admitted;
    case PinGuard::Verdict::unjudged:
      return Verdict::unjudged;
    case PinGuard::Verdict::wrong:
    case PinGuard::Verdict::locked:
      break;
  }
  return Verdict::refused;
}

std::map<std::string, RelayServer::Session>::iterator RelayServer::findLive(const std::string& id, double t) {
  auto it = sessions_.find(id);
  if (it != sessions_.end() && t > it->second.expires) {
    forget(it);
    return sessions_.end();
  }
  return it;
}

void RelayServer::setExpiry(const std::string& id, Session& s, double expires) {
  byExpiry_.erase({s.expires, id});
  s.expires = expires;
  byExpiry_.insert({expires, id});
}

void RelayServer::forget(std::map<std::string, Session>::iterator it) {
  for (const auto* key : {&it->second.owner, &it->second.owner48}) {
    if (key->empty()) continue;
    if (auto o = openedBy_.find(*key); o != openedBy_.end() && --o->second == 0) openedBy_.erase(o);
  }
  byExpiry_.erase({it->second.expires, it->first});
  sessions_.erase(it);
}

void RelayServer::sweepLocked(double t) {
  // Only the codes that have ended are visited.
  while (!byExpiry_.empty() && t > byExpiry_.begin()->first) {
    auto it = sessions_.find(byExpiry_.begin()->second);
    if (it == sessions_.end()) {
      byExpiry_.erase(byExpiry_.begin());
      continue;
    }
    forget(it);
  }
}

}  // namespace tessora
