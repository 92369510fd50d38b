// The test seams: what the test suite uses to stop, record or steer the
// launcher's steps on disk, and nothing else does.
//
// Crash points: crash-consistency tests stop the launcher at a chosen durable
// step and check that what it leaves behind is always usable. Every step that
// changes what is on disk (creating, writing, flushing, renaming or removing a
// file or directory, flushing a directory) passes a crash point just before it
// acts. Unarmed, a point costs one relaxed atomic load.
//
// The recording seam (RecordStep): the power-loss tests log every change once
// it has been made. The hooks (SetFlushObserver, SetTreeClimbHook, SetFlock):
// a test sees what a flush covers, moves a tree under RemoveTree's walk, or
// makes the file system refuse a lock.
//
// They exist only in builds made for the test suite (KESTRILO_TEST_SEAMS):
// elsewhere a point, a step and a hook are empty (the hook of flock is flock)
// and nothing can arm or replace one, so no environment can make a shipped
// launcher write a step log, kill itself mid-write or take another path.
#pragma once

#include <sys/file.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::files {

// The variable that names the recording seam's log (below), read in the
// programs' test mode only by builds with the seams.
inline constexpr const char* kStepRecordEnv = "KESTRILO_TEST_STEP_RECORD";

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

// A test puts a hook in place and takes it out again (nullptr) before it
// returns, never while other threads may pass it. With none in place a hook
// costs one relaxed atomic load.

// Observes the file that AtomicFile::Commit is about to flush before its
// rename, by its descriptor: a test sees what the flush covers, and that a
// write meant to skip it does.
using FlushObserver = void (*)(int fd);
void SetFlushObserver(FlushObserver observer);

// Called by RemoveTree after it emptied the directory `emptied` and before it
// climbs back to its parent: a test moves the tree there to see the walk stop.
using TreeClimbHook = void (*)(const std::string& emptied);
void SetTreeClimbHook(TreeClimbHook hook);

// Takes the place of flock for every LockFile (the pointer's lock among
// them), so that a test can make the file system refuse locks or see a lock
// being waited for; nullptr restores flock.
using FlockFunction = int (*)(int fd, int operation);
void SetFlock(FlockFunction fn);

namespace internal {
extern std::atomic<FlushObserver> flushObserver;
extern std::atomic<TreeClimbHook> treeClimbHook;
extern std::atomic<FlockFunction> flockFunction;
}  // namespace internal

inline void ObserveFlush(int fd) {
  if (FlushObserver observer = internal::flushObserver.load(std::memory_order_relaxed)) observer(fd);
}
inline void BeforeTreeClimb(const std::string& emptied) {
  if (TreeClimbHook hook = internal::treeClimbHook.load(std::memory_order_relaxed)) hook(emptied);
}
inline int Flock(int fd, int operation) {
  if (FlockFunction fn = internal::flockFunction.load(std::memory_order_relaxed)) return fn(fd, operation);
  return ::flock(fd, operation);
}

#else

inline void CrashPoint(std::string_view /*op*/, std::string_view /*path*/) {}
inline void RecordStep(std::string_view /*op*/, std::string_view /*path*/, std::string_view /*arg*/ = {},
                       int64_t /*number*/ = 0) {}
inline void RecordWrite(int /*fd*/, std::string_view /*path*/, std::string_view /*data*/) {}
inline void ObserveFlush(int /*fd*/) {}
inline void BeforeTreeClimb(const std::string& /*emptied*/) {}
inline int Flock(int fd, int operation) { return ::flock(fd, operation); }

#endif

}  // namespace kestrilo::files
