/*
 * Writes timestamped step lines to stderr when an environment variable switches it on.
 */
#include "core/phase_trace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tessora::PhaseTrace {

bool enabled() {
  // The environment is read once, at the first call; an empty value or "0" counts as off.
  static const bool on = [] {
    const char* v = std::getenv("TESSORA_TIMINGS");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

void mark(std::string_view side, std::string_view step) {
  if (!enabled()) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[256];
  // Views need not end in a zero byte, hence the explicit lengths. Nanoseconds are divided down to
  // six digits.
  int n = std::snprintf(line, sizeof line, "tessora-timing %lld.%06ld %.*s %.*s\n", static_cast<long long>(now.tv_sec),
                        now.tv_nsec / 1000, int(side.size()), side.data(), int(step.size()), step.data());
  // One write per line, so lines of several threads never interleave.
  if (n > 0) (void)!::write(STDERR_FILENO, line, size_t(std::min(n, int(sizeof line) - 1)));
}

}  // namespace tessora::PhaseTrace
