#include <fcntl.h>
#include <fts.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/bundle_copier.h"
#include "platform/bundle_copier_internal.h"

namespace kestrilo::platform {

namespace {

constexpr const char* kDitto = "/usr/bin/ditto";

}  // namespace

BundleCopier SystemBundleCopier() {
  return [](const std::string& source, const std::string& destination) -> Error {
    if (Error err = runCopyTool(kDitto, source, destination)) return err;
    int fd = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", destination, errno);
    Error err = flushCopiedTree(fd, destination);
    close(fd);
    return err;
  };
}

// macOS has no flush of a whole file system, and the copy tool flushes
// nothing: every file and directory is handed to the drive, and the drive's
// cache is emptied once at the end. A file whose copied mode denies its owner
// reading cannot be opened for its flush and is left to the system's own
// write-back; bundles carry none.
Error flushCopiedTree(int dir_fd, const std::string& dir) {
  char* roots[] = {const_cast<char*>(dir.c_str()), nullptr};
  FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (fts == nullptr) return Error::FromErrno("open", dir, errno);
  Error err;
  for (;;) {
    errno = 0;
    FTSENT* ent = fts_read(fts);
    if (ent == nullptr) {
      if (errno != 0) err = Error::FromErrno("open", dir, errno);
      break;
    }
    if (ent->fts_info == FTS_DNR || ent->fts_info == FTS_ERR || ent->fts_info == FTS_NS) {
      err = Error::FromErrno("open", ent->fts_path, ent->fts_errno);
      break;
    }
    int flags;
    if (ent->fts_info == FTS_DP) {
      flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    } else if (ent->fts_info == FTS_F) {
      flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    } else {
      continue;  // directories on the way in, and links, which hold no data of their own
    }
    int fd = open(ent->fts_path, flags);
    if (fd < 0) {
      if (errno == EACCES && ent->fts_info == FTS_F) continue;
      err = Error::FromErrno("open", ent->fts_path, errno);
      break;
    }
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    if (rc != 0) {
      err = Error::FromErrno("sync", ent->fts_path, e);
      break;
    }
  }
  fts_close(fts);
  if (err) return err;
  return files::SyncFile(dir_fd, dir);
}

}  // namespace kestrilo::platform
