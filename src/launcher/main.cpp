#include <csignal>

#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/entry.h"
#include "platform/os.h"

#if defined(__SANITIZE_THREAD__)
#define KESTRILO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRILO_THREAD_SANITIZER 1
#endif
#endif

#ifdef KESTRILO_THREAD_SANITIZER
// The launcher ends with the threads of its server and its supervisor still
// there: stopping them would stop the app, which must outlive it. A thread
// of theirs that has finished and waits to be joined is no leak then.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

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
