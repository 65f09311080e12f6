#include "app/view_logic.h"

#include "core/language.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tessora {

namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one character.
char32_t decodeAt(std::string_view s, size_t i, size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + size_t(n) > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + size_t(k)]);
    if ((cb >> 6) != 0x2) {
      n = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  length = size_t(n);
  return c;
}

// Code points that never start a character of their own.
bool extendsCharacter(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) ||    // combining marks
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) ||    // variation selectors
         (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) ||  // skin tones
         (c >= 0xE0020 && c <= 0xE007F) ||  // tag characters
         c == 0x200D;
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// Characters an address may hold (RFC 3986, ASCII only: the text around
// addresses in these conversations is mostly Chinese).
bool urlChar(char c) {
  if (asciiAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// A character after which an address may begin.
bool boundaryBefore(char c) {
  return !(asciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || c == '@' || c == '/' ||
           c == ':');
}

bool hostChar(char c) { return asciiAlnum(c) || c == '-' || c == '.'; }

bool knownTld(std::string_view tld) {
  static constexpr std::array<std::string_view, 40> list{
      "com", "net", "org", "cn",  "io",  "dev", "app", "edu", "gov", "me",   "co",   "info", "biz", "tv",
      "cc",  "hk",  "tw",  "jp",  "kr",  "sg", "uk",  "de",  "fr",  "ru",   "us",   "ca",   "au",  "in",
      "xyz", "top", "site", "online", "tech", "ai", "mo", "eu",  "nl",  "it", "es", "link"};
  std::string t;
  for (char c : tld) t += lower(c);
  return std::find(list.begin(), list.end(), t) != list.end();
}

// The domain name at the start of `s` ("a.b.tld"): its length, or 0.
size_t domainLength(std::string_view s, bool needKnownTld) {
  size_t n = 0;
  while (n < s.size() && hostChar(s[n])) ++n;
  while (n > 0 && (s[n - 1] == '.' || s[n - 1] == '-')) --n;
  std::string_view host = s.substr(0, n);
  auto lastDot = host.rfind('.');
  if (lastDot == std::string_view::npos || lastDot == 0) return 0;
  // Every label non-empty, not starting or ending with a hyphen.
  size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return 0;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto tld = host.substr(lastDot + 1);
  if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), [](char c) { return std::isalpha((unsigned char)c); }))
    return 0;
  if (needKnownTld && !knownTld(tld)) return 0;
  return n;
}

// Trailing punctuation belongs to the sentence, and a closing bracket only
// to the address when the address opened it.
bool trailingPunctuation(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' || c == '*';
}

// Where an address that starts inside a run of address characters ends once
// the trailing characters are trimmed. Every start of the run shares one
// backward walk: it stops at the first character that is neither punctuation
// nor a closer, or at a closer that the address did not open, i.e. whose
// running balance (closers less openers) is no higher than at the start. The
// closers that can stop some walk are kept with strictly falling balances,
// so each start finds its stop by binary search instead of walking back.
class TrailTrimmer {
 public:
  TrailTrimmer(std::string_view text, size_t runStart, size_t runEnd) : start_(runStart) {
    for (char closer : {')', ']'}) {
      char opener = closer == ')' ? '(' : '[';
      auto& balance = closer == ')' ? round_ : square_;
      balance.assign(runEnd - runStart + 1, 0);
      for (size_t k = runStart; k < runEnd; ++k)
        balance[k - runStart + 1] = balance[k - runStart] + (text[k] == closer) - (text[k] == opener);
    }
    stop_ = runEnd;
    while (stop_ > runStart && (trailingPunctuation(text[stop_ - 1]) || text[stop_ - 1] == ')' || text[stop_ - 1] == ']'))
      --stop_;
    for (size_t e = runEnd; e > stop_; --e) {
      char c = text[e - 1];
      if (c != ')' && c != ']') continue;
      auto& stops = c == ')' ? roundStops_ : squareStops_;
      long b = (c == ')' ? round_ : square_)[e - start_];
      if (stops.empty() || b < stops.back().balance) stops.push_back({e, b});
    }
  }

