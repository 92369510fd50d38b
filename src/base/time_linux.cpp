#include <time.h>

#include "base/time.h"

namespace kestrilo {

// The boot clock is the monotonic clock plus the time spent suspended.
TimePoint ContinuousNow() {
  timespec ts{};
  // Cannot fail: the clock exists since Linux 2.6.39 and `ts` is valid.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kestrilo
