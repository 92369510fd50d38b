// The current pointer, current.json: the one persistent record of which app
// version is current, which came before it, which last ran well and which is
// staged. Every reader goes through ReadCurrentPointer; every change goes
// through UpdateCurrentPointer, the one way to change the pointer.
//
// Files beside the pointer at `path`:
//   path + ".bak"    byte copy of what `path` held before the last write that
//                    found it readable (mode 0600)
//   path + ".tmp-*"  a write in progress; never left behind by a failed
//                    write. Those of killed writers, and of the backup
//                    (".bak.tmp-*"), go at the next UpdateCurrentPointer.
//   path + ".lock"   the advisory lock of UpdateCurrentPointer, which is also
//                    the layout lock (LayoutLock; mode 0600, empty, kept)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kestrilo::update {

// The record of current.json. A plain value: callers own their copy.
struct CurrentPointer {
  std::string CurrentVersion;  // the version that is launched; required
  std::string CurrentAppPath;  // its directory: absolute, or relative to the app root; required
  std::string PreviousVersion;
  std::string PreviousAppPath;
  // The update channel: "stable" from the first install, then the one the
  // app chose ("set-channel"), which checks follow unless the launcher's
  // environment sets one.
  std::string Channel;
  Time UpdatedAt;  // set by every writer to the current UTC time
  std::string LastKnownGoodVersion;
  std::string PendingVersion;

  // Every key is always written, in this order.
  static auto JsonFields() {
    return std::make_tuple(json::Field("currentVersion", &CurrentPointer::CurrentVersion),
                           json::Field("currentAppPath", &CurrentPointer::CurrentAppPath),
                           json::Field("previousVersion", &CurrentPointer::PreviousVersion),
                           json::Field("previousAppPath", &CurrentPointer::PreviousAppPath),
                           json::Field("channel", &CurrentPointer::Channel),
                           json::Field("updatedAt", &CurrentPointer::UpdatedAt),
                           json::Field("lastKnownGoodVersion", &CurrentPointer::LastKnownGoodVersion),
                           json::Field("pendingVersion", &CurrentPointer::PendingVersion));
  }

  // Field by field; times compare as instants.
  friend bool operator==(const CurrentPointer& a, const CurrentPointer& b);
};

// "current pointer is incomplete": the record lacks its current version or
// its current app path.
extern const Error ErrCurrentPointerIncomplete;

// The file form of `pointer`: two-space indented JSON with all eight keys in
// declared order and one final line feed.
std::string EncodeCurrentPointer(const CurrentPointer& pointer);

// The usable record from `path`, else from its backup `path` + ".bak". When
// both fail, the error is the main file's, never the backup's. Neither file
// is changed. Takes no lock; any thread. Never sees a half-written file.
// Each file is read only when it is a regular file, never through a link
// nor waiting on a FIFO (files::OpenRegularFile): "open <path>: not a
// regular file", "open <path>: too many levels of symbolic links".
Result<CurrentPointer> ReadCurrentPointer(const std::string& path);

// One change of the pointer. It receives what ReadCurrentPointer returned:
// the record, or the error. The pointer is absent (no main file, and no
// usable backup) when the error satisfies IsNotExist. It returns
//   - a record: written in place of the old one (which is kept as the backup);
//   - std::nullopt: nothing is written;
//   - an error: nothing is written, and UpdateCurrentPointer returns it unchanged.
using PointerChange = std::function<Result<std::optional<CurrentPointer>>(const Result<CurrentPointer>& current)>;

