#include "web/http_gateway.h"
#include "web/resumable_upload.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/names.h"
#include "net/connection.h"
#include "persist/settings_store.h"
#include "transfer/recv_session.h"
#include "web/local_network.h"
#include "web/page_language.h"
#include "web/phone_page.h"
#include "web/route_access.h"

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace tessora {

namespace {

using http::jsonType, http::textPlain;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

std::vector<std::string_view> segments(std::string_view route) { return http::splitNonEmpty(route, '/'); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr const char* linkAccount = "phoneLink";
constexpr std::string_view scanText = N_("请用手机扫电脑上的二维码打开");
constexpr std::string_view refuseText = N_("电脑设置了全部拒收");
constexpr size_t keyBytes = 16;

// The page as the browser asks for it; the English one is made once.
std::string_view phonePageIn(Language l) {
  if (l == Language::zh) return phonePage();
  static const std::string english = englishPage(phonePage());
  return english;
}

std::string base64url(const unsigned char* p, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

bool wellFormedKey(std::string_view k) {
  if (k.size() != (keyBytes * 8 + 5) / 6) return false;
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string newKey() {
  unsigned char b[keyBytes];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error(N_("随机数生成失败"));
  return base64url(b, sizeof b);
}

// The cookie is derived from the key, so a new key voids every old cookie.
std::string cookieFor(const std::string& key) {
  static constexpr std::string_view label = "tessora phone cookie";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(label.data()),
            label.size(), mac, &len))
    throw std::runtime_error("HMAC");
  return base64url(mac, len);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<asio::ip::address> interfaceAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.emplace_back(asio::ip::make_address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.emplace_back(asio::ip::make_address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::shared_ptr<HTTPGateway> HTTPGateway::create(MainLoop& loop, NetContext& net, SettingsStore& settings,
                                                 GatewayConfig config, GatewayHooks hooks) {
  auto gateway =
      std::shared_ptr<HTTPGateway>(new HTTPGateway(loop, net, settings, std::move(config), std::move(hooks)));
  std::weak_ptr<HTTPGateway> weak = gateway;
  gateway->server_ = HttpServer::create(net, gateway->serverConfig(), [weak](HttpConnection& c, HttpRequest& r) {
    return handle(weak, c, r);
  });
  gateway->followReceiveMode();
  auto strand = net.strand();
  asio::co_spawn(strand, sweepEvery(weak, strand), asio::detached);
  if (gateway->hooks_.attached) gateway->hooks_.attached(gateway);
  return gateway;
}

void HTTPGateway::followReceiveMode() {
  // The setting changes after its announcement: read it once the change is done.
  std::weak_ptr<HTTPGateway> weak = weak_from_this();
  settings_.willChange.connect([weak](const std::string& key) {
    if (key != "receiveMode") return;
    auto g = weak.lock();
    if (!g) return;
    g->loop_.post([weak] {
      if (auto g = weak.lock()) g->refusing_ = g->settings_.receiveMode() == ReceiveMode::off;
    });
  });
}

std::string HTTPGateway::phoneLinkKey() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!linkKey_.empty()) return linkKey_;
  }
  auto stored = settings_.credentials().get(linkAccount);
  if (stored && wellFormedKey(*stored)) {
    useKey(*stored);
  } else {
    auto key = newKey();
    // Not kept (a locked keyring): the key still works until the program ends.
    settings_.credentials().set(linkAccount, key);
    useKey(key);
  }
  std::lock_guard<std::mutex> g(mutex_);
  return linkKey_;
}

void HTTPGateway::renewPhoneLink() {
  auto key = newKey();
  // An old key that stays stored would let its phones back in at the next
  // start: when the new one cannot be kept, the old one goes anyway.
  if (!settings_.credentials().set(linkAccount, key)) settings_.credentials().remove(linkAccount);
  useKey(key);
}

void HTTPGateway::useKey(const std::string& key) {
  auto cookie = cookieFor(key);
  std::lock_guard<std::mutex> g(mutex_);
  linkKey_ = key;
  cookieValue_ = std::move(cookie);
}

bool HTTPGateway::keyMatches(std::string_view key) const {
  std::lock_guard<std::mutex> g(mutex_);
  return sameSecret(key, linkKey_);
}

bool HTTPGateway::invited(const HttpRequest& r) const {
  auto it = r.headers.find("cookie");
  if (it == r.headers.end()) return false;
  std::string expected;
  {
    std::lock_guard<std::mutex> g(mutex_);
    expected = cookieValue_;
  }
  bool found = false;
  for (auto piece : http::splitNonEmpty(it->second, ';')) {
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != cookieName) continue;
    // Every copy is compared: a stale one from an older key may come first.
    found = sameSecret(piece.substr(eq + 1), expected) || found;
  }
  return found;
}

bool HTTPGateway::fromOwnPage(const HttpRequest& r) {
  auto site = r.headers.find("sec-fetch-site");
  if (site != r.headers.end() && lowered(site->second) != "same-origin") return false;
  auto origin = r.headers.find("origin");
  if (origin == r.headers.end()) return true;  // not a browser's cross-origin request
  auto host = r.headers.find("host");
  return host != r.headers.end() && lowered(origin->second) == "http://" + lowered(host->second);
}

bool HTTPGateway::hostIsOurs(const HttpRequest& r) {
  auto it = r.headers.find("host");
  if (it == r.headers.end()) return false;
  std::string host = lowered(it->second);
  std::string name;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    auto rest = std::string_view(host).substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    name = host.substr(1, close - 1);
    name = name.substr(0, name.find('%'));
  } else {
    auto colon = host.find(':');
    if (colon != std::string::npos) {
      if (!allDigits(std::string_view(host).substr(colon + 1))) return false;
      host.resize(colon);
    }
    name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  if (name.empty()) return false;
  if (name == "localhost" || name == localName_) return true;
  asio::error_code ec;
  auto address = asio::ip::make_address(name, ec);
  return !ec && isOwnAddress(address);
}

bool HTTPGateway::isOwnAddress(const asio::ip::address& address) {
  auto a = unmapped(address);
  if (a.is_loopback()) return true;
  std::lock_guard<std::mutex> g(mutex_);
  auto listed = [&] { return std::find(ownAddresses_.begin(), ownAddresses_.end(), a) != ownAddresses_.end(); };
  if (listed()) return true;
  // Addresses come and go with the network; a stranger's wrong names make
  // us look again at most once a second.
  auto now = std::chrono::steady_clock::now();
  if (now - addressesRead_ < std::chrono::seconds(1)) return false;
  addressesRead_ = now;
  ownAddresses_ = interfaceAddresses();
  return listed();
}

HttpServerConfig HTTPGateway::serverConfig() const {
  // The core's defaults are this server's rules; the limits are the gateway's own.
  HttpServerConfig server;
  server.maxConnections = config_.maxConnections;
  server.maxPerAddress = config_.maxPerAddress;
  server.headerBudget = config_.headerBudget;
  server.headTimeout = config_.headerTimeout;
  server.bodyFirstIdle = config_.firstIdle;
  server.bodyIdle = config_.idle;
  server.minBodyRate = config_.minBodyRate;
  server.rateGrace = config_.rateGrace;
  server.rateWindow = config_.rateWindow;
  server.sendTimeout = config_.sendStall;
  server.closeDelay = config_.closeDelay;
  return server;
}

asio::awaitable<void> HTTPGateway::handle(std::weak_ptr<HTTPGateway> weak, HttpConnection& c, HttpRequest& r) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->route(c, r);
}

HTTPGateway::HTTPGateway(MainLoop& loop, NetContext& net, SettingsStore& settings, GatewayConfig config,
                         GatewayHooks hooks)
    : loop_(loop),
      net_(net),
      settings_(settings),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      temp_(config_.tempFolder.empty() ? fs::temp_directory_path() : config_.tempFolder),
      outbox_(temp_),
      uploads_(config_.uploadClock, config_.uploadLimits) {
  routes_.add(ownRoutes());
  routes_.add(std::move(hooks_.routes));
  // sendfile(2) has no MSG_NOSIGNAL: a phone that leaves mid-download must
  // not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  room_.freeSpace = config_.freeSpace;
  const char* home = std::getenv("HOME");
  cachedFolder_ = home ? fs::path(home) : fs::path("/");
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) localName_ = lowered(name) + ".local";
}

