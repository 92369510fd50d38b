// File helpers: directories with a mode, whole-file reads, and the durable-file
// toolkit: the flushes of a file and of a directory, the one atomic file that
// everything which must never be seen half-written goes through, and the one
// lock file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrilo::files {

// Every helper here refuses a path that holds a NUL byte with "<op> <path>:
// invalid argument" before it reaches the system.

// Creates `dir` and its missing parents with `mode` (less the umask), each
// made durable in its parent (SyncDir) before anything goes into it. An
// existing directory is fine; an existing non-directory is an error.
Error MakeDirs(const std::string& dir, mode_t mode);

Result<std::string> ReadFile(const std::string& path);
// The same, for a file that may be larger than anyone should read whole: one
// of more than `max_bytes` fails with "<path>: file exceeds <max_bytes> bytes"
// after reading at most max_bytes + 1 of it.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// "not a regular file": the cause of the error for a file of the layout or
// the state that is something else (a FIFO, a directory, a device).
extern const Error ErrNotRegularFile;

// Opens the file at `path` for reading, as every file the launcher keeps in
// its layout and state is opened: without waiting (a FIFO planted under the
// name opens at once instead of holding the reader until a writer comes) and
// without following a link, and only when it is a regular file. Errors read
// "open <path>: too many levels of symbolic links" for a link, "open <path>:
// not a regular file" (ErrNotRegularFile) for anything else that is no
// regular file, else "open <path>: <reason>". The caller closes the
// descriptor.
Result<int> OpenRegularFile(const std::string& path);
// OpenRegularFile for appending, created with `mode` when missing.
Result<int> OpenRegularFileForAppend(const std::string& path, mode_t mode);
// ReadFile of a file that the launcher keeps (a record, the pointer): opened
// with OpenRegularFile, with its errors; the size limit as for ReadFile.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes = std::string::npos - 1);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Flush the new content to stable storage before the rename, so that after
  // a power loss the path holds the old content or the new, never a file the
  // system had not written yet. Off for a file that describes a live process
  // (the session file): the rename alone keeps readers from ever seeing it
  // half-written, and after a power loss the process it names is gone anyway.
  bool sync = true;
  // Also flush the directory after the rename, so that the new name itself
  // survives a power loss: a file that records state (the pointer, the
  // records in the state directory) is written only once this is done. Only
  // together with `sync`. A failed flush is returned although the new
  // content is in place: it may not survive a power loss.
  bool sync_dir = false;
};

// Writes `data` to a temporary file "<path>.tmp-XXXXXX" in the same
// directory, flushes it to stable storage (unless `options.sync` is off),
// closes it, renames it over `path` and, with `options.sync_dir`, flushes the
// directory. On any failure before the rename the temporary file is removed
// and `path` is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Flushes the file's data and metadata to stable storage: fsync on Linux,
// F_FULLFSYNC on macOS (where fsync stops at the drive's cache). Returns 0 or
// -1 with errno set, like fsync.
int SyncToDisk(int fd);

// SyncToDisk with its failure as "sync <path>: ...".
Error SyncFile(int fd, const std::string& path);

// Makes the names in directory `dir` (a rename into it, say) durable, with
// the same full flush. Errors read "open <dir>: ..." or "sync <dir>: ...".
Error SyncDir(const std::string& dir);

// Makes everything written under the directory `dir`, open as `dir_fd`,
// durable: file contents, names and directories. `dir_fd` should have been
// opened before the writing began, so that write-back errors of that writing
// are reported. One definition per system: on Linux one syncfs (which also
// writes back what others wrote to that file system); on macOS, which has no
// flush of a whole file system, every directory and (unless
// `files_flushed`, see SyncWrittenFile) every regular file the owner may
// read, then the drive's cache once. Never follows a link. Errors read
// "open <path>: ..." or "sync <path>: ...".
struct SyncTreeOptions {
  // Every file was flushed with SyncWrittenFile while it was written.
  bool files_flushed = false;
};
Error SyncTree(int dir_fd, const std::string& dir, const SyncTreeOptions& options = {});

// The part of a file's flush that must happen while it is still open for
// writing (its mode may forbid opening it again), for a tree that SyncTree
// with `files_flushed` makes durable afterwards: fsync on macOS, nothing on
// Linux, where SyncTree covers the files. Errors read "sync <path>: ...".
Error SyncWrittenFile(int fd, const std::string& path);

// Removes `root` and everything under it; a missing root is no error. Never
// follows a symbolic link: a link, the root included, is removed as a link
// and what it leads to stays. Holds at most two directory descriptors
// whatever the depth: the walk goes down one directory at a time and climbs
// back through "..", checking that it arrives in the directory it came from,
// so that a tree moved while it is removed stops the walk with
// "remove <dir>: stale file handle" rather than removing anything elsewhere.
// Stops at the first entry it cannot remove and names it:
// "remove <path>: <reason>".
Error RemoveTree(const std::string& root);

