#include <curl/curl.h>
#include <csignal>

#include <string>
#include <vector>

#include "launcher/entry.h"

int main(int argc, char** argv) {
  // Once, before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A closed standard error or IPC peer must not end the launcher; writes
  // report EPIPE instead. The app gets default dispositions back at spawn.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Never destroyed: background tasks may still write a line while the
  // process ends.
  static auto* logger = new std::shared_ptr<kestrilo::logging::Logger>(kestrilo::logging::NewStderrLogger());
  return kestrilo::launcher::Main(args, **logger);
}