  // The end of the address that starts at `begin`.
  size_t end(size_t begin) const {
    size_t end = std::max(begin, stop_);
    for (auto* stops : {&roundStops_, &squareStops_}) {
      long at = (stops == &roundStops_ ? round_ : square_)[begin - start_];
      auto it = std::partition_point(stops->begin(), stops->end(), [at](const Stop& s) { return s.balance > at; });
      if (it != stops->end()) end = std::max(end, it->end);
    }
    return end;
  }

 private:
  struct Stop {
    size_t end;
    long balance;
  };
  size_t start_, stop_;
  std::vector<long> round_, square_;
  std::vector<Stop> roundStops_, squareStops_;  // nearest the run's end first
};

// The phone entry's line: its last message that a person wrote, else the
// newest row's title, else whether a phone is there now.
std::string phonePreview(const PeerDevice& peer, const std::vector<ChatLine>& messages,
                         const std::vector<TransferItem>& rows) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->peerId == peer.id && it->kind != ChatLine::Kind::phoneArrived) return it->text;
  for (auto& row : rows)
    if (row.peerId == peer.id) return displayTitle(row.title);
  return peer.online ? tr("手机已连通") : tr("手机扫码后连上");
}

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// One path component against another: runs of digits by value (then fewer
// leading zeros first), letters without case, other bytes as they are.
int naturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (asciiDigit(a[i]) && asciiDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && asciiDigit(a[ie])) ++ie;
      while (je < b.size() && asciiDigit(b[je])) ++je;
      size_t iz = i, jz = j;
      while (iz + 1 < ie && a[iz] == '0') ++iz;
      while (jz + 1 < je && b[jz] == '0') ++jz;
      if (ie - iz != je - jz) return ie - iz < je - jz ? -1 : 1;
      if (int c = a.substr(iz, ie - iz).compare(b.substr(jz, je - jz)); c != 0) return c < 0 ? -1 : 1;
      if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    auto ca = static_cast<unsigned char>(lower(a[i])), cb = static_cast<unsigned char>(lower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "<br>"; break;
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string Rgb::hex() const {
  auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(r), byte(g), byte(b));
  return buf;
}

size_t peerColorIndex(std::string_view id) {
  uint64_t h = 5381;
  for (unsigned char c : id) h = h * 33 + c;
  return size_t(h % 6);
}

Rgb peerColor(std::string_view id) {
  static constexpr std::array<Rgb, 6> colors{palette::celadon, palette::cinnabar, Rgb{0.40, 0.34, 0.58},
                                             Rgb{0.18, 0.40, 0.55}, Rgb{0.58, 0.40, 0.20}, Rgb{0.26, 0.44, 0.32}};
  return colors[peerColorIndex(id)];
}

std::string avatarInitial(std::string_view name) {
  auto b = name.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  auto e = name.find_last_not_of(" \t");
  name = name.substr(b, e - b + 1);
  size_t len = 0;
  char32_t first = decodeAt(name, 0, len);
  size_t end = len;
  bool joined = false;
  while (end < name.size()) {
    size_t n = 0;
    char32_t c = decodeAt(name, end, n);
    if (extendsCharacter(c)) {
      joined = c == 0x200D;
      end += n;
    } else if (joined || (isRegionalIndicator(first) && isRegionalIndicator(c) && end == len)) {
      // The next symbol of an emoji sequence, or a flag's second letter.
      joined = false;
      end += n;
    } else {
      break;
    }
  }
  return std::string(name.substr(0, end));
}

std::string previewText(const PeerDevice& peer, const std::vector<ChatLine>& messages,
                        const std::vector<TransferItem>& rows) {
  // By id only: names are anyone's, and several devices may share one.
  if (peer.id == PeerDevice::phoneWebId) return phonePreview(peer, messages, rows);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->peerId == peer.id) return it->text;
  for (auto& row : rows)
    if (row.peerId == peer.id) return displayTitle(row.title);
  return peer.address();
}