// Removes from directory `dir` the temporaries ("<owner>.tmp-*",
// TempFileOwner) of the files named in `owners`, which writers killed between
// creating and renaming them left behind. Only for a caller that knows no
// writer of those files is live (it holds their lock). Directories of such a
// name are left alone; a link is removed, never followed. Best effort: a
// missing directory is fine, and a temporary that cannot be removed is left
// for the next sweep (it holds nothing anyone reads); the first such failure
// is returned for callers that report it.
Error RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string>& owners);

// Writes all of `data` to `fd`, retrying short writes.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Makes descriptors 0, 1 and 2 exist, opening the null device for each that
// is closed. A program started with one of them closed would otherwise give
// its number to the next file it opens (a socket, a temporary, an artifact),
// and lines written to standard error would land in that file. Call first
// thing in main, before any other file is opened. False when the null device
// cannot be opened.
bool EnsureStandardDescriptors();

// A file written under a temporary name in its final directory and put in
// place whole by Commit: flushed, closed, renamed. Destroyed without a
// successful Commit, it closes and removes the temporary, so no failure leaves
// one behind and the final path keeps what it held. Errors name the temporary.
class AtomicFile {
 public:
  // Creates a fresh "<path>.tmp-XXXXXX" (mode 0600, exclusively).
  static Result<AtomicFile> Create(const std::string& path);
  // Creates `temp_path` exclusively with `mode`, for a temporary whose name
  // is fixed (a download's "<name>.partial").
  static Result<AtomicFile> CreateAt(const std::string& path, const std::string& temp_path, mode_t mode);
  // Opens the existing `temp_path` to go on writing at its end (a download's
  // "<name>.partial" that an earlier attempt left). Never through a link, and
  // only a regular file: anything else fails with "open <temp_path>: ...".
  static Result<AtomicFile> OpenAt(const std::string& path, const std::string& temp_path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_path_; }

  Error Write(std::string_view data);
  // The exact mode (fchmod is not reduced by the umask).
  Error SetMode(mode_t mode);
  // kToDisk: flushed with SyncToDisk before the rename, so that the file is
  // whole once its name is. kNone: not flushed (a file that need not outlive
  // a power cut, as one describing a live process).
  enum class Flush { kToDisk, kNone };
  // Flushes as `flush` says, closes and renames over the final path. Call once.
  Error Commit(Flush flush = Flush::kToDisk);
  // Closes the file and leaves the temporary where it is, for a later
  // attempt to go on with; the destructor then removes nothing. Call at most
  // once, instead of Commit. Errors read "close <temp_path>: ...".
  Error Keep();

 private:
  AtomicFile(std::string path, std::string temp_path, int fd);

  std::string path_;
  std::string temp_path_;
  int fd_;
  bool committed_ = false;  // renamed into place, or kept: the destructor leaves the temporary alone
};

// "lock <path>: ..." when another holder keeps the lock and the caller did
// not wait, and when the file system has no lock support at all (as some
// network file systems); either is a cause of the returned error.
extern const Error ErrLockHeld;
extern const Error ErrLockUnsupported;

// An exclusive advisory lock on a file, held while the object lives. flock
// rather than fcntl record locks: a record lock belongs to the process, so it
// would not keep two threads or two objects of one process apart, and closing
// any other descriptor of the file would silently drop it.
class LockFile {
 public:
  enum class Wait { kBlock, kNoWait };

  // Opens `path` (created with mode 0600 when missing; its directory must
  // exist) and takes the lock, waiting for it as long as it takes with
  // kBlock, not at all with kNoWait. The lock file is opened without waiting
  // and never through a link, and only a regular file is locked, with the
  // errors of OpenRegularFile.
  // Errors read "open <path>: ..." or "lock <path>: ...".
  static Result<LockFile> Acquire(const std::string& path, Wait wait);
  // The same, waiting at most `max_wait`: the lock is tried again every few
  // milliseconds until it is free or the time is up, which fails with
  // "lock <path>: still held elsewhere after <max_wait>" (ErrLockHeld;
  // <max_wait> as "10s" or "250ms"). For a lock whose holders hold it
  // briefly, so that one that never lets go (a stopped process, a hung
  // network file system) costs the waiter a bounded delay and a clear error.
  static Result<LockFile> Acquire(const std::string& path, Duration max_wait);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile() = default;
  // Closing the only descriptor of the open file description drops the lock.
  ~LockFile();

  bool held() const { return fd_ >= 0; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace kestrilo::files
