#include "update/pointer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/path.h"
#include "update/pointer_internal.h"

namespace kestrilo::update {

const Error ErrCurrentPointerIncomplete = Error::New("current pointer is incomplete");

bool operator==(const CurrentPointer& a, const CurrentPointer& b) {
  return a.CurrentVersion == b.CurrentVersion && a.CurrentAppPath == b.CurrentAppPath &&
         a.PreviousVersion == b.PreviousVersion && a.PreviousAppPath == b.PreviousAppPath && a.Channel == b.Channel &&
         a.UpdatedAt.Equal(b.UpdatedAt) && a.LastKnownGoodVersion == b.LastKnownGoodVersion &&
         a.PendingVersion == b.PendingVersion;
}

namespace {

// The file is flushed before its rename, so that it is never seen half
// written, and the directory after it, so that a write that returned is not
// undone by a power cut: the pointer is what every later step trusts.
Error atomicWrite(const std::string& path, std::string_view data) {
  if (Error err = files::MakeDirs(path::Dir(path), 0755)) return err;
  return files::WriteFileAtomic(path, data, {.mode = 0600, .sync_dir = true});
}

// The backup is neither flushed nor followed by a flush of the directory:
// after a power cut it may hold nothing. It is read only when the main file
// is unusable, and the main file, flushed before its rename and its
// directory after it, is left unusable by no cut.
Error writeBackup(const std::string& path, std::string_view data) {
  return files::WriteFileAtomic(path, data, {.mode = 0600, .sync = false});
}

// In-process exclusion per pointer file. flock alone would serialise threads
// too (each cycle opens the lock file afresh, and flock belongs to the open
// file description), but not where the system emulates flock with
// process-wide record locks (Linux over NFS); the mutex also keeps waiting
// threads from holding descriptors.
//
// A path's mutex is held by a LayoutLock for its lifetime, which a scoped
// lock annotation cannot follow, and it guards a file rather than fields: it
// is a plain std::mutex.
class PathMutexes {
 public:
  // The mutex of `key`, locked.
  std::mutex* Acquire(const std::string& key) {
    std::mutex* path_mu;
    {
      MutexLock lock(mu_);
      Entry& entry = entries_[key];
      if (!entry.mu) entry.mu = std::make_unique<std::mutex>();
      ++entry.users;
      path_mu = entry.mu.get();
    }
    path_mu->lock();
    return path_mu;
  }

