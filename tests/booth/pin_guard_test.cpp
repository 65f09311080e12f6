// The wrong-PIN rules of the booth hub and of the relay, as one table of
// scripted guesses against an injected time.
#include "web/pin_guard.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tessora::testing {
namespace {

// The hub's rules (a shop computer) and the relay's (a public host), as they configure them.
const PinRules hub{.wrongPerAddress = 5, .wrongPerSession = 50, .lockout = 600, .addressLockDoubles = false,
                   .maxDoublings = 10, .admittedStayAdmitted = true, .maxAddresses = 4096};
// The two fields left out here, admittedStayAdmitted and maxAddresses, take the defaults of
// PinRules. With doubling on, an address locked at 0 is free at 600, and one locked again at 600
// is free at 600 + 1200 = 1800.
const PinRules relay{.wrongPerAddress = 5, .wrongPerSession = 20, .lockout = 600, .addressLockDoubles = true,
                     .maxDoublings = 16};

struct Try {
  double at;
  std::string client;
  bool rightPin;
  bool admitted;  // expected
};

const std::string pin = "4821";

// `n` wrong PINs at `at`, from one client or (empty `client`) each from a different one.
std::vector<Try> wrongs(int n, double at, const std::string& client) {
  std::vector<Try> out;
  for (int i = 0; i < n; ++i) out.push_back({at, client.empty() ? "198.51.100." + std::to_string(i) : client, false, false});
  return out;
}

std::vector<Try> join(std::initializer_list<std::vector<Try>> parts) {
  std::vector<Try> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  PinRules rules;
  std::vector<Try> tries;
};

TEST(PinGuard, LockoutRules) {
  PinRules fewAddresses = hub;
  fewAddresses.maxAddresses = 3;
  // The tries of a case are in time order, because the guard keeps its counts from one try to the
  // next. A lock ends at its exact second: 599.9 is refused where 600 is admitted. The lock of a
  // whole code doubles for the hub too, so its second batch of fifty at 600 locks until 1800.
  const std::vector<Case> cases = {
      {"relay: the fifth wrong PIN locks that address out, the next lock lasts twice as long", relay,
       join({wrongs(5, 0, "A"),
             {{0, "A", true, false}, {0, "B", true, true}, {599.9, "A", true, false}, {600, "A", true, true}},
             wrongs(5, 600, "A"),
             {{1799.9, "A", true, false}, {1800, "A", true, true}}})},
      {"hub: an address's locks all last the same", hub,
       join({wrongs(5, 0, "A"),
             {{0, "A", true, false}, {0, "B", true, true}, {600, "A", true, true}},
             wrongs(5, 600, "A"),
             {{1199.9, "A", true, false}, {1200, "A", true, true}}})},
      {"relay: wrong PINs from many addresses lock the code for everyone, doubling", relay,
       join({{{0, "A", true, true}},
             wrongs(20, 0, ""),
             {{1, "A", true, false}, {599.9, "C", true, false}, {600, "C", true, true}},
             wrongs(20, 600, ""),
             {{1799.9, "C", true, false}, {1800, "C", true, true}}})},
      {"hub: a customer already admitted stays admitted through a lock of the code", hub,
       join({{{0, "A", true, true}},
             wrongs(50, 0, ""),
             {{1, "A", true, true}, {1, "B", true, false}, {600, "B", true, true}},
             wrongs(50, 600, ""),
             {{1799.9, "C", true, false}, {1799.9, "B", true, true}, {1800, "C", true, true}}})},
      {"hub: this computer is never locked out, but its wrong PINs count in all", hub,
       join({wrongs(50, 0, "-"), {{0, "", true, true}, {0, "B", true, false}, {600, "B", true, true}}})},
      {"hub: guesses from more addresses than a shop has customers lock the code", fewAddresses,
       join({wrongs(3, 0, ""),
             {{0, "D", false, false}, {0, "E", true, false}, {600, "E", true, true}}})},
  };
  for (const auto& c : cases) {
    // A guard of its own for each case, or the locks of one table row would reach into the next.
    PinGuard guard(c.rules);
    for (size_t i = 0; i < c.tries.size(); ++i) {
      const auto& t = c.tries[i];
      // "-" stands for this computer's own checks in `wrongs`.
      auto client = t.client == "-" ? std::string() : t.client;
      // Any four digits but those of `pin` would do for the wrong one.
      auto given = t.rightPin ? pin : std::string("0000");
      EXPECT_EQ(guard.admits(given, pin, client, t.at), t.admitted)
          << c.name << ": try " << i << " from \"" << client << "\" at " << t.at;
    }
  }
}

TEST(PinGuard, PinsAreFourDigitsAndComparedWhole) {
  std::set<std::string> seen;
  // Two hundred draws out of 10000 possible PINs give about 198 different ones, so more than 150
  // holds for a random source despite chance repeats, while a stuck or narrow one fails.
  for (int i = 0; i < 200; ++i) {
    auto p = PinGuard::newPin();
    EXPECT_TRUE(std::regex_match(p, std::regex("[0-9]{4}"))) << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 150u);
  EXPECT_TRUE(PinGuard::sameSecret("0042", "0042"));
  // One digit changed, a prefix, an extension and nothing at all: a comparison over only the
  // shorter length would accept the last three.
  for (const char* other : {"0043", "004", "00420", ""}) EXPECT_FALSE(PinGuard::sameSecret("0042", other)) << other;
}

}  // namespace
}  // namespace tessora::testing
