#include "booth/relay_server.h"

#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "net/connection.h"
#include "web/http_message.h"
#include "web/local_network.h"

using asio::ip::tcp;

namespace tessora {

namespace {

using http::htmlType, http::jsonType, http::textPlain;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view voidText = "这个码已经作废";
constexpr std::string_view notReadyText = "店里电脑还没准备好，请稍后再扫";

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimSlash(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// "http(s)://" + host [":" port] [path], in characters that cannot break a
// Location line or smuggle in credentials, a query or a fragment.
bool isHttpBase(std::string_view s) {
  if (s.empty() || s.size() > RelayServer::maxBaseLength) return false;
  size_t rest;
  if (startsWithNoCase(s, "http://")) {
    rest = 7;
  } else if (startsWithNoCase(s, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"<>\\^`{|}@?#").find(ch) != std::string_view::npos) return false;
  }
  auto host = s.substr(rest, s.find('/', rest) - rest);
  return !host.empty() && host.front() != ':';
}

// The host of a base as an IP address, when it is written as one.
std::optional<asio::ip::address> literalHost(std::string_view base) {
  auto start = base.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  auto hostPort = base.substr(start + 3, base.find('/', start + 3) - (start + 3));
  std::string host;
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(hostPort.substr(1, close - 1));
  } else {
    host = std::string(hostPort.substr(0, hostPort.find(':')));
  }
  asio::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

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
  if (RAND_bytes(p, int(n)) != 1) throw std::runtime_error("随机数生成失败");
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

// Codes opened are counted per /48 for IPv6: one home line holds many /64s.
std::string openerKey(asio::ip::address a) {
  a = unmapped(a);
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/48";
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string page(std::string_view message) {
  std::string out =
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Tessora门店码</title></head>"
      "<body style=\"margin:0;padding:72px 24px;font:18px/1.6 -apple-system,system-ui,sans-serif;"
      "text-align:center;color:#333;background:#f5f6f7\"><p>";
  out += message;
  out += "</p></body></html>";
  return out;
}

}  // namespace

struct RelayServer::Answer {
  std::string bytes;

