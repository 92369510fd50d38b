#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "launcher/entry.h"
#include "platform/os.h"

namespace {

// Makes descriptors 0, 1 and 2 exist. Started with one of them closed, the
// next file the launcher opens (a socket, the session file, a pointer
// temporary) would take its number, and log lines written to standard error
// would land in that file. False when the null device cannot be opened.
bool ensureStandardDescriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return false;
    if (fd > STDERR_FILENO) {
      close(fd);
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else opens a file. Without the standard descriptors in
  // place nothing can be reported safely, so the start ends here.
  if (!ensureStandardDescriptors()) return 1;
  // The launcher idles beside the app for hours; its few threads need no
  // allocation arenas of their own.
  kestrilo::platform::ShareOneAllocatorArena();
  // A closed standard error or IPC peer must not end the launcher; writes
  // report EPIPE instead. The app gets default dispositions back at spawn.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Never destroyed: background tasks may still write a line while the
  // process ends.
  static auto* logger = new std::shared_ptr<kestrilo::logging::Logger>(kestrilo::logging::NewStderrLogger());
  return kestrilo::launcher::Main(args, **logger, kestrilo::launcher::ProcessEnvLookup());
}
