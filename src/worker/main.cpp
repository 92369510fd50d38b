// kestrilo-update-worker: started by the launcher for one check or install,
// with the request on its standard input and its events on its standard
// output (update/worker_protocol.h). It takes no arguments and reads no
// setting of its own from the environment: everything it does is in the
// request. The environment reaches its HTTP client as it would reach the
// launcher's (proxy settings, say).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "platform/os.h"
#include "worker/local_worker.h"
#include "worker/serve.h"

#if KESTRILO_TEST_SEAMS
#include "base/ascii.h"
#include "base/crash_point.h"
#endif

namespace {

// Crash-consistency tests stop the worker at the step numbered by
// KESTRILO_UPDATE_WORKER_TEST_KILL_AT and read the steps it passed from the
// file named by KESTRILO_UPDATE_WORKER_TEST_STEP_LOG, as they do the
// launcher's (its own variables: the two count their steps apart). Only in
// test mode, and only in a build made for the test suite.
void armCrashPoints() {
#if KESTRILO_TEST_SEAMS
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (env("KESTRILO_LAUNCHER_TEST_MODE") != "1") return;
  if (const std::string record = env(kestrilo::files::kStepRecordEnv); !record.empty()) {
    (void)kestrilo::files::ArmStepRecorder(record);
  }
  const std::string kill_at = env("KESTRILO_UPDATE_WORKER_TEST_KILL_AT");
  const std::string log_path = env("KESTRILO_UPDATE_WORKER_TEST_STEP_LOG");
  if (kill_at.empty() && log_path.empty()) return;
  (void)kestrilo::files::ArmCrashPoints(kestrilo::ascii::ParseDecimal(kill_at).value_or(0), log_path);
#endif
}

}  // namespace

int main(int argc, char** /*argv*/) {
  if (!kestrilo::files::EnsureStandardDescriptors() || argc != 1) return 2;
  armCrashPoints();
  // Once, before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A short-lived process that streams large files through its buffers.
  kestrilo::platform::KeepFreedMemoryForReuse();
  // SIGPIPE keeps its default action: a worker whose launcher is gone ends
  // at its next reply. The replies leave through a descriptor of their own, and standard
  // output becomes the null device: nothing a library prints can land in the
  // middle of a reply line.
  const int replies = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (replies < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 2;
  close(null_fd);
  const int status = kestrilo::worker::ServeWorkerRequest(STDIN_FILENO, replies, *kestrilo::worker::NewLocalWorker());
  curl_global_cleanup();
  return status;
}
