#include "update/pointer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/path.h"

namespace kestrilo::update {

const Error ErrCurrentPointerIncomplete = Error::New("current pointer is incomplete");

bool operator==(const CurrentPointer& a, const CurrentPointer& b) {
  return a.CurrentVersion == b.CurrentVersion && a.CurrentAppPath == b.CurrentAppPath &&
         a.PreviousVersion == b.PreviousVersion && a.PreviousAppPath == b.PreviousAppPath && a.Channel == b.Channel &&
         a.UpdatedAt.Equal(b.UpdatedAt) && a.LastKnownGoodVersion == b.LastKnownGoodVersion &&
         a.PendingVersion == b.PendingVersion;
}

namespace {

// The directory itself is not flushed: the file's own flush before the rename
// is what keeps it from ever being seen half-written.
Error atomicWrite(const std::string& path, std::string_view data) {
  if (Error err = files::MakeDirs(path::Dir(path), 0755)) return err;
  return files::WriteFileAtomic(path, data, {.mode = 0600});
}

// In-process exclusion per pointer file. flock alone would serialise threads
// too (each cycle opens the lock file afresh, and flock belongs to the open
// file description), but not where the system emulates flock with
// process-wide record locks (Linux over NFS); the mutex also keeps waiting
// threads from holding descriptors.
class PathMutexes {
 public:
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by PathMutexes::mu_
  };

  Entry* Acquire(const std::string& key) {
    Entry* entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::unique_ptr<Entry>& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      entry = slot.get();
      ++entry->users;
    }
    entry->mu.lock();
    return entry;
  }

  void Release(const std::string& key, Entry* entry) {
    entry->mu.unlock();
    std::lock_guard<std::mutex> lock(mu_);
    if (--entry->users == 0) entries_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

PathMutexes& Mutexes() {
  // Never destroyed: a cycle may still run on another thread at exit.
  static PathMutexes* mutexes = new PathMutexes;
  return *mutexes;
}

// Holds the in-process mutex and the file lock of one pointer for a scope.
class PointerLock {
 public:
  explicit PointerLock(const std::string& pointer_path)
      : key_(path::Abs(pointer_path)), entry_(Mutexes().Acquire(key_)) {}

  ~PointerLock() {
    // Closing the only descriptor of the open file description drops the flock.
    if (fd_ >= 0) close(fd_);
    Mutexes().Release(key_, entry_);
  }

  PointerLock(const PointerLock&) = delete;
  PointerLock& operator=(const PointerLock&) = delete;

  // Takes the file lock, creating the lock file (and its directory) when
  // missing. flock rather than fcntl record locks: a record lock belongs to
  // the process, so it would not exclude a second thread, and closing any
  // other descriptor of the file (a reader elsewhere in the process) would
  // silently drop it. Both systems we build for have flock.
  Error LockFile(const std::string& lock_path) {
    if (Error err = files::MakeDirs(path::Dir(lock_path), 0755)) return err;
    fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error::FromErrno("open", lock_path, errno);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::FromErrno("lock", lock_path, errno);
    }
    return {};
  }

 private:
  std::string key_;
  PathMutexes::Entry* entry_;
  int fd_ = -1;
};

}  // namespace

std::string EncodeCurrentPointer(const CurrentPointer& pointer) {
  std::string text = json::EncodeIndented(pointer);
  text += '\n';
  return text;
}

Result<CurrentPointer> readCurrentPointer(const std::string& path) {
  Result<std::string> data = files::ReadFile(path);
  if (!data) return Fail(data.error());
  Result<CurrentPointer> pointer = json::Decode<CurrentPointer>(*data, json::kMaxDepthDefault);
  if (!pointer) return Fail(pointer.error());
  if (pointer->CurrentVersion.empty() || pointer->CurrentAppPath.empty()) return Fail(ErrCurrentPointerIncomplete);
  return pointer;
}

Result<CurrentPointer> ReadCurrentPointer(const std::string& path) {
  Result<CurrentPointer> main = readCurrentPointer(path);
  if (main) return main;
  // The main file is left as it is; the next write replaces it.
  Result<CurrentPointer> backup = readCurrentPointer(path + kPointerBackupSuffix);
  if (backup) return backup;
  return main;
}

Error WriteCurrentPointer(const std::string& path, const CurrentPointer& pointer) {
  std::string text = EncodeCurrentPointer(pointer);
  // The backup keeps the old bytes whatever they are, damaged ones included,
  // so that nothing the file held is lost by this write. Its failure must not
  // stop the write of the record itself.
  if (Result<std::string> old = files::ReadFile(path)) {
    (void)atomicWrite(path + kPointerBackupSuffix, *old);
  }
  return atomicWrite(path, text);
}

Error UpdateCurrentPointer(const std::string& path, const PointerChange& change) {
  PointerLock lock(path);
  if (Error err = lock.LockFile(path + kPointerLockSuffix)) return err;
  Result<std::optional<CurrentPointer>> next = change(ReadCurrentPointer(path));
  if (!next) return next.error();
  if (!next->has_value()) return {};
  return WriteCurrentPointer(path, **next);
}

}  // namespace kestrilo::update