  void Release(const std::string& key, std::mutex* path_mu) {
    path_mu->unlock();
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (--it->second.users == 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::unique_ptr<std::mutex> mu;
    int users = 0;
  };
  Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

PathMutexes& Mutexes() {
  // Never destroyed: a cycle may still run on another thread at exit.
  static PathMutexes* mutexes = new PathMutexes;
  return *mutexes;
}

// Lock files whose refusal has been reported, so that it is reported once.
bool FirstFallback(const std::string& lock_path) {
  struct Reported {
    Mutex mu;
    std::set<std::string> paths GUARDED_BY(mu);
  };
  static Reported* reported = new Reported;  // never destroyed, like Mutexes()
  MutexLock lock(reported->mu);
  return reported->paths.insert(lock_path).second;
}

// Takes the pointer's lock file, creating it (and its directory) when
// missing. When the file system has no lock support, the in-process mutex
// (already held) stands in: `fallback` is set to the refusal and no lock is
// returned.
Result<files::LockFile> takeFileLock(const std::string& lock_path, Duration wait, Error& fallback) {
  if (Error err = files::MakeDirs(path::Dir(lock_path), 0755)) return Fail(err);
  Result<files::LockFile> lock = files::LockFile::Acquire(lock_path, wait);
  if (lock) return lock;
  if (!Is(lock.error(), files::ErrLockUnsupported)) return Fail(lock.error());
  fallback = lock.error();
  return files::LockFile();
}

}  // namespace

std::string EncodeCurrentPointer(const CurrentPointer& pointer) {
  std::string text = json::EncodeIndented(pointer);
  text += '\n';
  return text;
}

Result<CurrentPointer> decodePointer(std::string_view data) {
  Result<CurrentPointer> pointer = json::Decode<CurrentPointer>(data, json::kMaxDepthDefault);
  if (!pointer) return Fail(pointer.error());
  if (pointer->CurrentVersion.empty() || pointer->CurrentAppPath.empty()) return Fail(ErrCurrentPointerIncomplete);
  return pointer;
}

Result<CurrentPointer> readPointerFile(const std::string& path) {
  Result<std::string> data = files::ReadRegularFile(path);
  if (!data) return Fail(data.error());
  return decodePointer(*data);
}

Result<CurrentPointer> ReadCurrentPointer(const std::string& path) {
  Result<CurrentPointer> main = readPointerFile(path);
  if (main) return main;
  // The main file is left as it is; the next write replaces it.
  Result<CurrentPointer> backup = readPointerFile(files::BackupFileName(path));
  if (backup) return backup;
  return main;
}

Error WriteCurrentPointer(const std::string& path, const CurrentPointer& pointer) {
  std::string text = EncodeCurrentPointer(pointer);
  // The backup keeps the old bytes whatever they are, damaged ones included,
  // so that nothing the file held is lost by this write. Its failure must not
  // stop the write of the record itself.
  if (Result<std::string> old = files::ReadRegularFile(path)) {
    (void)writeBackup(files::BackupFileName(path), *old);
  }
  return atomicWrite(path, text);
}

// The in-process mutex first, then the file lock, so that the threads of one
// process queue on the mutex and hold no descriptor while they wait.
struct LayoutLock::Held {
  Held(std::string pointer, std::string mutex_key)
      : pointer_path(std::move(pointer)), key(std::move(mutex_key)), path_mu(Mutexes().Acquire(key)) {}
  ~Held() {
    // The file lock goes first, so that the next holder of the mutex finds it free.
    file_lock = files::LockFile();
    Mutexes().Release(key, path_mu);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::string pointer_path;
  std::string key;
  std::mutex* path_mu;
  files::LockFile file_lock;
};

LayoutLock::LayoutLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
LayoutLock::LayoutLock(LayoutLock&&) noexcept = default;
LayoutLock::~LayoutLock() = default;

const std::string& LayoutLock::pointer_path() const { return held_->pointer_path; }

Result<LayoutLock> LayoutLock::Acquire(const std::string& pointer_path, const PointerUpdateOptions& options) {
  auto held = std::make_unique<Held>(pointer_path, path::Abs(pointer_path));
  const std::string lock_path = files::LockFileName(pointer_path);
  Error fallback;
  Result<files::LockFile> file_lock = takeFileLock(lock_path, options.LockWait, fallback);
  if (!file_lock) return Fail(file_lock.error());
  held->file_lock = std::move(*file_lock);
  if (fallback) {
    if (options.OnLockFallback && FirstFallback(path::Abs(lock_path))) {
      options.OnLockFallback(
          Error::Wrap("pointer lock refused by the file system; changes are serialised within this process only: " +
                          fallback.text(),
                      fallback));
    }
  } else {
    // The file lock proves that no writer is live: temporaries of the
    // pointer and of its backup were left by killed ones.
    (void)files::RemoveStaleTemporaries(
        path::Dir(pointer_path), {path::Base(pointer_path), files::BackupFileName(path::Base(pointer_path))});
  }
  return LayoutLock(std::move(held));
}

Error UpdateCurrentPointer(const LayoutLock& lock, const PointerChange& change) {
  const std::string& path = lock.pointer_path();
  Result<std::optional<CurrentPointer>> next = change(ReadCurrentPointer(path));
  if (!next) return next.error();
  if (!next->has_value()) return {};
  return WriteCurrentPointer(path, **next);
}

Error UpdateCurrentPointer(const std::string& path, const PointerChange& change, const PointerUpdateOptions& options) {
  Result<LayoutLock> lock = LayoutLock::Acquire(path, options);
  if (!lock) return lock.error();
  return UpdateCurrentPointer(*lock, change);
}

}  // namespace kestrilo::update