HTTPGateway::~HTTPGateway() { stop(); }

void HTTPGateway::stop() {
  isListening_ = false;
  if (server_) server_->stop();
  acceptor_.reset();
}

void HTTPGateway::start() {
  isListening_ = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    cachedName_ = settings_.deviceName();
    cachedFolder_ = settings_.receiveFolder();
  }
  room_.setReserve(uint64_t(std::max<int64_t>(0, settings_.uploadFreeReserve())));
  removeLeftovers(settings_.receiveFolder());
  refusing_ = settings_.receiveMode() == ReceiveMode::off;
  // A kept key lets earlier phones in at once; a new one is made only when
  // someone asks for the address (a self-check run never does).
  bool haveKey = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    haveKey = !linkKey_.empty();
  }
  if (!haveKey) {
    if (auto stored = settings_.credentials().get(linkAccount); stored && wellFormedKey(*stored)) useKey(*stored);
  }
  {
    auto addresses = interfaceAddresses();
    std::lock_guard<std::mutex> g(mutex_);
    ownAddresses_ = std::move(addresses);
    addressesRead_ = std::chrono::steady_clock::now();
  }
  {
    // Subnets are read again on every start: addresses change with the network.
    auto local = config_.isLocal;
    if (!local) local = [net = LocalNetwork::current()](const asio::ip::address& a) { return net.contains(a); };
    std::lock_guard<std::mutex> g(mutex_);
    isLocal_ = std::move(local);
  }
  uint16_t port = config_.listenPort.value_or(uint16_t(settings_.port() - 1));
  // The same port keeps its listener: closing it first would race the new bind.
  if (acceptor_ && port != 0 && port == boundPort_) {
    isListening_ = true;
    return;
  }
  stop();
  try {
    acceptor_ = std::make_shared<tcp::acceptor>(NetFactory::listen(net_.strand(), port));
  } catch (const std::exception& e) {
    acceptor_.reset();
    ::syslog(LOG_ERR, N_("网页通道启动失败：%s"), e.what());
    return;
  }
  asio::error_code ec;
  boundPort_ = acceptor_->local_endpoint(ec).port();
  isListening_ = true;
  server_->start(acceptor_);
}

