// The one access decision every HTTP front end routes through, as a table:
// which fact refuses which access, and which facts are never asked.
#include "web/route_access.h"
#include "web/route_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tessora;

TEST(RouteAccess, EachAccessAsksOnlyWhatItNeeds) {
  using A = RouteAccess;
  using R = AccessRefusal;
  struct Case {
    A access;
    bool local, ours, invited;
    R expected;
    std::string asked;  // the facts asked, in order: l(ocal) n(ame) i(nvited)
  } cases[] = {
      {A::anyone, false, false, false, R::none, ""},
      {A::customerPin, false, false, false, R::none, ""},
      {A::customerPin, true, true, true, R::none, ""},
      {A::localPage, false, true, true, R::outsideNetwork, "l"},
      {A::localPage, true, false, true, R::foreignName, "ln"},
      {A::localPage, true, true, false, R::none, "ln"},
      {A::invitedPhone, false, true, true, R::outsideNetwork, "l"},
      {A::invitedPhone, true, false, true, R::foreignName, "ln"},
      {A::invitedPhone, true, true, false, R::notInvited, "lni"},
      {A::invitedPhone, true, true, true, R::none, "lni"},
  };
  for (const auto& k : cases) {
    std::string asked;
    CallerFacts facts{
        .onLocalNetwork = [&] { asked += 'l'; return k.local; },
        .namesThisComputer = [&] { asked += 'n'; return k.ours; },
        .invited = [&] { asked += 'i'; return k.invited; },
    };
    EXPECT_EQ(accessRefusal(k.access, facts), k.expected) << int(k.access) << " " << k.local << k.ours << k.invited;
    EXPECT_EQ(asked, k.asked) << int(k.access) << " " << k.local << k.ours << k.invited;
  }
}

// The three pattern forms, with the odd shapes clients already send.
TEST(RoutePattern, EachFormTakesItsShapesAndCapturesTheId) {
  using P = RoutePattern;
  struct Case {
    P pattern;
    std::string route;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {P::segments("/b/{}"), "/b/abc", std::vector<std::string>{"abc"}},
      {P::segments("/b/{}"), "/b//abc", std::nullopt},
      {P::segments("/b/{}"), "/b/", std::nullopt},
      {P::segments("/b/{}"), "/b/abc/", std::nullopt},
      {P::segments("/api/booth/{}/close"), "/api/booth/x1/close", std::vector<std::string>{"x1"}},
      {P::segments("/api/booth/{}/close"), "/api/booth//close", std::nullopt},
      {P::segments("/api/outbox"), "/api/outbox", std::vector<std::string>{}},
      {P::segments("/api/outbox"), "/api/outbox/", std::nullopt},
      {P::segments("/"), "/", std::vector<std::string>{}},
      {P::segments("/"), "//", std::nullopt},
      {P::loose("/b/{}"), "/b//abc/", std::vector<std::string>{"abc"}},
      {P::loose("/b/{}"), "//b/abc", std::nullopt},
      {P::loose("/b/{}"), "/b/abc/def", std::nullopt},
      {P::loose("/b/{}"), "/b/", std::nullopt},
      {P::loose("/api/booth/{}/info", true), "/api/booth//id7//info/more", std::vector<std::string>{"id7"}},
      {P::loose("/api/booth/{}/info", true), "/api/booth/id7/open", std::nullopt},
      {P::loose("/api/booth/{}/info"), "/api/booth/id7/info/more", std::nullopt},
      {P::between("/b/", "/upload"), "/b/upload", std::vector<std::string>{""}},
      {P::between("/b/", "/upload"), "/b//id9//upload", std::vector<std::string>{"id9"}},
      {P::between("/b/", "/upload"), "/b/a/b/upload", std::vector<std::string>{"a/b"}},
      {P::between("/b/", "/upload"), "/b/xupload", std::nullopt},
      {P::between("/index"), "/indexanything", std::vector<std::string>{"anything"}},
      {P::between("/file/"), "/file", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(k.pattern.match(k.route), k.expected) << k.route;
}

TEST(RouteTable, TheFirstRouteThatTakesMethodAndPathWins) {
  RouteTable<int> table;
  table.add({{"GET", "HEAD"}, RoutePattern::segments("/b/{}"), RouteAccess::customerPin, 1});
  table.add({{"GET"}, RoutePattern::between("/b/"), RouteAccess::localPage, 2});
  table.add({{"POST"}, RoutePattern::between("/b/"), RouteAccess::anyone, 3});
  struct Case {
    std::string method, route;
    int expected;  // 0: none
  } cases[] = {
      {"GET", "/b/x", 1}, {"HEAD", "/b/x", 1}, {"GET", "/b/x/y", 2}, {"HEAD", "/b/x/y", 0},
      {"POST", "/b/x", 3}, {"PUT", "/b/x", 0}, {"GET", "/a", 0},
  };
  for (const auto& k : cases) {
    auto found = table.find(k.method, k.route);
    EXPECT_EQ(found ? found->route->handler : 0, k.expected) << k.method << " " << k.route;
  }
}
