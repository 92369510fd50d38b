// Crash points: crash-consistency tests stop the launcher at a chosen durable
// step and check that what it leaves behind is always usable. Every step that
// changes what is on disk (creating, writing, flushing, renaming or removing a
// file or directory, flushing a directory) passes a crash point just before it
// acts. Unarmed, a point costs one relaxed atomic load.
//
// They exist only in builds made for the test suite (KESTRILO_TEST_SEAMS):
// elsewhere a point is empty and nothing can arm one, so no environment can
// make a shipped launcher write a step log or kill itself mid-write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::files {

#if KESTRILO_TEST_SEAMS

namespace internal {
extern std::atomic<bool> crashPointsArmed;
void passCrashPoint(std::string_view op, std::string_view path);
}  // namespace internal

// `op` names the step ("create", "write", "flush", "rename", "remove",
// "mkdir", "symlink", "dirsync"), `path` what it acts on.
inline void CrashPoint(std::string_view op, std::string_view path) {
  if (internal::crashPointsArmed.load(std::memory_order_relaxed)) internal::passCrashPoint(op, path);
}

// Arms the crash points of this process, for tests only (the launcher arms
// them in test mode alone). They are numbered from 1 in the order they are
// passed. With `log_path` set, each point appends "N OP PATH" and a line feed
// to that file before anything else happens; point `kill_at` (when above 0)
// then raises SIGKILL, so its step is never made. Call once, before other
// threads exist. Fails with the log file's open error, unarmed.
Error ArmCrashPoints(int64_t kill_at, const std::string& log_path);

#else

inline void CrashPoint(std::string_view /*op*/, std::string_view /*path*/) {}

#endif

}  // namespace kestrilo::files
