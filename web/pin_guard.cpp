#include "web/pin_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace tessora {

std::string PinGuard::newPin() {
  // Redrawn above the last whole multiple of 10,000 so that every PIN is equally likely.
  constexpr uint32_t ceiling = 4294960000u;
  uint32_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) throw std::runtime_error("随机数生成失败");
  } while (v >= ceiling);
  char text[8];
  std::snprintf(text, sizeof text, "%04u", unsigned(v % 10000));
  return text;
}

bool PinGuard::sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool PinGuard::admits(std::string_view given, std::string_view pin, const std::string& client, double now) {
  if (!client.empty()) {
    auto mine = byAddress_.find(client);
    if (mine != byAddress_.end() && now < mine->second.until) return false;
    if (now < all_.until && !(rules_.admittedStayAdmitted && admitted_.count(client))) return false;
  }
  if (!sameSecret(given, pin)) {
    ++wrongInAll_;
    if (!client.empty()) {
      if (byAddress_.size() >= rules_.maxAddresses && !byAddress_.count(client)) {
        // Guesses from more addresses than any shop has customers.
        if (rules_.lockWholeCode) all_.until = now + rules_.lockout;
      } else {
        strike(byAddress_[client], rules_.wrongPerAddress, rules_.addressLockDoubles, now);
      }
    }
    if (rules_.lockWholeCode) strike(all_, rules_.wrongPerSession, true, now);
    return false;
  }
  if (rules_.admittedStayAdmitted && !client.empty() && admitted_.size() < rules_.maxAddresses)
    admitted_.insert(client);
  return true;
}

void PinGuard::strike(Strikes& s, int limit, bool doubles, double now) const {
  if (++s.wrong < limit) return;
  s.until = now + rules_.lockout * (doubles ? std::ldexp(1.0, std::min(s.locks, rules_.maxDoublings)) : 1.0);
  ++s.locks;
  s.wrong = 0;
}

}  // namespace tessora