void HTTPGateway::pingPhone(const HttpConnection& c, bool pair) {
  std::weak_ptr<HTTPGateway> weak = weak_from_this();
  loop_.post([weak, host = c.host, pair] {
    if (auto g = weak.lock(); g && g->hooks_.onPhonePing) g->hooks_.onPhonePing(host, pair);
  });
}

std::filesystem::path HTTPGateway::cachedFolder() const {
  std::lock_guard<std::mutex> g(mutex_);
  return cachedFolder_;
}

std::string HTTPGateway::cachedName() const {
  std::lock_guard<std::mutex> g(mutex_);
  return cachedName_;
}

std::optional<std::string> HTTPGateway::lastSavedPath() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastSavedPath_;
}

void HTTPGateway::noteBoothUpload(const fs::path& dest, const std::string& sessionId) {
  std::lock_guard<std::mutex> g(mutex_);
  boothUpload_[dest.string()] = sessionId;
}

void HTTPGateway::notePoll(const std::string& phoneId) {
  // Only invited phones poll, but their ids are whatever they send: a few dozen are kept.
  constexpr size_t maxKept = 64;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mutex_);
  if (!polled_.count(phoneId) && polled_.size() >= maxKept) {
    std::erase_if(polled_, [&](const auto& e) { return now - e.second > config_.phoneOpenFor; });
    if (polled_.size() >= maxKept) {
      auto oldest = std::min_element(polled_.begin(), polled_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      polled_.erase(oldest);
    }
  }
  polled_[phoneId] = now;
}

size_t HTTPGateway::otherPhonesOpen(const std::string& phoneId) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mutex_);
  return std::count_if(polled_.begin(), polled_.end(),
                       [&](const auto& e) { return e.first != phoneId && now - e.second <= config_.phoneOpenFor; });
}