// Reads the pointer, applies `change` and writes the result, as one step with
// respect to every other UpdateCurrentPointer on the same pointer file: in
// this process (a mutex per path) and in other processes (an exclusive flock
// on path + ".lock"; the lock file is created with mode 0600, and its
// directory with 0755, when missing). No change made through it is lost to a
// concurrent one.
//
// With the file lock held, and before the change runs, temporary files of
// both the pointer and its backup ("<name>.tmp-*") are removed: the lock
// guarantees that no writer is live, so any there was left by a killed one.
//
// When the file system refuses the file lock (ENOLCK, EOPNOTSUPP: network
// home directories), the change goes ahead under the in-process mutex alone,
// stale temporaries are left (another process may be writing), and
// `options.OnLockFallback` is called with a warning that names the lock
// error, the first time this happens for the lock file in this process. The
// caller logs it; this layer never logs.
//
// Returns the lock's error (nothing read or written), the change's error, or
// the write's error; success when the change wrote or declined to write.
// Waits while another cycle on the same file runs: for another process's
// hold at most `options.LockWait` (then "lock <path>.lock: still held
// elsewhere after <wait>", files::ErrLockHeld); for this process's own
// cycles, each of which waits no longer itself, until they end. The lock
// file is opened as files::LockFile opens it: a FIFO or a link there fails
// with "open <path>.lock: ...". `change` runs with the locks held, once, on
// the calling thread, and must not itself call UpdateCurrentPointer for the
// same path (it would deadlock).
//
// The longest wait for another process's hold of the layout lock. The
// longest hold we know is a staging that unpacks a large release and flushes
// it (seconds on a slow disk), or a bootstrap's copy of the bundle; a holder
// that keeps it longer than this is stuck, and a launcher must not wait for
// it without end: it would start no app meanwhile. It is below the update
// worker's silence limit (kWorkerSilenceLimitDefault, 30 s), so that a
// worker waiting for the lock ends with this lock's error rather than being
// taken for a hung one.
inline constexpr Duration kLayoutLockWait = std::chrono::seconds(20);
struct PointerUpdateOptions {
  // Called on the calling thread, before `change` runs.
  std::function<void(const Error& warning)> OnLockFallback;
  // How long another process's hold of the lock is waited for.
  Duration LockWait = kLayoutLockWait;
};
Error UpdateCurrentPointer(const std::string& path, const PointerChange& change,
                           const PointerUpdateOptions& options = {});

// The layout lock: the pointer's lock (its in-process mutex and the flock on
// path + ".lock") held for longer than one change. The install tree has one
// owner at a time: whoever creates, renames or removes anything under the
// versions directory holds it while it decides and changes, so that nobody
// removes what another has made but not yet named in the pointer:
//   - the bootstrap, from creating its staging directory until the pointer
//     names the version (or it knows it never will);
//   - the running launcher's staging, while it unpacks an archive and renames
//     it into place (the download itself runs without it);
//   - the start-time clean-up and `kestrilo-ctl prune`, while they read the
//     pointer, decide and remove.
// Every UpdateCurrentPointer takes it for its own cycle; a holder changes the
// pointer with UpdateCurrentPointer(lock, change) instead, since the lock is
// not recursive (a holder that calls UpdateCurrentPointer(path, ...) for the
// same pointer deadlocks).
//
// Lock order. In the running launcher: the supervisor's checkMu or stageMu,
// then this lock, then the supervisor's mu, then the update service's mu.
// Nothing takes it while holding the supervisor's mu, and nothing that holds
// it waits for a download, an app or another process. A PointerChange runs
// with it held and must not wait for those either.
//
// Acquire waits for the lock as UpdateCurrentPointer does, at most
// `options.LockWait` for another process's hold. Errors are those of
// UpdateCurrentPointer's locking; when the file system has no lock support
// the in-process mutex alone is held and `options.OnLockFallback` is told,
// as there. Stale temporaries of the pointer and its backup are removed when
// the file lock is taken.
class LayoutLock {
 public:
  static Result<LayoutLock> Acquire(const std::string& pointer_path, const PointerUpdateOptions& options = {});

  LayoutLock(LayoutLock&& other) noexcept;
  LayoutLock& operator=(LayoutLock&&) = delete;
  LayoutLock(const LayoutLock&) = delete;
  LayoutLock& operator=(const LayoutLock&) = delete;
  ~LayoutLock();

  const std::string& pointer_path() const;

 private:
  struct Held;
  explicit LayoutLock(std::unique_ptr<Held> held);

  std::unique_ptr<Held> held_;
};

// One change of the pointer by the holder of its layout lock: the same as
// UpdateCurrentPointer, within the hold.
Error UpdateCurrentPointer(const LayoutLock& lock, const PointerChange& change);

}  // namespace kestrilo::update
