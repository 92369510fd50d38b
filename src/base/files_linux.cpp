#include <unistd.h>

#include "base/files.h"

namespace kestrilo::files {

int SyncToDisk(int fd) { return fsync(fd); }

}  // namespace kestrilo::files
