// The ways of watching an adopted process, for adopted_process.cpp and the
// tests, which run the polling kept for systems without a process descriptor
// on this one too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/process_watch.h"
#include "supervisor/process.h"

namespace kestrilo::supervisor {

// How often an adopted process without a process descriptor is looked at.
inline constexpr Duration kAdoptedPollInterval = std::chrono::milliseconds(250);

struct AdoptOptions {
  // Watch the exit through the system's process descriptor where there is
  // one; false: poll as where there is none.
  bool exit_watch = true;
  Duration poll_interval = kAdoptedPollInterval;
};

// AdoptProcess with `options`.
Result<std::shared_ptr<ManagedProcess>> AdoptProcessWith(const Context& ctx, int64_t pid,
                                                         const platform::ProcessStartTime& start,
                                                         const AdoptOptions& options);

}  // namespace kestrilo::supervisor
