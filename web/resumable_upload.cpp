#include "web/resumable_upload.h"

#include <algorithm>
#include <ctime>

#include <openssl/rand.h>

#include "core/language.h"
#include "web/http_message.h"
#include "web/pin_guard.h"

namespace tessora {

namespace {

std::string randomText(size_t bytes, std::string_view alphabet, int bitsPerChar) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), int(b.size())) != 1) throw std::runtime_error(N_("随机数生成失败"));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (auto byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= bitsPerChar) {
      bits -= bitsPerChar;
      out += alphabet[(acc >> bits) & ((1u << bitsPerChar) - 1)];
    }
  }
  if (bits > 0) out += alphabet[(acc << (bitsPerChar - bits)) & ((1u << bitsPerChar) - 1)];
  return out;
}

constexpr std::string_view hexDigits = "0123456789abcdef";
constexpr std::string_view urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t keyBytes = 16;  // ids and cookies: 128 bits

bool sameOwner(const UploadOwner& a, const UploadOwner& b) {
  return a.group == b.group && PinGuard::sameSecret(a.who, b.who);
}

}  // namespace

void ResumableUpload::abandon() {
  file.discard();
  if (quota) quota->settle(0);
}

ResumableUploads::ResumableUploads(Clock clock, Limits limits) : clock_(std::move(clock)), limits_(limits) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

ResumableUploads::~ResumableUploads() {
  std::vector<std::shared_ptr<ResumableUpload>> gone;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      auto next = std::next(it);
      if (auto u = takeOutLocked(it)) gone.push_back(std::move(u));
      it = next;
    }
  }
  letGo(gone);
}

std::chrono::system_clock::time_point ResumableUploads::expires(const ResumableUpload& u) {
  std::chrono::steady_clock::time_point touched;
  {
    std::lock_guard<std::mutex> g(mutex_);
    touched = u.touched;
  }
  auto left = touched + limits_.idle - clock_();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

std::shared_ptr<ResumableUpload> ResumableUploads::takeOutLocked(Map::iterator it) {
  auto u = it->second;
  uploads_.erase(it);
  if (u->finished) return nullptr;
  u->ended = true;
  // A running PATCH sees `ended` and lets the upload go itself.
  return u->busy ? nullptr : u;
}

void ResumableUploads::letGo(std::vector<std::shared_ptr<ResumableUpload>>& gone) {
  for (auto& u : gone) u->abandon();
  gone.clear();
}

std::shared_ptr<ResumableUpload> ResumableUploads::add(std::unique_ptr<ResumableUpload> upload) {
  std::shared_ptr<ResumableUpload> u = std::move(upload);
  std::vector<std::shared_ptr<ResumableUpload>> gone;
  {
    std::lock_guard<std::mutex> g(mutex_);
    bool customer = !u->owner.group.empty();
    auto sameGroup = [&](const ResumableUpload& o) { return o.owner.group == u->owner.group; };
    auto sameAddress = [&](const ResumableUpload& o) { return sameGroup(o) && o.owner.address == u->owner.address; };
    auto mine = [&](const ResumableUpload& o) { return sameGroup(o) && sameOwner(o.owner, u->owner); };
    // Whether the new one fits once `without` is gone.
    auto fits = [&](Map::iterator without) {
      size_t all = 0, group = 0, address = 0, browser = 0;
      for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
        if (it == without || it->second->finished) continue;
        auto& o = *it->second;
        ++all;
        group += sameGroup(o);
        address += sameAddress(o);
        browser += mine(o);
      }
      return all < limits_.all && group < (customer ? limits_.perCode : limits_.phones) && browser < limits_.perBrowser &&
             (!customer || address < limits_.perAddress);
    };
    auto oldestIdle = [&](const std::function<bool(const ResumableUpload&)>& among) {
      auto oldest = uploads_.end();
      for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
        auto& o = *it->second;
        if (!o.finished && !o.busy && among(o) && (oldest == uploads_.end() || o.touched < oldest->second->touched))
          oldest = it;
      }
      return oldest;
    };
    // A full table makes room from whoever holds the most idle uploads, when
    // that is more than this address holds: one client's many must not keep
    // everyone else out for half an hour.
    auto biggestHolder = [&]() -> Map::iterator {
      std::map<std::pair<std::string, std::string>, size_t> held;
      for (auto& [id, o] : uploads_)
        if (!o->finished && !o->busy) ++held[{o->owner.group, o->owner.address}];
      size_t own = held[{u->owner.group, u->owner.address}];
      std::vector<std::pair<size_t, std::pair<std::string, std::string>>> holders;
      for (auto& [key, n] : held)
        if (n > own + 1) holders.push_back({n, key});
      std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (auto& [n, key] : holders) {
        auto victim = oldestIdle(
            [&](const ResumableUpload& o) { return o.owner.group == key.first && o.owner.address == key.second; });
        if (victim != uploads_.end() && fits(victim)) return victim;
      }
      return uploads_.end();
    };
    if (!fits(uploads_.end())) {
      // Its own browser's oldest idle upload first: the page moved on from it.
      auto victim = oldestIdle(mine);
      if (victim == uploads_.end() || !fits(victim)) victim = biggestHolder();
      if (victim == uploads_.end() || !fits(victim)) return nullptr;
      gone.push_back(takeOutLocked(victim));
    }
    do {
      u->id = randomText(keyBytes, hexDigits, 4);
    } while (uploads_.count(u->id));
    u->touched = clock_();
    uploads_.emplace(u->id, u);
  }
  letGo(gone);
  return u;
}

