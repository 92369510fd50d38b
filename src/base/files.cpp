/*
 * Wraps the system calls for creating, reading, writing, flushing, removing and locking files,
 * mostly reporting failure as an Error built from the operation, the path and errno. An atomic
 * write runs as create, set mode, write, flush, close and rename, and the AtomicFile destructor
 * deletes the temporary when the sequence ends early. A LockFile owns the descriptor its lock
 * hangs on, so closing that descriptor is the release. In both classes -1 marks an object that
 * owns no descriptor. CrashPoint calls come before the operation they name, RecordStep calls after
 * it has succeeded, so keep them on their side when moving code.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/crash_point.h"
#include "base/file_names.h"
#include "base/path.h"

namespace kestrilo::files {

namespace {

// The system stops a path at its first NUL and would act on another file than
// the one named, so such a path is refused as the system refuses other
// malformed ones.
Error refuseNul(std::string_view op, std::string_view path) {
  // An empty Error means success and tests false, which is what lets callers write "if (Error err
  // = ...) return err;".
  if (path.find('\0') == std::string_view::npos) return {};
  return Error::FromErrno(op, path, EINVAL);
}

}  // namespace

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (Error err = refuseNul("mkdir", dir)) return err;
  struct stat st;
  // stat follows links, so a link that leads to a directory counts as an existing directory.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  std::string parent = path::Dir(dir);
  // Parents come first: for "a/b/c" with only "a" present, the inner call makes "a/b" and flushes
  // "a", then this one makes "c" and flushes "a/b". The three tests end the recursion at the top
  // of a relative or absolute path.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno before the error is built.
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", dir, e);
  }
  RecordStep("mkdir", dir, {}, mode);
  // The new name is flushed into its parent: a record written into the new
  // directory and flushed there would otherwise be lost with the directory
  // itself.
  return SyncDir(parent.empty() ? "." : parent);
}

namespace {

// At most max_bytes + 1 bytes of the open file `fd`, which it closes.
Result<std::string> readOpened(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[65536];
  // Reading one byte past the limit tells a file that just fits from one too large. With max_bytes
  // 10, a 10-byte file leaves room for one more byte, the next read returns 0 and the data is
  // accepted; an 11-byte file ends the loop at size 11 and fails below.
  while (data.size() <= max_bytes) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max_bytes + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(Error::FromErrno("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (data.size() > max_bytes) return Fail(Error::New(path + ": file exceeds " + std::to_string(max_bytes) + " bytes"));
  return data;
}

// `path` opened with `flags` and never through a link nor waiting for a
// FIFO's other end, kept only when it is a regular file.
Result<int> openRegular(const std::string& path, int flags, mode_t mode) {
  if (Error err = refuseNul("open", path)) return Fail(err);
  // A FIFO opened for writing with no reader already fails here with ENXIO; opened for reading it
  // succeeds and is turned away by the fstat check. The flag has no such effect on regular files,
  // so callers can read and write the result as usual. `mode` matters only when `flags` has
  // O_CREAT.
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Fail(Error::FromErrno("open", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    // The text goes into the message and the constant is attached as the cause, so callers can
    // test for the cause without comparing strings.
    return Fail(Error::Wrap("open " + path + ": " + ErrNotRegularFile.text(), ErrNotRegularFile));
  }
  return fd;
}

}  // namespace

const Error ErrNotRegularFile = Error::New("not a regular file");

// The limit is npos - 1 because readOpened adds 1 to it: npos would wrap to 0, the first read
// would ask for 0 bytes, and every file would come back empty.
Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, std::string::npos - 1); }

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  if (Error err = refuseNul("open", path)) return Fail(err);
  // Unlike openRegular, this follows links and accepts other kinds of file, and opening a FIFO
  // waits for its writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return readOpened(fd, path, max_bytes);
}

Result<int> OpenRegularFile(const std::string& path) { return openRegular(path, O_RDONLY, 0); }

Result<int> OpenRegularFileForAppend(const std::string& path, mode_t mode) {
  return openRegular(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  // readOpened closes the descriptor on success and on failure, so it must not be closed again
  // here.
  return readOpened(*fd, path, max_bytes);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data: if 4 of 10 bytes go in, the next turn offers the
  // remaining 6. After an error the bytes already accepted stay in the file. Empty data makes no
  // system call.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    RecordWrite(fd, path, data.substr(0, static_cast<size_t>(n)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncFile(int fd, const std::string& path) {
  if (SyncToDisk(fd) != 0) return Error::FromErrno("sync", path, errno);
  RecordStep("fsync", path);
  return {};
}

Error SyncDir(const std::string& dir) {
  CrashPoint("dirsync", dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  int rc = SyncToDisk(fd);
  // Taken before close, which may change errno; the value is used only when the flush failed.
  int e = errno;
  close(fd);
  if (rc != 0) return Error::FromErrno("sync", dir, e);
  RecordStep("dirsync", dir);
  return {};
}

// ---- Trees ----

Error RemoveTree(const std::string& root) {
  if (Error err = refuseNul("remove", root)) return err;
  struct stat st;
  // lstat looks at the name itself, so a root that is a link takes the unlink branch below and its
  // target is untouched.
  if (lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::FromErrno("remove", root, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(root.c_str()) != 0) {
      if (errno != ENOENT) return Error::FromErrno("remove", root, errno);
    } else {
      RecordStep("unlink", root);
    }
    return {};
  }
  // O_NOFOLLOW and O_DIRECTORY make the open fail if a directory seen a moment ago has since been
  // replaced by a link or a file.
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(root.c_str(), kDirFlags);
  if (fd < 0) return Error::FromErrno("remove", root, errno);
  // One directory on the way from the root to the current one. The name is relative to its parent
  // and serves to remove it there; device and inode identify it when the walk climbs back.
  struct Level {
    std::string name;  // empty for the root
    dev_t dev;
    ino_t ino;
  };
  // The root as it was looked up: a directory put in its place meanwhile is
  // not ours to empty.
  {
    struct stat rst;
    if (fstat(fd, &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) {
      close(fd);
      return Error::FromErrno("remove", root, ESTALE);
    }
  }
  std::vector<Level> stack{{"", st.st_dev, st.st_ino}};
  // Builds the path for messages and records only: root "/t" with levels "a" and "b" gives
  // "/t/a/b". Below the root, the removals go through descriptors instead.
  auto where = [&]() {
    std::string p = root;
    for (size_t i = 1; i < stack.size(); ++i) p += "/" + stack[i].name;
    return p;
  };
  // Takes the error code as an argument because close, and the string building in where(), may
  // change errno; callers copy errno first.
  auto fail = [&](std::string_view op, const std::string& p, int code) {
    if (fd >= 0) close(fd);
    return Error::FromErrno(op, p, code);
  };
  // At the top of each pass `fd` is open on the directory that stack.back() describes. Every pass
  // returns, goes down one level or climbs one, and both moves replace `fd` and the stack entry
  // together.
  for (;;) {
    // Remove everything but directories here and find one directory to go
    // down into. The stream works on its own descriptor so that `fd` stays.
    int scan = dup(fd);
    if (scan < 0) {
      int e = errno;
      return fail("remove", where(), e);
    }
    // On success the stream owns `scan` and closedir closes it; only a failure here needs the
    // explicit close. A duplicate shares its read position with `fd`, which is at the start
    // because each pass arrives with a newly opened `fd`.
    DIR* dir = fdopendir(scan);
    if (dir == nullptr) {
      int e = errno;
      close(scan);
      return fail("remove", where(), e);
    }
    std::string down;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because a tolerated ENOENT would otherwise look like a read
    // error.
    errno = 0;
    while (struct dirent* ent = readdir(dir)) {
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      bool isDir = ent->d_type == DT_DIR;
      // Some file systems do not report the type. If the lookup fails too, the entry is treated as
      // a file and unlinkat decides: ENOENT is passed over, anything else is reported.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat est;
        if (fstatat(fd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(est.st_mode);
      }
      if (isDir) {
        // Only the first subdirectory is remembered; the rest are found when the parent is scanned
        // again. With "a" and "b" inside, one pass goes down into the first, the next into the
        // other, and a third finds none and climbs.
        if (down.empty()) down = name;
      } else if (unlinkat(fd, ent->d_name, 0) != 0) {
        if (errno != ENOENT) {
          int e = errno;
          closedir(dir);
          return fail("remove", where() + "/" + std::string(name), e);
        }
      } else {
        RecordStep("unlink", where() + "/" + std::string(name));
      }
      errno = 0;
    }
    int readErr = errno;
    closedir(dir);
    if (readErr != 0) return fail("remove", where(), readErr);

    if (!down.empty()) {
      int child = openat(fd, down.c_str(), kDirFlags);
      if (child < 0) {
        int e = errno;
        return fail("remove", where() + "/" + down, e);
      }
      struct stat cst;
      if (fstat(child, &cst) != 0) {
        int e = errno;
        close(child);
        return fail("remove", where() + "/" + down, e);
      }
      close(fd);
      fd = child;
      stack.push_back({std::move(down), cst.st_dev, cst.st_ino});
      continue;
    }

    // This directory is empty now: climb to its parent and remove it there.
    if (stack.size() == 1) {
      close(fd);
      fd = -1;
      if (rmdir(root.c_str()) != 0) {
        if (errno != ENOENT) return Error::FromErrno("remove", root, errno);
      } else {
        RecordStep("rmdir", root);
      }
      return {};
    }
    // Built before pop_back, while the stack still includes this directory.
    const std::string emptied = where();
    BeforeTreeClimb(emptied);
    int parent = openat(fd, "..", kDirFlags & ~O_NOFOLLOW);
    if (parent < 0) {
      int e = errno;
      return fail("remove", emptied, e);
    }
    struct stat pst;
    // There are at least two levels here, since a single one returned above. The reference holds
    // only until the stack changes.
    const Level& above = stack[stack.size() - 2];
    if (fstat(parent, &pst) != 0 || pst.st_dev != above.dev || pst.st_ino != above.ino) {
      // Something moved the tree while it was being removed.
      close(parent);
      return fail("remove", emptied, ESTALE);
    }
    close(fd);
    fd = parent;
    // `fd` is now the parent, so the relative name resolves there. AT_REMOVEDIR makes this an
    // rmdir, which fails if something was added since the scan.
    if (unlinkat(fd, stack.back().name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOENT) {
        int e = errno;
        return fail("remove", emptied, e);
      }
    } else {
      RecordStep("rmdir", emptied);
    }
    stack.pop_back();
  }
}

Error RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string>& owners) {
  if (Error err = refuseNul("open", dir)) return err;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return Error::FromErrno("open", dir, errno);
  }
  // Names are gathered first and removed after the stream is closed, so the removals cannot
  // disturb the scan.
  std::vector<std::string> stale;
  while (const dirent* ent = readdir(d)) {
    std::optional<std::string_view> owner = TempFileOwner(ent->d_name);
    if (!owner) continue;
    for (const std::string& o : owners) {
      // The owner must match in full; a shared beginning is not enough.
      if (*owner == o) {
        stale.emplace_back(ent->d_name);
        break;
      }
    }
  }
  closedir(d);
  Error first;
  for (const std::string& name : stale) {
    const std::string p = path::Join({dir, name});
    struct stat st;
    // Only files and links: a directory of that name is not a temporary of ours.
    if (lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlink(p.c_str()) != 0) {
      // Only the first failure is kept, and the loop goes on so that one stubborn entry does not
      // keep the others from being removed.
      if (errno != ENOENT && !first) first = Error::FromErrno("remove", p, errno);
    } else {
      RecordStep("unlink", p);
    }
  }
  return first;
}

// ---- AtomicFile ----

AtomicFile::AtomicFile(std::string path, std::string temp_path, int fd)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {}

// The source is left with no descriptor and marked committed, so its destructor does nothing.
// Otherwise destroying it would close the new owner's file and could delete the temporary still in
// use.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && unlink(temp_path_.c_str()) == 0) RecordStep("unlink", temp_path_);
}

Result<AtomicFile> AtomicFile::Create(const std::string& path) {
  std::string tmp = TempFileTemplate(path);
  CrashPoint("create", tmp);
  // mkostemp overwrites the template's trailing characters in place, so it needs a writable,
  // NUL-terminated copy. Afterwards `name` holds the real file name while `tmp` is still the
  // template.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // 0600, created exclusively
  if (fd < 0) return Fail(Error::FromErrno("open", tmp, errno));
  RecordStep("create", name.data(), {}, 0600);
  return AtomicFile(path, name.data(), fd);
}

Result<AtomicFile> AtomicFile::CreateAt(const std::string& path, const std::string& temp_path, mode_t mode) {
  CrashPoint("create", temp_path);
  // O_EXCL makes an existing temporary an error. No AtomicFile exists at that point, so the file
  // already there is not removed. `mode` is reduced by the umask; SetMode sets it exactly.
  int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", temp_path, errno));
  RecordStep("create", temp_path, {}, mode);
  return AtomicFile(path, temp_path, fd);
}

// A failure here leaves the temporary alone. Once this succeeds the object owns it: destroying it
// without Commit or Keep deletes the file, including what an earlier attempt wrote, so a caller
// that wants to resume later must call Keep.
Result<AtomicFile> AtomicFile::OpenAt(const std::string& path, const std::string& temp_path) {
  if (Error err = refuseNul("open", temp_path)) return Fail(err);
  // Not blocking: a pipe planted under the name must fail here, not hang.
  int fd = open(temp_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", temp_path, errno));
  struct stat st;
  // The code is errno when fstat fails, 0 for a regular file and EINVAL for anything else.
  const int code = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (code != 0) {
    close(fd);
    return Fail(Error::FromErrno("open", temp_path, code));
  }
  return AtomicFile(path, temp_path, fd);
}

Error AtomicFile::Keep() {
  // Set before the close, so the temporary stays even when closing reports an error.
  committed_ = true;
  if (fd_ < 0) return {};
  int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return Error::FromErrno("close", temp_path_, errno);
  return {};
}

Error AtomicFile::SetMode(mode_t mode) {
  if (fchmod(fd_, mode) != 0) return Error::FromErrno("chmod", temp_path_, errno);
  RecordStep("chmod", temp_path_, {}, mode);
  return {};
}

Error AtomicFile::Write(std::string_view data) {
  CrashPoint("write", temp_path_);
  return WriteAll(fd_, data, temp_path_);
}

Error AtomicFile::Commit(Flush flush) {
  // The flush needs the descriptor, so it comes before the close, and both come before the rename,
  // so that a write error surfacing in either leaves the final path unchanged.
  if (flush == Flush::kToDisk) {
    ObserveFlush(fd_);
    CrashPoint("flush", temp_path_);
    if (SyncToDisk(fd_) != 0) return Error::FromErrno("sync", temp_path_, errno);
    RecordStep("fsync", temp_path_);
  }
  int closed = close(fd_);
  // Cleared whatever close returned, so the destructor cannot close a number that may since belong
  // to another file.
  fd_ = -1;
  if (closed != 0) return Error::FromErrno("close", temp_path_, errno);
  CrashPoint("rename", path_);
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
    return Error::FromErrno("rename", temp_path_ + " " + path_, errno);
  }
  RecordStep("rename", temp_path_, path_);
  // Set only after the rename. Every earlier return leaves it false, and the destructor then
  // removes the temporary.
  committed_ = true;
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  if (Error err = refuseNul("open", path)) return err;
  Result<AtomicFile> file = AtomicFile::Create(path);
  if (!file) return file.error();
  // The mode is in place before any data is written. A mode without write permission, such as
  // 0400, does not stop Write, because access was checked when the descriptor was opened. Each
  // early return destroys `file` and with it the temporary.
  if (Error err = file->SetMode(options.mode)) return err;
  if (Error err = file->Write(data)) return err;
  if (Error err = file->Commit(options.sync ? AtomicFile::Flush::kToDisk : AtomicFile::Flush::kNone)) return err;
  if (options.sync && options.sync_dir) return SyncDir(path::Dir(path));
  return {};
}

// ---- LockFile ----

const Error ErrLockHeld = Error::New("lock is held elsewhere");
const Error ErrLockUnsupported = Error::New("file system has no lock support");

namespace {

// "10s", or "250ms" for a bound that is no whole number of seconds.
std::string waitText(Duration d) {
  // 10 s is 10000 ms and prints "10s"; 1500 ms leaves a remainder and prints "1500ms". Fractions
  // of a millisecond are cut off.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// One try (LOCK_NB) or one wait (kBlock) for the lock on `fd`: the lock, or
// the error, with EWOULDBLOCK as ErrLockHeld and no lock support as
// ErrLockUnsupported.
Error takeLock(int fd, const std::string& path, int operation) {
  while (Flock(fd, operation) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    Error err = Error::FromErrno("lock", path, code);
    if (code == EWOULDBLOCK) return Error::Wrap(err.text(), ErrLockHeld);
    // EOPNOTSUPP and ENOTSUP are one value on Linux and two on macOS, so both are tested; as case
    // labels of a switch they would clash on Linux.
    if (code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP) return Error::Wrap(err.text(), ErrLockUnsupported);
    return err;
  }
  return {};
}

}  // namespace

Result<LockFile> LockFile::Acquire(const std::string& path, Wait wait) {
  Result<int> fd = openRegular(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  RecordStep("open", path, {}, 0600);
  // The object takes the descriptor before the lock is tried, so a failed try closes it on return.
  // Releasing only closes the file and leaves it on disk: deleting it would let a waiter lock the
  // old file while a newcomer locks a new one at the same path.
  LockFile lock(*fd);
  if (Error err = takeLock(*fd, path, wait == Wait::kBlock ? LOCK_EX : LOCK_EX | LOCK_NB)) return Fail(err);
  return lock;
}

Result<LockFile> LockFile::Acquire(const std::string& path, Duration max_wait) {
  Result<int> fd = openRegular(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  RecordStep("open", path, {}, 0600);
  LockFile lock(*fd);
  // flock has no timed wait: tries, a little further apart each time, so
  // that a lock let go soon is taken soon and a long wait costs little.
  const TimePoint deadline = DeadlineFromNow(max_wait);
  Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    Error err = takeLock(*fd, path, LOCK_EX | LOCK_NB);
    if (!err) return lock;
    // Only a lock held elsewhere is worth another try; any other error would just repeat until the
    // deadline.
    if (!Is(err, ErrLockHeld)) return Fail(err);
    const TimePoint now = SteadyClock::now();
    if (now >= deadline) {
      return Fail(Error::Wrap("lock " + path + ": still held elsewhere after " + waitText(max_wait), ErrLockHeld));
    }
    // The pause doubles from 1 ms up to 50 ms and is cut to the time left, so a last try comes at
    // the deadline. With max_wait 10 ms the tries fall at about 0, 1, 3, 7 and 10 ms.
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // Assigning over a held lock releases it first. Without the self check, an object assigned to
  // itself would close its descriptor and keep the dead number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) close(fd_);
}

bool EnsureStandardDescriptors() {
  for (;;) {
    // open returns the lowest free number. With 0 and 2 closed, the turns give 0, 2 and then 3,
    // which is above standard error and is closed again. There is no O_CLOEXEC, so programs
    // started from here inherit the descriptors too.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return false;
    if (fd > STDERR_FILENO) {
      close(fd);
      return true;
    }
  }
}

}  // namespace kestrilo::files
