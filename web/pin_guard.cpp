#include "web/pin_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "core/language.h"

namespace tessora {

std::string PinGuard::newPin() {
  // Redrawn above the last whole multiple of 10,000 so that every PIN is equally likely.
  constexpr uint32_t ceiling = 4294960000u;
  uint32_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) throw std::runtime_error(N_("随机数生成失败"));
  } while (v >= ceiling);
  char text[8];
  std::snprintf(text, sizeof text, "%04u", unsigned(v % 10000));
  return text;
}

bool PinGuard::sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PinGuard::~PinGuard() {
  if (rules_.pool) rules_.pool->used -= byAddress_.size();
}

PinGuard::PinGuard(PinGuard&& other) noexcept
    : rules_(std::move(other.rules_)),
      all_(other.all_),
      byAddress_(std::move(other.byAddress_)),
      admitted_(std::move(other.admitted_)),
      wrongInAll_(other.wrongInAll_) {
  other.rules_.pool = nullptr;
  other.byAddress_.clear();
}

std::vector<std::string> PinGuard::keysOf(const std::string& client) const {
  if (rules_.keys) return rules_.keys(client);
  return {client};
}

double PinGuard::lockedFor(const std::string& client, double now) const {
  return client.empty() ? 0 : lockedForKey(keysOf(client).front(), now);
}

double PinGuard::lockedForKey(const std::string& key, double now) const {
  auto mine = byAddress_.find(key);
  return mine != byAddress_.end() && now < mine->second.until ? mine->second.until - now : 0;
}

bool PinGuard::roomForKey(double now) {
  if (byAddress_.size() < rules_.maxAddresses) return true;
  if (rules_.forgetQuiet) {
    auto before = byAddress_.size();
    std::erase_if(byAddress_, [&](const auto& e) {
      return now >= e.second.until && now - e.second.last > rules_.lockout;
    });
    if (rules_.pool) rules_.pool->used -= before - byAddress_.size();
  }
  return byAddress_.size() < rules_.maxAddresses;
}

PinGuard::Verdict PinGuard::judge(std::string_view given, std::string_view pin, const std::string& client,
                                  double now) {
  std::vector<std::string> keys;
  if (!client.empty()) {
    keys = keysOf(client);
    if (lockedForKey(keys.front(), now) > 0) return Verdict::locked;
    if (now < all_.until && !(rules_.admittedStayAdmitted && admitted_.count(client))) return Verdict::locked;
  }
  // Past its share of wrong PINs a client's right and wrong PINs look the
  // same; the owner sees the guesses and renews the code.
  if (wrongInAll_ >= rules_.judgedWrongInAll) return Verdict::unjudged;
  size_t missing = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto found = byAddress_.find(keys[i]);
    if (found == byAddress_.end()) {
      ++missing;
    } else if (i > 0 && i <= rules_.wrongPerWiderGroup.size() &&
               found->second.wrong >= rules_.wrongPerWiderGroup[i - 1]) {
      return Verdict::unjudged;
    }
  }
  if (rules_.pool && rules_.pool->used + missing > rules_.pool->max) return Verdict::unjudged;
  if (!sameSecret(given, pin)) {
    ++wrongInAll_;
    if (!client.empty()) {
      if (!byAddress_.count(keys.front()) && !roomForKey(now)) {
        // Guesses from more addresses than any shop has customers.
        if (rules_.lockWholeCode) all_.until = now + rules_.lockout;
      } else {
        for (size_t i = 0; i < keys.size(); ++i) {
          auto [entry, added] = byAddress_.try_emplace(keys[i]);
          if (added && rules_.pool) ++rules_.pool->used;
          auto& s = entry->second;
          // A slip long ago is not held against the next one.
          if (rules_.forgetQuiet && now - s.last > rules_.lockout) s.wrong = 0;
          s.last = now;
          if (i == 0)
            strike(s, rules_.wrongPerAddress, rules_.addressLockDoubles, now);
          else
            ++s.wrong;
        }
      }
    }
    if (rules_.lockWholeCode) strike(all_, rules_.wrongPerSession, true, now);
    return Verdict::wrong;
  }
  if (rules_.admittedStayAdmitted && !client.empty() && admitted_.size() < rules_.maxAddresses)
    admitted_.insert(client);
  return Verdict::admitted;
}

void PinGuard::strike(Strikes& s, int limit, bool doubles, double now) const {
  if (++s.wrong < limit) return;
  s.until = now + rules_.lockout * (doubles ? std::ldexp(1.0, std::min(s.locks, rules_.maxDoublings)) : 1.0);
  ++s.locks;
  s.wrong = 0;
}

}  // namespace tessora
