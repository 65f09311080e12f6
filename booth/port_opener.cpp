#include "booth/port_opener.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "web/http_message.h"

namespace tessora {
namespace {

constexpr std::string_view searchTargets[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};
// Version 2 of the IP service is accepted in a description although no search asks for it by name.
constexpr std::string_view wanServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
// This bounds one whole request, connecting included, so a UPnP attempt with its three requests
// can spend several seconds beyond the search.
constexpr long httpTimeoutMs = 2000;
// A router's description is a few kilobytes; a LAN host streaming more is cut off.
constexpr size_t maxAnswerBytes = size_t(4) << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The result is an offset from the start of text, not from `from`. A start beyond the end gives
// npos, and an empty needle matches at `from` itself.
size_t findIgnoringCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Cutting the text to the prefix's length leaves one position to test, so a long line is not
// searched through.
bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && findIgnoringCase(text.substr(0, prefix.size()), prefix, 0) == 0;
}

// inet_pton takes four decimal parts and nothing else, so names and shortened forms give nothing.
// The result is in network byte order; callers use ntohl before doing arithmetic on it.
std::optional<in_addr> parseIPv4(std::string_view text) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a;
}

// Lines split at CR, LF, VT, FF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR
// (a CR LF pair just adds an empty line, which never matters here).
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into text, which must outlive them. "A\r\nB" gives "A", an empty line and "B".
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    unsigned char c = text[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      width = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] == 0x85) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
               ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  // The rest after the last break goes in even when empty, so the result has at least one line.
  lines.push_back(text.substr(start));
  return lines;
}

