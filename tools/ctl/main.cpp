#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/crash_point.h"
#include "tools/ctl/ctl.h"

namespace {

// The power-loss tests record every change on disk that a command makes, in
// the launcher's test mode and only in a build made for the test suite.
void armStepRecorder() {
#if KESTRILO_TEST_SEAMS
  const char* test_mode = std::getenv("KESTRILO_LAUNCHER_TEST_MODE");
  const char* record = std::getenv(kestrilo::files::kStepRecordEnv);
  if (test_mode == nullptr || std::string(test_mode) != "1" || record == nullptr || *record == '\0') return;
  (void)kestrilo::files::ArmStepRecorder(record);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  armStepRecorder();
  std::vector<std::string> args(argv + 1, argv + argc);
  kestrilo::Result<kestrilo::platform::AppPaths> paths = kestrilo::ctl::LayoutPaths();
  if (!paths) {
    std::cerr << "kestrilo-ctl: " << paths.error().text() << "\n";
    return kestrilo::ctl::kExitFailure;
  }
  return kestrilo::ctl::Run(args, *paths, std::cout, std::cerr);
}