std::vector<GatewayRoute> HTTPGateway::ownRoutes() {
  using P = RoutePattern;
  using A = RouteAccess;
  using R = const RouteCall&;
  return {
      // The pages' icon: the same for everyone.
      {{"GET"}, P::segments("/favicon.svg"), A::anyone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest&, R) { return g.reply(c, "200 OK", "image/svg+xml", pageIcon()); }},
      {{"GET"}, P::segments("/favicon.ico"), A::anyone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest&, R) { return g.reply(c, "200 OK", "image/svg+xml", pageIcon()); }},
      {{"GET"}, P::segments("/"), A::localPage,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R call) { return g.pageRoute(c, r, call); }},
      {{"GET"}, P::between("/index"), A::localPage,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R call) { return g.pageRoute(c, r, call); }},
      {{"GET"}, P::segments("/api/outbox"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R) { return g.outboxRoute(c, r); }},
      {{"GET", "HEAD"}, P::segments("/download"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R) { return g.serveOutboxFile(c, r); }},
      {{"GET", "HEAD"}, P::between("/file/"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R) { return g.serveOutboxFile(c, r); }},
      {{"GET"}, P::segments("/api/info"), A::localPage,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest&, R call) { return g.infoRoute(c, call); }},
      {{"POST"}, P::segments("/upload"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R) { return g.uploadRoute(c, r); }},
      {{"OPTIONS", "POST"}, P::segments("/tus"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R) { return g.phoneTus(c, r, ""); }},
      {{"OPTIONS", "HEAD", "PATCH", "DELETE"}, P::segments("/tus/{}"), A::invitedPhone,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest& r, R call) {
         return g.phoneTus(c, r, call.captures.at(0));
       }},
      // Opening a code is the computer's, never a customer's.
      {{"POST"}, P::segments("/api/booth/open"), A::customerPin,
       [](HTTPGateway& g, HttpConnection& c, const HttpRequest&, R) {
         return g.reply(c, "404 Not Found", textPlain, N_("请在电脑上点门店码"));
       }},
  };
}

asio::awaitable<void> HTTPGateway::route(HttpConnection& c, const HttpRequest& r) {
  auto found = routes_.find(r.method, r.route);
  // What no route takes is answered as not found, after the checks of a local page.
  auto access = found ? found->route->access : RouteAccess::localPage;
  std::optional<bool> phoneSeen;
  auto isPhone = [&] {
    if (!phoneSeen) phoneSeen = invited(r);
    return *phoneSeen;
  };
  // A port mapped on the router must expose the store code, not the phones'
  // files: from outside the local network only the booth routes answer.
  // DNS rebinding: a page under another name must not reach the phones'
  // routes. The store code is reached under outside names too (the router's
  // public address); its PIN guards it.
  CallerFacts caller{
      .onLocalNetwork =
          [&] {
            auto isLocal = [this] {
              std::lock_guard<std::mutex> g(mutex_);
              return isLocal_;
            }();
            return isLocal && isLocal(c.address);
          },
      .namesThisComputer = [&] { return hostIsOurs(r); },
      .invited = isPhone,
  };
  switch (accessRefusal(access, caller)) {
    case AccessRefusal::outsideNetwork:
      co_await reply(c, "404 Not Found", textPlain, N_("找不到页面"));
      co_return;
    case AccessRefusal::foreignName:
      co_await reply(c, "421 Misdirected Request", textPlain, N_("请用电脑上显示的地址打开"));
      co_return;
    case AccessRefusal::notInvited:
      // An invited phone is never refused here, so nobody is marked trusted.
      co_await reply(c, "403 Forbidden", textPlain, scanText);
      co_return;
    case AccessRefusal::none:
      break;
  }
  RouteCall call;
  if (access != RouteAccess::anyone) {
    call.invited = isPhone();
    // An invited phone never loses its place to strangers who fill the server.
    if (call.invited) c.markTrusted();
  }
  if (found) {
    call.captures = std::move(found->captures);
    co_await found->route->handler(*this, c, r, call);
  } else if (r.method == "OPTIONS") {
    // Nothing here is for other origins: no pre-flight passes (the uploads'
    // OPTIONS is tus's own question, asked by the page itself).
    co_await reply(c, "405 Method Not Allowed", textPlain, N_("不支持这种请求"), "Allow: GET, HEAD, POST\r\n");
  } else {
    co_await reply(c, "404 Not Found", textPlain, N_("找不到页面"));
  }
}

asio::awaitable<void> HTTPGateway::pageRoute(HttpConnection& c, const HttpRequest& r, const RouteCall& call) {
  auto key = http::decodedQuery(r.path, "k");
  if (key && keyMatches(*key)) {
    // The invitation becomes a cookie, and the key leaves the address bar.
    pingPhone(c, true);
    std::string cookie;
    {
      std::lock_guard<std::mutex> g(mutex_);
      cookie = cookieValue_;
    }
    auto headers = "Set-Cookie: " + std::string(cookieName) + "=" + cookie +
                   "; Max-Age=31536000; Path=/; HttpOnly; SameSite=Strict\r\nLocation: /\r\n";
    co_await reply(c, "303 See Other", textPlain, "", headers);
    co_return;
  }
  if (call.invited) pingPhone(c, true);
  // An invited phone's key for its resumable uploads, before it makes any.
  auto headers = "Referrer-Policy: no-referrer\r\n" + std::string(http::varyLanguage) +
                 (call.invited ? uploaderCookieLine(r) : std::string());
  co_await reply(c, "200 OK", "text/html; charset=utf-8", phonePageIn(c.language), headers);
}

