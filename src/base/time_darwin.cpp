#include <mach/mach_time.h>

#include <cstdint>

#include "base/time.h"

namespace kestrilo {

// The continuous clock counts on while the machine sleeps, where the steady
// clock (the uptime clock) stops. Its ticks become nanoseconds through the
// timebase, split so that a long uptime cannot overflow the product.
TimePoint ContinuousNow() {
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t t{};
    mach_timebase_info(&t);
    return t;
  }();
  const uint64_t ticks = mach_continuous_time();
  const uint64_t whole = ticks / timebase.denom;
  const uint64_t rest = ticks % timebase.denom;
  const uint64_t ns = whole * timebase.numer + rest * timebase.numer / timebase.denom;
  return TimePoint(Duration(static_cast<Duration::rep>(ns)));
}

}  // namespace kestrilo
