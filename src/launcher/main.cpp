#include <curl/curl.h>

#include <string>
#include <vector>

#include "launcher/entry.h"

int main(int argc, char** argv) {
  // Once, before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto logger = kestrilo::logging::NewStderrLogger();
  return kestrilo::launcher::Main(args, *logger);
}