asio::awaitable<void> HTTPGateway::outboxRoute(HttpConnection& c, const HttpRequest& r) {
  pingPhone(c, false);
  auto from = http::decodedQuery(r.path, "from").value_or("");
  notePoll(from);
  auto body = outbox_.outboxJSON(from, c.language);
  // An archive's name follows the browser's language.
  co_await reply(c, "200 OK", jsonType, body, http::varyLanguage);
}

asio::awaitable<void> HTTPGateway::infoRoute(HttpConnection& c, const RouteCall& call) {
  if (call.invited) pingPhone(c, true);
  auto body = PhoneOutbox::infoJSON(cachedName());
  co_await reply(c, "200 OK", jsonType, body);
}

asio::awaitable<void> HTTPGateway::uploadRoute(HttpConnection& c, const HttpRequest& r) {
  // The cookie is same-site, and a site is not a port: a page on another
  // port of this computer would carry it in a form post. Browsers say where
  // a post comes from; only the gateway's own page may send one.
  if (!fromOwnPage(r)) {
    co_await reply(c, "403 Forbidden", textPlain, N_("只能从电脑给的网页发送"));
    co_return;
  }
  pingPhone(c, true);
  if (refusing_) {
    co_await refusePhoneUpload(c, r);
  } else {
    co_await phoneUpload(c, r);
  }
}

asio::awaitable<void> HTTPGateway::serveOutboxFile(HttpConnection& c, const HttpRequest& r) {
  auto raw = http::queryValue(r.path, "id").value_or("");
  if (raw.empty() && startsWith(r.route, "/file/")) {
    auto seg = segments(std::string_view(r.route).substr(6));
    raw = seg.empty() ? "" : std::string(seg[0]);
  }
  auto id = http::percentDecode(raw).value_or(raw);
  auto item = outbox_.file(id);
  if (!item) {
    co_await reply(c, "404 Not Found", textPlain, N_("找不到文件"));
    co_return;
  }
  bool attach = http::decodedQuery(r.path, "save").value_or("") == "1";
  co_await replyFile(c, *item, r, attach);
}

asio::awaitable<void> HTTPGateway::refusePhoneUpload(HttpConnection& c, const HttpRequest& r) {
  // The invited phone's body is read and dropped first: a browser cut off
  // mid-body reports a network error, and the page would then say the file
  // reached the computer.
  std::function<bool(std::string_view)> drop = [](std::string_view) { return true; };
  auto end = co_await server_->readBody(c, r, drop);
  if (end == HttpServer::BodyEnd::broken) co_return;
  co_await reply(c, "403 Forbidden", textPlain, refuseText);
}

asio::awaitable<void> HTTPGateway::reply(HttpConnection& c, std::string_view status, std::string_view type,
                                         std::string_view body, std::string_view headers) {
  // A text of Tessora's own reaches a browser in the language it asks for.
  if (type == textPlain && !body.empty()) {
    auto text = textIn(c.language, body);
    auto bytes = http::response(status, type, text, std::string(headers) + std::string(http::varyLanguage));
    co_await server_->answer(c, bytes);
    co_return;
  }
  auto bytes = http::response(status, type, body, headers);
  co_await server_->answer(c, bytes);
}

namespace {

http::FileStamp stampOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
          int64_t(st.st_mtim.tv_nsec)};
}