  static Answer text(std::string_view status, std::string_view body) {
    return {http::response(status, textPlain, body)};
  }
  static Answer json(std::string_view body) { return {http::response("200 OK", jsonType, body)}; }
  static Answer html(std::string_view message) { return {http::response("404 Not Found", htmlType, page(message))}; }
  static Answer found(const std::string& location) {
    return {"HTTP/1.1 302 Found\r\nLocation: " + location +
            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n\r\n"};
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
      .maxPerAddress = config_.maxPerAddress,
      // An IPv6 host usually holds a whole /64, so that is what counts as one address.
      .ipv6Per64 = true,
      .addressCapEvictsOwn = false,
      .maxHeader = config_.maxHeader,
      .headEndWithinLimit = true,
      .headTooLargeText = "请求太大",
      .headReadSize = 16384,
      // The whole request (head and body) must arrive within this.
      .headTimeout = config_.requestTimeout,
      .headTimeoutCoversBody = true,
      .bodyReadSize = 16384,
      .sendTimeout = config_.sendTimeout,
      .closeDelay = config_.closeDelay,
  };
}

PinRules RelayServer::pinRules() const {
  return {.wrongPerAddress = config_.wrongPinsPerAddress,
          .wrongPerSession = config_.wrongPinsPerSession,
          .lockout = config_.pinLockout,
          .addressLockDoubles = true,
          .maxDoublings = 16};
}

RelayServer::RelayServer(NetContext& net, RelayConfig config)
    : net_(net), config_(std::move(config)), public_(trimSlash(config_.publicURL)) {}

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

asio::awaitable<void> RelayServer::handle(HttpConnection& c, HttpRequest& request) {
  auto refuse = [&](std::string_view status, std::string_view text) -> asio::awaitable<void> {
    auto bytes = Answer::text(status, text).bytes;
    co_await server_->answer(c, bytes);
  };
  std::string body;
  // Without a length a request has no body.
  auto plan = http::bodyPlanOf(request);
  if (request.method == "POST" && plan.mode != http::BodyMode::untilClose) {
    if (plan.mode == http::BodyMode::counted && plan.length < 0) {
      co_await refuse("400 Bad Request", "请求不对");
      co_return;
    }
    if (plan.mode == http::BodyMode::counted && uint64_t(plan.length) > config_.maxBody) {
      co_await refuse("413 Content Too Large", "请求太大");
      co_return;
    }
    std::function<bool(std::string_view)> sink = [&](std::string_view data) {
      if (body.size() + data.size() > config_.maxBody) return false;
      body.append(data);
      return true;
    };
    auto end = co_await server_->readBody(c, request, sink);
    if (end == HttpServer::BodyEnd::refused) {
      co_await refuse("413 Content Too Large", "请求太大");
      co_return;
    }
    if (end == HttpServer::BodyEnd::malformed) {
      co_await refuse("400 Bad Request", "请求不对");
      co_return;
    }
    if (end != HttpServer::BodyEnd::complete) co_return;
  }
  c.finishReading();
  auto answer = route(c, request.method, request.path, request.route, body);
  co_await server_->answer(c, answer.bytes);
}

RelayServer::Answer RelayServer::route(const HttpConnection& c, const std::string& method, const std::string& path,
                                       const std::string& route, const std::string& body) {
  if (method == "POST" && route == "/api/booth/open") return open(c, body);
  auto seg = http::splitNonEmpty(route, '/');
  if (method == "POST" && seg.size() == 4 && seg[0] == "api" && seg[1] == "booth") {
    std::string id(seg[2]);
    if (route == "/api/booth/" + id + "/announce") return announce(c, id, body);
    if (route == "/api/booth/" + id + "/close") return close(id, path);
  }
  if (method == "GET" && seg.size() == 2 && seg[0] == "b" && route == "/b/" + std::string(seg[1]))
    return redirect(c, std::string(seg[1]), path);
  return Answer::text("404 Not Found", "找不到页面");
}

RelayServer::Answer RelayServer::open(const HttpConnection& c, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Answer::text("400 Bad Request", "请求不对");
  std::string name = "Tessora";
  if (auto it = doc.find("name"); it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    name = cutUTF8(it->get<std::string>(), maxNameBytes);

  nlohmann::ordered_json answer;
  {
    std::lock_guard<std::mutex> g(mutex_);
    double t = now();
    if (sessions_.size() >= config_.maxSessions || t - lastSweep_ >= 1) sweepLocked(t);
    if (sessions_.size() >= config_.maxSessions) return Answer::text("503 Service Unavailable", "中转已满，请稍后再试");
    auto opener = openerKey(c.address);
    if (auto it = openedBy_.find(opener); it != openedBy_.end() && it->second >= config_.maxSessionsPerAddress)
      return Answer::text("429 Too Many Requests", "开着的码太多了，请稍后再试");
    std::string id;
    do {
      id = randomHex(5);
    } while (sessions_.count(id));
    Session s;
    s.pin = PinGuard::newPin();
    s.guard = PinGuard(pinRules());
    s.token = randomHex(12);
    s.name = name;
    s.owner = opener;
    // A code nobody announces for is a stranger's filler: it lasts minutes, not hours.
    s.granted = t + config_.lifetime;
    s.expires = std::min(s.granted, t + config_.unannouncedLifetime);
    answer["id"] = id;
    answer["pin"] = s.pin;
    answer["token"] = s.token;
    answer["name"] = s.name;
    answer["url"] = public_ + "/b/" + id + "?p=" + s.pin;
    answer["expires"] = s.granted;
    sessions_.emplace(id, std::move(s));
    ++openedBy_[opener];
  }
  return Answer::json(answer.dump());
}

RelayServer::Answer RelayServer::announce(const HttpConnection& c, const std::string& id, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Answer::text("400 Bad Request", "请求不对");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto token = text("token").value_or("");
  auto lan = text("lan"), wan = text("wan");
  if (lan) lan = trimSlash(*lan);
  if (wan) wan = trimSlash(*wan);
  bool usable = lan && wan && (lan->empty() || isHttpBase(*lan)) && (wan->empty() || isHttpBase(*wan));
  // Anyone may open a code here, so the addresses a code sends customers to
  // are held to what a shop can be: a local address on its own network, and
  // the public address the announce itself came from. Anything else would
  // make this relay a trusted-looking link to any site.
  if (usable && !lan->empty()) {
    auto host = literalHost(*lan);
    if (!host || !LocalNetwork::isLocalRange(*host)) lan = std::string();
  }
  if (usable && !wan->empty()) {
    auto host = literalHost(*wan);
    if (!host || *host != c.address) wan = std::string();
  }

  std::lock_guard<std::mutex> g(mutex_);
  auto it = findLive(id, now());
  if (it == sessions_.end() || !PinGuard::sameSecret(token, it->second.token))
    return Answer::text("404 Not Found", "找不到这个码");
  if (!usable) return Answer::text("400 Bad Request", "地址不对");
  it->second.lan = *lan;
  it->second.wan = *wan;
  it->second.expires = it->second.granted;
  return Answer::json("{\"ok\":true}");
}

RelayServer::Answer RelayServer::close(const std::string& id, const std::string& path) {
  auto token = http::decodedQuery(path, "token").value_or("");
  std::lock_guard<std::mutex> g(mutex_);
  auto it = findLive(id, now());
  if (it == sessions_.end() || !PinGuard::sameSecret(token, it->second.token))
    return Answer::text("404 Not Found", "找不到这个码");
  forget(it);
  return Answer::json("{\"ok\":true}");
}

RelayServer::Answer RelayServer::redirect(const HttpConnection& c, const std::string& id, const std::string& path) {
  // The path goes into the Location line as sent.
  for (char ch : path) {
    auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7F) return Answer::text("400 Bad Request", "请求不对");
  }
  auto pin = http::queryValue(path, "p").value_or("");
  std::string base;
  {
    std::lock_guard<std::mutex> g(mutex_);
    double t = now();
    auto it = findLive(id, t);
    if (it == sessions_.end()) return Answer::html(voidText);
    auto& s = it->second;
    // A locked code answers a right PIN as it answers a wrong one.
    if (!s.guard.admits(pin, s.pin, c.key, t)) return Answer::html(voidText);
    base = s.wan.empty() ? s.lan : s.wan;
  }
  if (base.empty()) return Answer::html(notReadyText);
  return Answer::found(base + path);
}

std::map<std::string, RelayServer::Session>::iterator RelayServer::findLive(const std::string& id, double t) {
  auto it = sessions_.find(id);
  if (it != sessions_.end() && t > it->second.expires) {
    forget(it);
    return sessions_.end();
  }
  return it;
}

void RelayServer::forget(std::map<std::string, Session>::iterator it) {
  if (auto o = openedBy_.find(it->second.owner); o != openedBy_.end() && --o->second == 0) openedBy_.erase(o);
  sessions_.erase(it);
}

void RelayServer::sweepLocked(double t) {
  lastSweep_ = t;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (t > it->second.expires) forget(it);
    it = next;
  }
}

std::optional<tcp::endpoint> parseListenAddress(std::string_view text) {
  while (!text.empty() && isWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhite(text.back())) text.remove_suffix(1);
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 address needs its brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return std::nullopt;
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(address, uint16_t(number));
  if (text.front() == '[') return std::nullopt;
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

int runRelay(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << "用法：tessora relay --listen 地址:端口 --public-url 公开网址\n"
                 "例如：tessora relay --listen 0.0.0.0:8080 --public-url https://relay.example.com\n";
  };
  std::optional<std::string> listen, publicURL;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&](std::string_view flag, std::optional<std::string>& out) {
      if (a == flag && i + 1 < args.size()) {
        out = args[++i];
        return true;
      }
      if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        out = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (value("--listen", listen) || value("--public-url", publicURL)) continue;
    std::cerr << "不认识的参数：" << a << "\n";
    usage();
    return 2;
  }
  if (!listen || !publicURL) {
    usage();
    return 2;
  }
  auto endpoint = parseListenAddress(*listen);
  if (!endpoint) {
    std::cerr << "监听地址不对：" << *listen << "\n";
    return 2;
  }
  auto base = trimSlash(*publicURL);
  if (!isHttpBase(base)) {
    std::cerr << "公开网址不对：" << *publicURL << "（要以 http:// 或 https:// 开头）\n";
    return 2;
  }

  // Set up before the server runs, so that Ctrl-C always ends it cleanly.
  asio::io_context signalsIo;
  asio::signal_set signals(signalsIo, SIGINT, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  {
    NetContext net(2);
    RelayConfig config;
    config.listen = *endpoint;
    config.publicURL = base;
    auto server = RelayServer::create(net, config);
    try {
      server->start();
    } catch (const std::exception& e) {
      std::cerr << "中转启动失败：" << endpointText(*endpoint) << "：" << e.what() << "\n";
      return 1;
    }
    std::cout << "中转已启动：" << endpointText(server->localEndpoint()) << "，公开地址 " << server->publicURL()
              << "\n"
              << std::flush;
    signals.async_wait([](const asio::error_code&, int) {});
    signalsIo.run();
    server->stop();
    net.stop();
    std::cout << "中转已停止\n" << std::flush;
  }
  return 0;
}

}  // namespace tessora
