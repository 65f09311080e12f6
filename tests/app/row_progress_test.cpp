// Which changes of a send's row are told: the end at once, a parked row once
// (again on a new reason only where asked), progress again after parking.
#include "app/row_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessora {
namespace {

using Step = RowProgress::Step;

struct Change {
  TransferState state;
  std::string detail;
  Step expected;
};

struct Case {
  const char* name;
  bool againOnNewReason;
  std::vector<Change> changes;
};

TEST(RowProgress, TellsEachChangeWorthTelling) {
  const std::vector<Case> cases = {
      {"first progress is told", false, {{TransferState::transferring, "", Step::progress}}},
      {"parked once, not again for the same reason",
       false,
       {{TransferState::waitingPeer, "busy", Step::parked}, {TransferState::waitingPeer, "busy", Step::quiet}}},
      {"a new reason is told only where asked",
       false,
       {{TransferState::waitingPeer, "busy", Step::parked}, {TransferState::waitingPeer, "gone", Step::quiet}}},
      {"a new reason told again",
       true,
       {{TransferState::waitingPeer, "busy", Step::parked},
        {TransferState::waitingPeer, "busy", Step::quiet},
        {TransferState::waitingPeer, "gone", Step::parked}}},
      {"parked again after it went on",
       false,
       {{TransferState::waitingPeer, "busy", Step::parked},
        {TransferState::transferring, "", Step::progress},
        {TransferState::waitingPeer, "busy", Step::parked}}},
      {"a parked row with no reason is told where told once", false, {{TransferState::waitingPeer, "", Step::parked}}},
      {"a parked row with no reason is no new reason", true, {{TransferState::waitingPeer, "", Step::quiet}}},
      {"ends", false,
       {{TransferState::completed, "", Step::completed},
        {TransferState::failed, "x", Step::failed},
        {TransferState::cancelled, "x", Step::cancelled}}},
  };
  for (const auto& c : cases) {
    RowProgress told(c.againOnNewReason);
    for (size_t i = 0; i < c.changes.size(); ++i)
      EXPECT_EQ(told.see(c.changes[i].state, c.changes[i].detail), c.changes[i].expected)
          << c.name << ", change " << i;
  }
}

}  // namespace
}  // namespace tessora
