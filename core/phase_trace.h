// Where the time of one transfer goes: with TESSORA_TIMINGS set, each step
// of a send or receive is written to stderr as
// "tessora-timing <unix seconds> <side> <step>", on the wall clock so that
// the two computers' lines can be merged. Off, a mark costs one branch.
// Safe from any thread.
#pragma once

#include <string_view>

namespace tessora::PhaseTrace {

bool enabled();
void mark(std::string_view side, std::string_view step);

}  // namespace tessora::PhaseTrace