// Closes the socket on each early return of its user. Copying is off because two owners would
// close the same number twice, and by then it could belong to another socket.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Splits the time for timeval: 1,400,000 becomes 1 second and 400,000 microseconds. A zero timeval
// means waiting without limit, so callers must pass more than zero.
bool setReceiveTimeout(int fd, long microseconds) {
  timeval tv{};
  tv.tv_sec = microseconds / 1000000;
  tv.tv_usec = microseconds % 1000000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// A signal that interrupts the wait is no answer, so the call is repeated; the socket's receive
// timeout then starts anew.
ssize_t receive(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// This computer's default gateways (the routers), from the kernel's table.
std::vector<in_addr> defaultGateways() {
  std::vector<in_addr> out;
  FILE* f = std::fopen("/proc/net/route", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char iface[64];
    // dest starts at 1 so that an unread field cannot pass for the default route, whose
    // destination is 0. The heading line fails to give three fields and is skipped, as are routes
    // with no gateway.
    unsigned long dest = 1, gateway = 0;
    if (std::sscanf(line, "%63s %lx %lx", iface, &dest, &gateway) == 3 && dest == 0 && gateway != 0) {
      in_addr a{};
      a.s_addr = uint32_t(gateway);  // the table holds it in network order already
      out.push_back(a);
    }
  }
  std::fclose(f);
  return out;
}

// The host part of an http address: "http://HOST:port/..." -> HOST.
std::string hostOf(std::string_view url) {
  // A plain cut of the text: nothing is resolved or normalised, so two spellings of one host
  // compare as different. Without "://" the result is empty.
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  auto end = rest.find_first_of(":/?#");
  return std::string(rest.substr(0, end));
}

// --- HTTP over libcurl ---

void curlOnce() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Holds null when the text does not parse or no handle could be made, so callers test the pointer.
CurlURL parseURL(const std::string& text) {
  CurlURL u(curl_url(), curl_url_cleanup);
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) u.reset();
  return u;
}

std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  // libcurl owns the returned text's memory, so it is copied before curl_free.
  std::string text(out);
  curl_free(out);
  return text;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Tested before the append, so the body stays within 4 MiB. A return smaller than n makes
  // libcurl abort, and httpRequest then gives nothing, not a truncated body.
  if (body->size() + n > maxAnswerBytes) return 0;
  body->append(data, n);
  return n;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A GET, or a POST when `post` is given; nothing on a transport failure.
std::optional<HttpAnswer> httpRequest(const std::string& url, const std::string* post,
                                      const std::vector<std::string>& headers) {
  if (!parseURL(url)) return std::nullopt;
  curlOnce();
  CurlHandle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::nullopt;
  HttpAnswer answer;
  CurlList list(nullptr, curl_slist_free_all);
  for (const auto& line : headers) {
    // A failed append returns null and leaves the old list alone, so the old one stays owned until
    // the new head is known.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::nullopt;
    // After the first append the head pointer stays the same. Without this release, reset would
    // free the very list it is about to own.
    list.release();
    list.reset(next);
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, httpTimeoutMs);
  // A LOCATION or control URL comes from any host on the LAN: never a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The router is on the LAN; a proxy from the environment cannot reach it.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The bytes are not copied: the caller's string must live until the transfer ends. Giving the
    // size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()));
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  // The status is passed on unjudged, so a 404 with its page still counts as an answer here; soap
  // does its own check.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string portText(uint16_t port) { return std::to_string(port); }

}  // namespace

// Text that is no IPv4 address counts as not public. upnpMap leans on this: its external address
// is empty when the router did not tell it.
bool WanAddress::isPublicIPv4(std::string_view text) {
  auto a = parseIPv4(text);
  if (!a) return false;
  uint32_t v = ntohl(a->s_addr);
  struct Range {
    uint32_t base;
    int bits;
  };
  static constexpr Range privateRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16},
  };
  for (const auto& r : privateRanges) {
    uint32_t mask = ~uint32_t(0) << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

void PortOpener::setEndpoints(Endpoints e) {
  std::lock_guard lock(mutex_);
  endpoints_ = std::move(e);
}

PortOpener::Endpoints PortOpener::endpoints() const {
  std::lock_guard lock(mutex_);
  return endpoints_;
}

std::optional<PortOpener::Mapping> PortOpener::lastMapping() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

std::optional<std::string> PortOpener::openHTTP(uint16_t port, const std::vector<std::string>& localIPs) {
  for (const auto& ip : localIPs) {
    // The router cannot forward to loopback, so that address is not worth the waiting time.
    if (ip.empty() || ip == "127.0.0.1") continue;
    if (auto base = upnpMap(ip, port)) return base;
    if (auto base = natpmpMap(ip, port)) return base;
  }
  return std::nullopt;
}

void PortOpener::closeLast() {
  std::optional<Mapping> m;
  {
    std::lock_guard lock(mutex_);
    m.swap(remembered_);
  }
  if (!m) return;
  soap(m->control, m->service, "DeletePortMapping",
       {{"NewRemoteHost", ""}, {"NewExternalPort", portText(m->port)}, {"NewProtocol", "TCP"}});
}

std::optional<std::string> PortOpener::upnpMap(const std::string& localIP, uint16_t port) {
  auto location = ssdpLocation(localIP);
  if (!location) return std::nullopt;
  auto found = controlURL(*location);
  if (!found) return std::nullopt;
  const auto& [control, service] = *found;

  std::string external;
  if (auto answer = soap(control, service, "GetExternalIPAddress", {})) {
    external = xmlTag(*answer, "NewExternalIPAddress").value_or("");
  }
  std::string p = portText(port);
  auto added = soap(control, service, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", p},
                     {"NewProtocol", "TCP"},
                     {"NewInternalPort", p},
                     {"NewInternalClient", localIP},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", std::string(mappingDescription)},
                     {"NewLeaseDuration", std::string(leaseSeconds)}});
  if (!added) return std::nullopt;
  // A private answer means another NAT above this router: the mapping is
  // useless and left to expire.
  if (!WanAddress::isPublicIPv4(external)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    remembered_ = Mapping{control, service, port};
  }
  return "http://" + external + ":" + p;
}

