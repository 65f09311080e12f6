/*
 * Replays scripted connection histories against IntakeBudget, which limits the bytes that
 * connections hold, both in all and per address. The loop runs each row's steps on real accounts
 * and compares the answer to every take, then the connections closed, those woken and the bytes
 * still held. A take is granted, refused, or told to ask again later, once closed connections have
 * let go of their room. When room is short, newer holders give way to older ones, so the order of
 * the opened steps matters as much as the sizes.
 */
#include "net/intake_budget.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tessora {
namespace {

using Room = IntakeBudget::Account::Room;
constexpr Room granted = Room::granted, refused = Room::refused, later = Room::later;

// One step on connection `conn` (numbered by arrival): open it from
// `address`, ask for `bytes` (expecting `answer`), give back what it holds,
// or let it go.
struct Step {
  enum Op { open, take, release, leave } op;
  int conn;
  const char* address = "";
  size_t bytes = 0;
  Room answer = granted;
};

Step opened(int conn, const char* address) { return {Step::open, conn, address}; }
Step took(int conn, size_t bytes, Room answer = granted) { return {Step::take, conn, "", bytes, answer}; }
Step released(int conn) { return {Step::release, conn}; }
Step left(int conn) { return {Step::leave, conn}; }

// inAll and perAddress are the two limits of the row's budget, in bytes.
struct Case {
  const char* name;
  size_t inAll, perAddress;
  std::vector<Step> steps;
  std::set<int> closed;  // connections the budget closed
  std::set<int> woken;   // connections told to ask again
  // Bytes of connections the budget closed don't count here, even if they haven't left. In the row
  // where a waiting connection is closed, 1 holds 50 while 2 and 3 are closed with 30 and 20, and
  // the total is 50.
  size_t heldAfter;
};

// A take that doesn't fit looks at newer holders, newest first, and closes just enough of them.
// With 10, 30, 30 and 30 held of 100, connection 1 asking for 50 is 50 over: closing 4 frees 30
// and closing 3 makes it 60, so 2 stays. If all the newer ones together are too little, nobody is
// closed and the take is refused.
TEST(IntakeBudget, OverABudgetTheNewestHolderLosesItsPlace) {
  // The two limits treat closed connections differently. Against the process limit their bytes
  // count until they leave or release, so the take is answered later. Against the address limit
  // they stop counting at once: with 30 and 10 held of 50, taking 15 more closes the second
  // connection and is granted right away, since 30 + 15 is 45.
  const Case cases[] = {
      {"a newcomer beyond the process budget is refused",
       100, 100, {opened(1, "127.0.0.2"), took(1, 60), opened(2, "127.0.0.3"), took(2, 50, refused)}, {}, {}, 60},
      {"an older connection growing closes the newest, and has its room once that one is gone",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 40), opened(2, "127.0.0.3"), took(2, 30), opened(3, "127.0.0.4"), took(3, 30),
        took(1, 20, later), took(3, 1, refused), left(3), took(1, 20)},
       {3}, {1}, 90},
      {"as many of the newest as the room needs, newest first",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 10), opened(2, "127.0.0.3"), took(2, 30), opened(3, "127.0.0.4"), took(3, 30),
        opened(4, "127.0.0.5"), took(4, 30), took(1, 50, later), left(4), left(3), took(1, 50)},
       {3, 4}, {1}, 90},
      {"newer connections that hold nothing are left alone",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 50), opened(2, "127.0.0.3"), took(2, 40), opened(3, "127.0.0.4"),
        took(1, 20, later), left(2), took(1, 20)},
       {2}, {1}, 70},
      {"a take the newer ones cannot make room for closes nobody",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 50), opened(2, "127.0.0.3"), took(2, 20), opened(3, "127.0.0.4"), took(3, 20),
        took(2, 50, refused)},
       {}, {}, 90},
      {"while closed connections still hold their room, a newcomer waits too",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 60), opened(2, "127.0.0.3"), took(2, 40), took(1, 10, later),
        opened(3, "127.0.0.4"), took(3, 10, later), left(2), took(1, 10), took(3, 10)},
       {2}, {1, 3}, 80},
      {"one waiting for room that is closed meanwhile is told",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 50), opened(2, "127.0.0.3"), took(2, 30), opened(3, "127.0.0.4"), took(3, 20),
        took(2, 10, later), took(1, 40, later), took(2, 10, refused)},
       {2, 3}, {2}, 50},
      {"one address is held to its own budget",
       1000, 50,
       {opened(1, "127.0.0.2"), took(1, 40), opened(2, "127.0.0.3"), took(2, 40), opened(3, "127.0.0.2"),
        took(3, 20, refused), took(1, 20, refused)},
       {}, {}, 80},
      {"room for an address comes from the newest of that address only",
       1000, 50,
       {opened(1, "127.0.0.2"), took(1, 30), opened(2, "127.0.0.2"), took(2, 10), opened(3, "127.0.0.3"), took(3, 40),
        took(1, 15)},
       {2}, {}, 85},
      {"one /64 is one address",
       1000, 50,
       {opened(1, "2001:db8:1:2::1"), took(1, 30), opened(2, "2001:db8:1:2:ffff::9"), took(2, 30, refused),
        opened(3, "2001:db8:1:3::1"), took(3, 30)},
       {}, {}, 60},
      {"an IPv4 address mapped into IPv6 is that IPv4 address",
       1000, 50, {opened(1, "::ffff:127.0.0.2"), took(1, 30), opened(2, "127.0.0.2"), took(2, 30, refused)}, {}, {}, 30},
      {"a connection that leaves gives its room back",
       100, 100, {opened(1, "127.0.0.2"), took(1, 60), left(1), opened(2, "127.0.0.3"), took(2, 100)}, {}, {}, 100},
      {"a release gives the room back and keeps the place",
       100, 100,
       {opened(1, "127.0.0.2"), took(1, 60), released(1), opened(2, "127.0.0.3"), took(2, 90), took(1, 10),
        took(1, 10, later), released(2), took(1, 10)},
       {2}, {1}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<IntakeBudget>(c.inAll, c.perAddress);
    std::map<int, std::unique_ptr<IntakeBudget::Account>> accounts;
    std::set<int> closed, woken;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Step::open:
          // n keeps this step's connection number, because the callback can run during a later
          // step, when another connection asks for room.
          accounts[s.conn] = IntakeBudget::open(budget, asio::ip::make_address(s.address), [&, n = s.conn, budget] {
            // Called outside the budget's lock: asking it here must not hang.
            budget->held();
            closed.insert(n);
          });
          break;
        case Step::take: {
          // This callback matters for a take answered later: each connection in a row's woken set
          // has had that answer. Being woken grants nothing by itself, and the connection has to
          // take again. One that was closed while waiting is woken too and then refused.
          auto answer = accounts[s.conn]->take(s.bytes, [&, n = s.conn, budget] {
            budget->held();
            woken.insert(n);
          });
          EXPECT_EQ(int(answer), int(s.answer)) << "connection " << s.conn << " asks " << s.bytes;
          break;
        }
        case Step::release:
          // A release empties the account but keeps its age. In the last row connection 1
          // releases, takes again and still counts as older than 2, which is closed for it.
          accounts[s.conn]->release();
          EXPECT_EQ(accounts[s.conn]->held(), 0u);
          break;
        case Step::leave:
          // Destroying the account is what gives its bytes back when a connection leaves.
          accounts.erase(s.conn);
          break;
      }
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(woken, c.woken);
    EXPECT_EQ(budget->held(), c.heldAfter);
    // The budget's own total must match the sum over the accounts that are still open; those it
    // closed are left out on both sides.
    size_t sum = 0;
    for (auto& [n, a] : accounts)
      if (!closed.count(n)) sum += a->held();
    EXPECT_EQ(sum, c.heldAfter);
    // The accounts are declared before closed and woken and would outlive them at the end of the
    // scope. Clearing here lets callbacks that fire as room comes back still find both sets, and
    // shows that nothing stays charged.
    accounts.clear();
    EXPECT_EQ(budget->held(), 0u);
  }
}

TEST(IntakeBudget, AddressesAreGroupedAsOneComputerHasThem) {
  auto g = [](const char* a) { return IntakeBudget::groupOf(asio::ip::make_address(a)); };
  // The first four groups, 64 bits, decide for IPv6. The first two addresses share 2001:db8:1:2
  // and differ only after it, while the next two differ in the fourth group.
  EXPECT_EQ(g("2001:db8:1:2::1"), g("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
  EXPECT_NE(g("2001:db8:1:2::1"), g("2001:db8:1:3::1"));
  EXPECT_EQ(g("::ffff:192.0.2.7"), g("192.0.2.7"));
  EXPECT_NE(g("192.0.2.7"), g("192.0.2.8"));
  // An IPv4 address is not the IPv6 address that happens to share its bytes.
  EXPECT_NE(g("192.0.2.7"), g("c000:207::"));
}

}  // namespace
}  // namespace tessora
