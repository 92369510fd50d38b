#include <fcntl.h>
#include <fts.h>
#include <unistd.h>

#include <cerrno>

#include "base/crash_point.h"
#include "base/files.h"

namespace kestrilo::files {

int SyncToDisk(int fd) {
  // Some file systems (network shares among them) do not support a full
  // flush; fsync is then the best there is.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

Error SyncWrittenFile(int fd, const std::string& path) {
  if (fsync(fd) != 0) return Error::FromErrno("sync", path, errno);
  return {};
}

// macOS has no flush of a whole file system. Every file (unless they were
// flushed as they were written) and every directory is handed to the drive,
// and the drive's cache is emptied once at the end. A file whose mode denies
// its owner reading cannot be opened for its flush and is left to the
// system's own write-back.
Error SyncTree(int dir_fd, const std::string& dir, const SyncTreeOptions& options) {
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
    } else if (ent->fts_info == FTS_F && !options.files_flushed) {
      flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    } else {
      continue;  // directories on the way in, links (no data of their own), flushed files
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
  // F_FULLFSYNC on one descriptor empties the drive's cache for all of it.
  if (SyncToDisk(dir_fd) != 0) return Error::FromErrno("sync", dir, errno);
  RecordStep("treesync", dir);
  return {};
}

}  // namespace kestrilo::files