std::optional<std::string> PortOpener::ssdpLocation(const std::string& localIP) const {
  auto local = parseIPv4(localIP);
  auto e = endpoints();
  auto target = parseIPv4(e.ssdpHost);
  if (!local || !target) return std::nullopt;

  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::nullopt;
  int on = 1;
  int ttl = 2;
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_addr = *local;
  bindTo.sin_port = 0;
  if (setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &*local, sizeof *local) != 0 ||
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
    return std::nullopt;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *target;
  to.sin_port = htons(e.ssdpPort);
  for (auto st : searchTargets) {
    std::string request = "M-SEARCH * HTTP/1.1\r\n"
                          "HOST: 239.255.255.250:1900\r\n"
                          "MAN: \"ssdp:discover\"\r\n"
                          "MX: 1\r\n"
                          "ST: " + std::string(st) + "\r\n\r\n";
    if (::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return std::nullopt;
    }
  }

  // Only the router may answer: anyone else on the shop's Wi-Fi could
  // otherwise pose as it and have the code point at their own server. The
  // router is the default gateway (or, in tests, the host searched directly).
  auto routers = defaultGateways();
  if (!IN_MULTICAST(ntohl(target->s_addr))) routers.push_back(*target);
  auto fromRouter = [&](const in_addr& a) {
    for (auto& r : routers)
      if (r.s_addr == a.s_addr) return true;
    return false;
  };
  std::array<char, 4096> buffer;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1400);
  ssize_t n = -1;
  sockaddr_in from{};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !setReceiveTimeout(s.fd, left.count())) return std::nullopt;
    socklen_t len = sizeof from;
    n = ::recvfrom(s.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (fromRouter(from.sin_addr)) break;
  }
  char fromText[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  std::string_view answer(buffer.data(), size_t(n));
  if (!http::isValidUTF8(answer)) return std::nullopt;
  for (auto line : splitLines(answer)) {
    if (startsIgnoringCase(line, "LOCATION:")) {
      std::string location(trim(line.substr(line.find(':') + 1)));
      // The description must come from the router itself, too.
      if (hostOf(location) != fromText) return std::nullopt;
      return location;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> PortOpener::controlURL(const std::string& location) {
  auto answer = httpRequest(location, nullptr, {});
  if (!answer || !http::isValidUTF8(answer->body)) return std::nullopt;
  auto found = controlURLFromDescription(answer->body, location);
  // The mapping is asked of the router that described itself, nobody else.
  if (found && hostOf(found->first) != hostOf(location)) return std::nullopt;
  return found;
}

std::optional<std::pair<std::string, std::string>> PortOpener::controlURLFromDescription(
    std::string_view xml, const std::string& location) {
  // Pieces start at each <service> element; "<serviceType>", "<serviceId>"
  // and "<serviceList>" share the prefix but stay inside their piece.
  constexpr std::string_view cut = "<service";
  // Cutting by service keeps a type and its control URL together. A search of the whole document
  // would return the first controlURL in it, which may belong to a different service.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = xml.find(cut); at != std::string_view::npos; at = xml.find(cut, at + 1)) {
    size_t after = at + cut.size();
    // The character after the cut tells the element from its longer namesakes: "<service>" starts
    // a new piece, "<serviceType>" does not.
    if (after < xml.size() && (xml[after] == '>' || isSpace(xml[after]) || xml[after] == '/')) {
      pieces.push_back(xml.substr(start, at - start));
      start = after;
    }
  }
  pieces.push_back(xml.substr(start));

  for (auto piece : pieces) {
    auto type = xmlTag(piece, "serviceType");
    if (!type) continue;
    bool wan = false;
    // Tag names are matched without regard to case, but the type's value must be identical to one
    // of the list.
    for (auto s : wanServices) wan = wan || *type == s;
    if (!wan) continue;
    auto control = xmlTag(piece, "controlURL");
    if (!control || control->empty()) continue;
    // The type goes back with the address because soap needs it for the SOAPAction header and the
    // body's namespace.
    return std::make_pair(absoluteControlURL(*control, location), *type);
  }
  return std::nullopt;
}

std::string PortOpener::absoluteControlURL(const std::string& control, const std::string& location) {
  if (startsIgnoringCase(control, "http")) return control;
  auto base = parseURL(location);
  if (!base) return control;
  if (!control.empty() && control.front() == '/') {
    auto host = urlPart(base.get(), CURLUPART_HOST);
    if (!host) return control;
    // Without flags libcurl reports a port only if the address names one, so no ":80" is added to
    // an address that had none.
    auto port = urlPart(base.get(), CURLUPART_PORT);
    return urlPart(base.get(), CURLUPART_SCHEME).value_or("http") + "://" + *host + (port ? ":" + *port : "") +
           control;
  }
  // Setting a relative address on a handle that already holds one makes libcurl resolve it against
  // that one.
  if (curl_url_set(base.get(), CURLUPART_URL, control.c_str(), 0) != CURLUE_OK) return control;
  return urlPart(base.get(), CURLUPART_URL).value_or(control);
}

// Finds the first pair of tags with no attributes, bare first, then with the prefix s: or u:. The
// content is trimmed and otherwise raw: entities are not decoded and nested tags stay in it.
std::optional<std::string> PortOpener::xmlTag(std::string_view xml, std::string_view tag) {
  for (std::string_view prefix : {"", "s:", "u:"}) {
    std::string name = std::string(prefix) + std::string(tag);
    std::string open = "<" + name + ">";
    size_t at = findIgnoringCase(xml, open, 0);
    if (at == std::string_view::npos) continue;
    size_t from = at + open.size();
    size_t end = findIgnoringCase(xml, "</" + name + ">", from);
    if (end == std::string_view::npos) continue;
    return std::string(trim(xml.substr(from, end - from)));
  }
  return std::nullopt;
}

std::string PortOpener::soapBody(std::string_view action, std::string_view service,
                                 const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string a(action);
  std::string body = "<?xml version=\"1.0\"?>\n"
                     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                     "<s:Body><u:" + a + " xmlns:u=\"" + std::string(service) + "\">";
  // Names and values go in unescaped, so callers must pass text without markup characters. The
  // order of the list is kept, and UPnP expects arguments in the order the service declares them.
  for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
  body += "</u:" + a + "></s:Body>\n</s:Envelope>";
  return body;
}

std::optional<std::string> PortOpener::soap(const std::string& control, const std::string& service,
                                            const std::string& action,
                                            const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body = soapBody(action, service, arguments);
  // "Expect:" keeps libcurl from waiting for a 100 Continue some routers never send.
  auto answer = httpRequest(control, &body,
                            {"Content-Type: text/xml; charset=\"utf-8\"",
                             "SOAPAction: \"" + service + "#" + action + "\"", "Expect:"});
  // A SOAP fault normally comes with status 500, so a refused action ends up as nothing, the same
  // as a lost connection.
  if (!answer || answer->status < 200 || answer->status > 299 || !http::isValidUTF8(answer->body)) {
    return std::nullopt;
  }
  return std::move(answer->body);
}

std::optional<std::string> PortOpener::natpmpMap(const std::string& localIP, uint16_t port) const {
  auto local = parseIPv4(localIP);
  if (!local) return std::nullopt;
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_addr.s_addr = htonl((ntohl(local->s_addr) & 0xFFFFFF00u) | 1u);
  gateway.sin_port = htons(endpoints().natpmpPort);

  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connected, so only the gateway's answers are taken.
  if (s.fd < 0 || !setReceiveTimeout(s.fd, 600000) ||
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway) != 0) {
    return std::nullopt;
  }
  std::array<uint8_t, 32> answer;
  auto exchange = [&](const uint8_t* request, size_t size) {
    if (::send(s.fd, request, size, 0) != ssize_t(size)) return false;
    ssize_t n = receive(s.fd, answer.data(), answer.size());
    return n >= 12 && answer[0] == 0 && answer[3] == 0;
  };

  const uint8_t publicAddress[2] = {0, 0};
  if (!exchange(publicAddress, sizeof publicAddress)) return std::nullopt;
  std::string external = std::to_string(answer[8]) + "." + std::to_string(answer[9]) + "." +
                         std::to_string(answer[10]) + "." + std::to_string(answer[11]);

  const uint32_t lifetime = 7200;
  const uint8_t map[12] = {0, 2, 0, 0,
                           uint8_t(port >> 8), uint8_t(port), uint8_t(port >> 8), uint8_t(port),
                           uint8_t(lifetime >> 24), uint8_t(lifetime >> 16), uint8_t(lifetime >> 8), uint8_t(lifetime)};
  if (!exchange(map, sizeof map)) return std::nullopt;
  if (!WanAddress::isPublicIPv4(external)) return std::nullopt;
  return "http://" + external + ":" + portText(port);
}

}  // namespace tessora
