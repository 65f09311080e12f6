// A store code's PIN: drawing one, comparing in constant time, and the
// wrong-PIN counters that lock guessers out. One guard per code; it holds no
// lock of its own, its owner's mutex guards it.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tessora {

struct PinRules {
  // This many wrong PINs from one address lock that address out; this many
  // in all lock the code for every address, for `lockout` seconds.
  int wrongPerAddress = 5;
  int wrongPerSession = 20;
  double lockout = 600;
  // Each further lock of an address lasts twice as long as its last.
  bool addressLockDoubles = true;
  // Each further lock of the whole code lasts twice as long, up to 2^this.
  int maxDoublings = 16;
  // An address that once gave the right PIN stays admitted through a lock
  // of the whole code.
  bool admittedStayAdmitted = false;
  // Addresses remembered per code; a guess from one more locks the code.
  size_t maxAddresses = std::numeric_limits<size_t>::max();
  // False: `wrongPerSession` and `maxAddresses` never lock the code; the
  // owner watches `wrongInAll` and replaces the code instead.
  bool lockWholeCode = true;
};

class PinGuard {
 public:
  explicit PinGuard(PinRules rules = {}) : rules_(rules) {}

  // Four digits, every one equally likely; throws when the system has no randomness to give.
  static std::string newPin();
  static bool sameSecret(std::string_view a, std::string_view b);

  // Whether `given` is `pin` for `client` at time `now` (seconds). A locked
  // client is refused whatever it gives, and that try is not counted. An
  // empty client is this computer itself: never locked, counted in all only.
  bool admits(std::string_view given, std::string_view pin, const std::string& client, double now);
  // Wrong PINs counted since the guard was made (tries refused by a lock not among them).
  int wrongInAll() const { return wrongInAll_; }

 private:
  struct Strikes {
    int wrong = 0;
    int locks = 0;
    double until = 0;
  };
  void strike(Strikes& s, int limit, bool doubles, double now) const;

  PinRules rules_;
  Strikes all_;
  std::map<std::string, Strikes> byAddress_;
  std::set<std::string> admitted_;
  int wrongInAll_ = 0;
};

}  // namespace tessora
