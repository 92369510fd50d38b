/*
 * Resolves the layout paths first, failing before any argument is looked at, then lets Run turn
 * the remaining arguments into the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kestrilo::Result<kestrilo::platform::AppPaths> paths = kestrilo::ctl::LayoutPaths();
  if (!paths) {
    std::cerr << "kestrilo-ctl: " << paths.error().text() << "\n";
    return kestrilo::ctl::kExitFailure;
  }
  return kestrilo::ctl::Run(args, *paths, std::cout, std::cerr);
}