std::shared_ptr<ResumableUpload> ResumableUploads::find(std::string_view id, const UploadOwner& owner) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || !sameOwner(it->second->owner, owner)) return nullptr;
  return it->second;
}

ResumableUploads::Begin ResumableUploads::begin(const std::shared_ptr<ResumableUpload>& u, uint64_t offset) {
  std::lock_guard<std::mutex> g(mutex_);
  if (u->ended) return Begin::gone;
  if (u->busy) return Begin::busy;
  if (u->finished || u->offset != offset) return Begin::moved;
  u->busy = true;
  return Begin::ok;
}

bool ResumableUploads::end(const std::shared_ptr<ResumableUpload>& u, bool whole) {
  std::lock_guard<std::mutex> g(mutex_);
  u->busy = false;
  if (u->ended) return false;
  u->touched = clock_();
  if (whole) {
    u->finished = true;
    dropFinishedLocked();
  }
  return true;
}

void ResumableUploads::forget(const std::shared_ptr<ResumableUpload>& u) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = uploads_.find(u->id); it != uploads_.end() && it->second == u) uploads_.erase(it);
}

bool ResumableUploads::remove(std::string_view id, const UploadOwner& owner) {
  std::vector<std::shared_ptr<ResumableUpload>> gone;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || !sameOwner(it->second->owner, owner)) return false;
    if (auto u = takeOutLocked(it)) gone.push_back(std::move(u));
  }
  letGo(gone);
  return true;
}

void ResumableUploads::dropFinishedLocked() {
  size_t finished = 0;
  for (auto& [id, u] : uploads_) finished += u->finished;
  while (finished > limits_.finishedKept) {
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it)
      if (it->second->finished && (oldest == uploads_.end() || it->second->touched < oldest->second->touched))
        oldest = it;
    uploads_.erase(oldest);
    --finished;
  }
}

void ResumableUploads::sweep() {
  std::vector<std::shared_ptr<ResumableUpload>> gone;
  {
    auto now = clock_();
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      auto next = std::next(it);
      auto& u = *it->second;
      // A busy upload's quota is its PATCH's.
      if (!u.busy && (now - u.touched >= limits_.idle || (u.quota && !u.quota->open()))) {
        if (auto taken = takeOutLocked(it)) gone.push_back(std::move(taken));
      }
      it = next;
    }
  }
  letGo(gone);
}

void ResumableUploads::endGroup(const std::string& group) {
  std::vector<std::shared_ptr<ResumableUpload>> gone;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      auto next = std::next(it);
      if (it->second->owner.group == group)
        if (auto taken = takeOutLocked(it)) gone.push_back(std::move(taken));
      it = next;
    }
  }
  letGo(gone);
}

size_t ResumableUploads::unfinished() {
  std::lock_guard<std::mutex> g(mutex_);
  size_t n = 0;
  for (auto& [id, u] : uploads_) n += !u->finished;
  return n;
}

namespace tus {

std::optional<uint64_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

namespace {

std::optional<std::string> base64Decode(std::string_view in) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  for (auto pair : http::splitNonEmpty(header, ',')) {
    pair = http::trimmed(pair);
    if (pair.empty()) continue;
    auto space = pair.find(' ');
    auto key = pair.substr(0, space);
    std::string value;
    if (space != std::string_view::npos) {
      auto decoded = base64Decode(http::trimmed(pair.substr(space + 1)));
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    }
    if (key.empty() || out.count(std::string(key))) return std::nullopt;
    out.emplace(std::string(key), std::move(value));
  }
  return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[40];
  // Names written out: the process locale must not translate them.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string newUploaderKey() { return randomText(keyBytes, urlSafe, 6); }

bool isUploaderKey(std::string_view key) {
  if (key.size() != (keyBytes * 8 + 5) / 6) return false;
  for (char c : key)
    if (urlSafe.find(c) == std::string_view::npos) return false;
  return true;
}

std::string cookieLine(std::string_view key) {
  return "Set-Cookie: " + std::string(cookieName) + "=" + std::string(key) +
         "; Max-Age=31536000; Path=/; HttpOnly; SameSite=Lax\r\n";
}

std::string uploaderOf(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("cookie");
  if (it == headers.end()) return "";
  for (auto piece : http::splitNonEmpty(it->second, ';')) {
    piece = http::trimmed(piece);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != cookieName) continue;
    if (auto value = piece.substr(eq + 1); isUploaderKey(value)) return std::string(value);
  }
  return "";
}

}  // namespace tus

}  // namespace tessora