std::optional<std::string_view> headerOf(const HttpRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

asio::awaitable<void> HTTPGateway::replyFile(HttpConnection& c, const PhoneOutFile& item, const HttpRequest& r,
                                             bool attach) {
  int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    co_await reply(c, "404 Not Found", textPlain, N_("找不到文件"));
    co_return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto stamp = stampOf(st);
  const auto validators = http::validatorsOf(stamp, int64_t(std::time(nullptr)));
  const bool headOnly = r.method == "HEAD";
  auto plan = http::planRange(headerOf(r, "range"), headerOf(r, "if-range"), stamp.size, validators);
  if (plan.outcome == http::RangeOutcome::unsatisfiable) {
    co_await server_->answer(c, http::unsatisfiableRange(plan.total, headOnly, textIn(c.language, http::unsatisfiableText)));
    co_return;
  }
  auto type = http::mimeType(item.name);
  auto head = http::fileHead(type, plan, http::disposition(type, attach), PhoneOutbox::shownName(item, c.language), validators);
  // An archive's name follows the browser's language.
  head.insert(head.size() - 2, http::varyLanguage);
  // Named first: GCC 12 can resume a co_await inside an if condition at the wrong point.
  bool headSent = co_await server_->send(c, head);
  if (!headSent) co_return;
  if (headOnly) co_return;

  // A file changed under the send must not reach the phone looking whole:
  // the last byte goes only once every byte before it is known to be of the
  // version the head named. Only the bytes asked for are read.
  auto unchanged = [&] {
    struct stat now{};
    return ::fstat(fd, &now) == 0 && stampOf(now) == stamp;
  };
  enum class End { sent, changed, broken };
  auto end = End::sent;
  asio::error_code ec;
  c.socket.native_non_blocking(true, ec);
  off_t offset = off_t(plan.first);
  uint64_t remaining = plan.length;
  while (remaining > 1 && end == End::sent) {
    ssize_t n = ::sendfile(c.socket.native_handle(), fd, &offset, std::min<uint64_t>(remaining - 1, http::bodyPieceSize));
    if (n > 0) {
      remaining -= uint64_t(n);
      if (!unchanged()) end = End::changed;
    } else if (n == 0) {
      end = End::changed;  // the file got shorter
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        end = End::broken;
        break;
      }
      c.setDeadline(config_.sendStall);
      auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_write, tupled);
      c.clearDeadline();
      if (wec) end = End::broken;
    }
  }
  if (remaining == 1 && end == End::sent) {
    char last = 0;
    if (::pread(fd, &last, 1, offset) != 1 || !unchanged()) {
      end = End::changed;
    } else {
      bool lastSent = co_await server_->send(c, std::string_view(&last, 1));
      if (lastSent) remaining = 0;
      else end = End::broken;
    }
  }
  if (end == End::changed) co_return;
  // Handed to the kernel is not yet received: a phone that drops off now
  // must not count as having the file. What it did receive of a cut send
  // counts towards a download it resumes later.
  bool arrived = false;
  if (end == End::sent) arrived = co_await delivered(c);
  uint64_t received = arrived ? plan.length : ackedBody(c, head.size(), plan.length - remaining);
  if (arrived || received > 0) {
    if (auto session = outbox_.markDelivered(item.id, validators.etag, plan.first, received, plan.total, !arrived,
                                             tus::uploaderOf(r.headers))) {
      std::weak_ptr<HTTPGateway> weak = weak_from_this();
      loop_.post([weak, s = *session] {
        if (auto g = weak.lock(); g && g->hooks_.onPhoneDownloaded) g->hooks_.onPhoneDownloaded(s);
      });
    }
  }
  if (end == End::sent) co_await server_->linger(c);
}

uint64_t HTTPGateway::ackedBody(HttpConnection& c, uint64_t headBytes, uint64_t bodyBytes) {
  // Sent minus what still waits for the peer's acknowledgement; the kernel
  // keeps both counts after a reset.
  int unacked = 0;
  if (::ioctl(c.socket.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) return 0;
  uint64_t acked = headBytes + bodyBytes - std::min<uint64_t>(uint64_t(unacked), headBytes + bodyBytes);
  return acked > headBytes ? acked - headBytes : 0;
}

asio::awaitable<bool> HTTPGateway::delivered(HttpConnection& c) {
  asio::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return false;
  // A browser closes once it has read the whole body. One that closes with
  // bytes unread resets instead, though its kernel may have acknowledged them.
  c.setDeadline(config_.sendStall);
  std::vector<char> sink(4096);
  for (;;) {
    auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), tupled);
    if (rec == asio::error::eof) break;
    if (rec) co_return false;
  }
  // A client that half-closed early: its end of the stream says nothing
  // about the body, so wait for its acknowledgements too.
  asio::steady_timer tick(c.socket.get_executor());
  int fd = c.socket.native_handle();
  while (!c.timedOut) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) co_return false;
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) co_return false;
    if (unacked == 0) {
      c.clearDeadline();
      co_return true;
    }
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(tupled);
  }
  co_return false;
}

}  // namespace tessora
