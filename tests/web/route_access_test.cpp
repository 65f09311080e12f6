// The one access decision every HTTP front end routes through, as a table:
// which fact refuses which access, and which facts are never asked.
#include "web/route_access.h"

#include <gtest/gtest.h>

#include <string>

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
