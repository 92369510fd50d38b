#include <csignal>

#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/entry.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  // Before anything else opens a file. Without the standard descriptors in
  // place nothing can be reported safely, so the start ends here.
  if (!kestrilo::files::EnsureStandardDescriptors()) return 1;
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
