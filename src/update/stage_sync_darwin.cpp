#include <fcntl.h>
#include <fts.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "update/stage_sync.h"

namespace kestrilo::update {

// macOS has no flush of a whole file system. Each file is handed to the drive
// while it is still open for writing (its recorded mode may forbid opening it
// again), each directory at the end, and the drive's cache is emptied once.
Error syncStagedFile(int fd, const std::string& path) {
  if (fsync(fd) != 0) return Error::FromErrno("sync", path, errno);
  return {};
}

Error syncStagedTree(int dir_fd, const std::string& dir) {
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
    if (ent->fts_info != FTS_DP) continue;  // files were flushed as they were written
    int fd = open(ent->fts_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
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
  return files::SyncFile(dir_fd, dir);
}

}  // namespace kestrilo::update
