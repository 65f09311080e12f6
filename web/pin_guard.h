// A store code's PIN: drawing one, comparing in constant time, and the
// wrong-PIN counters that lock guessers out. The booth holds one guard for
// all its codes, the relay one per code; the guard holds no lock of its
// own, its owner's mutex guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

// Counters held by many guards together, bounded in all (the owner's mutex guards it).
struct PinCounterPool {
  size_t used = 0;
  size_t max = std::numeric_limits<size_t>::max();
};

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
  // A wrong PIN after `lockout` seconds of quiet starts its address's count
  // anew, and a full table first forgets addresses neither locked nor heard
  // from for that long.
  bool forgetQuiet = false;
  // The keys a client is counted under: its own first (the one locked), then
  // wider groups; default: the client as it is.
  std::function<std::vector<std::string>(const std::string& client)> keys;
  // Wrong PINs each wider group may give; past that its guesses pass unjudged.
  std::vector<int> wrongPerWiderGroup;
  // Wrong PINs answered as wrong in all; past that guesses pass unjudged.
  int judgedWrongInAll = std::numeric_limits<int>::max();
  // Counters shared with other guards; a guess that would need more than
  // the pool holds passes unjudged.
  PinCounterPool* pool = nullptr;
};

class PinGuard {
 public:
  explicit PinGuard(PinRules rules = {}) : rules_(std::move(rules)) {}
  // Gives its counters back to the pool.
  ~PinGuard();
  PinGuard(PinGuard&& other) noexcept;
  PinGuard& operator=(PinGuard&&) = delete;

  // Four digits, every one equally likely; throws when the system has no randomness to give.
  static std::string newPin();
  static bool sameSecret(std::string_view a, std::string_view b);

  // What a PIN earns. Unjudged: the guard no longer tells a right PIN from a
  // wrong one for this client, nor counts it.
  enum class Verdict { admitted, wrong, locked, unjudged };
  // Judges `given` against `pin` for `client` at time `now` (seconds). A
  // locked client is refused whatever it gives, and that try is not counted.
  // An empty client is this computer itself: never locked, counted in all only.
  Verdict judge(std::string_view given, std::string_view pin, const std::string& client, double now);
  bool admits(std::string_view given, std::string_view pin, const std::string& client, double now) {
    return judge(given, pin, client, now) == Verdict::admitted;
  }
  // Seconds until `client`'s own lock ends (0: not locked).
  double lockedFor(const std::string& client, double now) const;
  // Wrong PINs counted since the guard was made (tries refused by a lock not among them).
  int wrongInAll() const { return wrongInAll_; }

 private:
  double lockedForKey(const std::string& key, double now) const;
  struct Strikes {
    int wrong = 0;
    int locks = 0;
    double until = 0;
    double last = 0;
  };
  void strike(Strikes& s, int limit, bool doubles, double now) const;
  std::vector<std::string> keysOf(const std::string& client) const;
  // Whether one more key fits; with `forgetQuiet` a full table forgets quiet keys first.
  bool roomForKey(double now);

  PinRules rules_;
  Strikes all_;
  std::map<std::string, Strikes> byAddress_;
  std::set<std::string> admitted_;
  int wrongInAll_ = 0;
};

}  // namespace tessora
