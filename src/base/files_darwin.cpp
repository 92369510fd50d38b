#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"

namespace kestrilo::files {

int SyncToDisk(int fd) {
  // Some file systems (network shares among them) do not support a full
  // flush; fsync is then the best there is.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

}  // namespace kestrilo::files