std::vector<DisplayItem> chatItems(const PeerDevice& peer, const std::vector<ChatLine>& messages,
                                   const std::vector<TransferItem>& rows) {
  std::vector<std::pair<Clock::time_point, DisplayItem>> timed;
  for (auto& line : messages)
    if (line.peerId == peer.id) timed.push_back({line.time, {line.id, line}});
  // Rows are kept newest first: oldest first here, so equal times keep their order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->peerId == peer.id) timed.push_back({it->created, {it->id, *it}});
  std::stable_sort(timed.begin(), timed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<DisplayItem> items;
  items.reserve(timed.size());
  for (auto& t : timed) items.push_back(std::move(t.second));
  return items;
}

std::vector<LinkMatch> findLinks(std::string_view text) {
  std::vector<LinkMatch> links;
  size_t i = 0;
  size_t runEnd = 0;  // the end of the run of address characters that holds i
  std::optional<TrailTrimmer> trail;
  while (i < text.size()) {
    if (!urlChar(text[i]) || (i > 0 && !boundaryBefore(text[i - 1]))) {
      ++i;
      continue;
    }
    if (runEnd <= i) {
      runEnd = i;
      while (runEnd < text.size() && urlChar(text[runEnd])) ++runEnd;
      trail.emplace(text, i, runEnd);
    }
    std::string_view run = text.substr(i, runEnd - i);
    std::optional<LinkMatch> found;
    for (std::string_view scheme : {"https://", "http://", "ftp://"}) {
      if (!startsWithNoCase(run, scheme)) continue;
      size_t host = domainLength(run.substr(scheme.size()), false);
      bool ipOrName = host > 0 || (run.size() > scheme.size() && asciiAlnum(run[scheme.size()]));
      if (!ipOrName) break;
      size_t end = trail->end(i);
      if (end > i + scheme.size()) found = LinkMatch{i, end, std::string(text.substr(i, end - i))};
      break;
    }
    if (!found) {
      // user@example.com
      size_t local = 0;
      while (local < run.size() && (asciiAlnum(run[local]) || std::string_view("._%+-").find(run[local]) != std::string_view::npos))
        ++local;
      if (local > 0 && local < run.size() && run[local] == '@') {
        size_t host = domainLength(run.substr(local + 1), false);
        if (host > 0) {
          size_t end = i + local + 1 + host;
          found = LinkMatch{i, end, "mailto:" + std::string(text.substr(i, end - i))};
        }
      }
    }
    if (!found) {
      size_t end = trail->end(i);
      std::string_view candidate = text.substr(i, end - i);
      size_t host = domainLength(candidate, !startsWithNoCase(candidate, "www."));
      bool tail = host == candidate.size() || std::string_view("/:?#").find(candidate[host]) != std::string_view::npos;
      if (host > 0 && tail) found = LinkMatch{i, end, "http://" + std::string(candidate)};
    }
    if (found) {
      i = found->end;
      links.push_back(std::move(*found));
    } else {
      ++i;
    }
  }
  return links;
}

std::string linkedHtml(std::string_view text, const Rgb& linkColor) {
  std::string out = "<div style=\"white-space: pre-wrap\">";
  size_t at = 0;
  for (auto& link : findLinks(text)) {
    out += escapeHtml(text.substr(at, link.begin - at));
    out += "<a href=\"" + escapeHtml(link.url) + "\" style=\"color:" + linkColor.hex() +
           "; text-decoration: underline\">" + escapeHtml(text.substr(link.begin, link.end - link.begin)) + "</a>";
    at = link.end;
  }
  out += escapeHtml(text.substr(at));
  out += "</div>";
  return out;
}

std::string shownText(std::string_view text, size_t limit) {
  size_t at = 0, count = 0, cut = text.size();
  while (at < text.size()) {
    if (count == limit) cut = at;
    size_t n = 0;
    decodeAt(text, at, n);
    at += n;
    ++count;
  }
  if (count <= limit) return std::string(text);
  return std::string(text.substr(0, cut)) + trn("…（共 {0} 字）", "…（共 {0} 字）", count);
}

std::string displayName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    size_t n = 0;
    char32_t c = decodeAt(name, at, n);
    bool control = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069);
    if (!control) out.append(name.substr(at, n));
    at += n;
  }
  return out;
}

