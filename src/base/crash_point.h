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

namespace internal {
extern std::atomic<bool> stepRecorderArmed;
void recordStep(std::string_view op, std::string_view path, std::string_view arg, int64_t number);
void recordWrite(int fd, std::string_view path, std::string_view data);
}  // namespace internal

// The recording seam of the power-loss tests: every change to what is on
// disk is logged once it has been made, with what a replay needs to build
// the states a power cut may leave (see testing/power_cut.h). `op` is one of
//   mkdir PATH MODE        a directory was made
//   create PATH MODE       a new, empty regular file (or one cut to empty)
//   open PATH MODE         a file that was made only if missing (a lock file)
//   write PATH DATA OFF    DATA was written at offset OFF
//   truncate PATH - LEN    the file was cut to LEN bytes
//   chmod PATH MODE        the file's mode was set
//   fsync PATH             the file's data was flushed
//   dirsync PATH           the directory's names were flushed
//   treesync PATH          everything under the directory was flushed
//   rename FROM TO         FROM was renamed over TO
//   unlink PATH            a file or link was removed
//   rmdir PATH             an empty directory was removed
//   symlink PATH TEXT      a symbolic link was made
// Unarmed, a step costs one relaxed atomic load.
inline void RecordStep(std::string_view op, std::string_view path, std::string_view arg = {}, int64_t number = 0) {
  if (internal::stepRecorderArmed.load(std::memory_order_relaxed)) internal::recordStep(op, path, arg, number);
}
// A write of `data` to `fd` at the offset it ended at.
inline void RecordWrite(int fd, std::string_view path, std::string_view data) {
  if (internal::stepRecorderArmed.load(std::memory_order_relaxed)) internal::recordWrite(fd, path, data);
}

// Arms the recording seam of this process: each step appends one line to
// `log_path` (opened for appending, so that processes that share the file
// keep their lines whole and in order). Call once, before other threads
// exist. Fails with the log's open error, unarmed.
Error ArmStepRecorder(const std::string& log_path);
// The variable that names the log, in the programs' test mode.
inline constexpr const char* kStepRecordEnv = "KESTRILO_TEST_STEP_RECORD";

#else

inline void CrashPoint(std::string_view /*op*/, std::string_view /*path*/) {}
inline void RecordStep(std::string_view /*op*/, std::string_view /*path*/, std::string_view /*arg*/ = {},
                       int64_t /*number*/ = 0) {}
inline void RecordWrite(int /*fd*/, std::string_view /*path*/, std::string_view /*data*/) {}

#endif

}  // namespace kestrilo::files
