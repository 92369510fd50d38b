// The hooks of the test seams (base/crash_point.h), each put in place for
// one scope and taken out again when it ends, an early return of a failed
// assertion included. They exist only in builds with KESTRILO_TEST_SEAMS:
// a test that needs one is compiled in those builds alone.
#pragma once

#include "base/crash_point.h"

#if KESTRILO_TEST_SEAMS

namespace kestrilo::test {

template <typename Hook, void (*Set)(Hook)>
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) { Set(hook); }
  ~ScopedHook() { Set(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

// Sees each file that an atomic write flushes before its rename.
using ScopedFlushObserver = ScopedHook<files::FlushObserver, &files::SetFlushObserver>;
// Runs where RemoveTree climbs back from a directory it emptied.
using ScopedTreeClimbHook = ScopedHook<files::TreeClimbHook, &files::SetTreeClimbHook>;
// Takes the place of flock for every lock file.
using ScopedFlock = ScopedHook<files::FlockFunction, &files::SetFlock>;

}  // namespace kestrilo::test

#endif  // KESTRILO_TEST_SEAMS