std::string addressLine(const std::vector<std::string>& ips, uint16_t port) {
  if (ips.empty()) return tr("还没有局域网地址");
  std::string joined;
  for (auto& ip : ips) joined += (joined.empty() ? "" : "  ") + ip;
  return joined + tr(" · 端口 {0}", port);
}

std::string networkTip(const std::vector<std::string>& ips, uint16_t port) {
  if (ips.empty()) return tr("这台电脑还没有局域网地址：先连上 Wi-Fi 或网线。");
  if (port == SettingsStore::defaultPort)
    return tr("找不到对方时，在对方电脑上点「添加 IP」，填这台电脑的地址 {0}。不要填 VPN 的地址。", ips.front());
  return tr("找不到对方时，在对方电脑上点「添加 IP」，填这台电脑的地址 {0}，端口填 {1}。不要填 VPN 的地址。", ips.front(),
            port);
}

std::string sidebarNotice(bool listenFailed, uint16_t port, DiscoverMode mode) {
  if (listenFailed) return tr("无法监听端口 {0}，请在设置里换一个", port);
  switch (mode) {
    case DiscoverMode::off: return tr("已关闭发现，别人找不到这台电脑");
    case DiscoverMode::favorites: return tr("只让收藏的人发现我");
    case DiscoverMode::everyone: break;
  }
  return "";
}

std::string historyTimeText(double when, double now) {
  // A hand-edited file may hold anything.
  if (!std::isfinite(when) || !std::isfinite(now) || std::fabs(when) > 1e12 || std::fabs(now) > 1e12) return "";
  std::tm w{}, n{};
  auto whenSeconds = time_t(std::floor(when)), nowSeconds = time_t(std::floor(now));
  if (!localtime_r(&whenSeconds, &w) || !localtime_r(&nowSeconds, &n)) return "";
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d", w.tm_hour, w.tm_min);
  // English names the month ("Dec 14, 14:05"); Chinese numbers it.
  static constexpr const char* months[] = {verbatim("Jan"), verbatim("Feb"), verbatim("Mar"), verbatim("Apr"),
                                           verbatim("May"), verbatim("Jun"), verbatim("Jul"), verbatim("Aug"),
                                           verbatim("Sep"), verbatim("Oct"), verbatim("Nov"), verbatim("Dec")};
  std::string month = language() == Language::en ? months[std::clamp(w.tm_mon, 0, 11)] : std::to_string(w.tm_mon + 1);
  if (w.tm_year == n.tm_year) return tr("{0}月{1}日 {2}", month, w.tm_mday, clock);
  return tr("{0}年{1}月{2}日 {3}", w.tm_year + 1900, month, w.tm_mday, clock);
}

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i <= a.size() && j <= b.size()) {
    size_t cutA = std::min(a.find('/', i), a.size()), cutB = std::min(b.find('/', j), b.size());
    if (int c = naturalCompare(a.substr(i, cutA - i), b.substr(j, cutB - j)); c != 0) return c < 0;
    i = cutA + 1;
    j = cutB + 1;
  }
  // A folder before what it holds.
  if ((i > a.size()) != (j > b.size())) return i > a.size();
  // Names the same but for case or zeros: still one order.
  return a < b;
}

Frame fitMainWindow(const std::optional<Frame>& visible, const Frame& current) {
  Frame v = visible.value_or(Frame{0, 0, 1280, 800});
  Frame f;
  f.width = std::clamp(v.width - 40, 640.0, 860.0);
  f.height = std::clamp(v.height - 40, 480.0, 560.0);
  f.x = current.x + current.width / 2 - f.width / 2;
  f.y = current.y + current.height / 2 - f.height / 2;
  if (v.x > f.x) f.x = v.x + 20;
  if (v.y > f.y) f.y = v.y + 20;
  return f;
}

}  // namespace tessora
