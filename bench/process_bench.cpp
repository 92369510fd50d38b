// Starting and reaping /bin/true through osProcessLauncher (new group, null
// streams, closed descriptors, reset signals, merged environment, reap-safe
// Wait) against a bare posix_spawn and waitpid of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ratio.h"
#include "supervisor/process.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_OsProcessLauncher(benchmark::State& state) {
  kestrilo::supervisor::osProcessLauncher launcher;
  kestrilo::Context ctx = kestrilo::Context::Background();
  for (auto _ : state) {
    auto process = launcher.Start(ctx, kProgram, {});
    if (!process) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break. A
      // failed run is dropped from the ratio.
      state.SkipWithError(process.error().text().c_str());
      break;
    }
    if (kestrilo::Error err = (*process)->Wait()) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
}
// Wall-clock time is needed because the child's work and the wait for it are not this process's
// CPU time. UseRealTime also adds "/real_time" to the reported name, which the comparison below
// must spell out.
BENCHMARK(BM_OsProcessLauncher)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPosixSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so any nonzero result is a failure and leaves
    // no child to reap.
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("waitpid failed");
      break;
    }
  }
}
BENCHMARK(BM_RawPosixSpawn)->UseRealTime()->Unit(benchmark::kMillisecond);

// The initializer runs before main, so the pair is registered by the time the results are printed.
[[maybe_unused]] const bool kRegistered = [] {
  kestrilo::bench::AddComparison("process_start_reap", "BM_OsProcessLauncher/real_time", "BM_RawPosixSpawn/real_time");
  return true;
}();

}  // namespace

KESTRILO_BENCH_MAIN()
