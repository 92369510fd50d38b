// Verifying a 256 MiB artifact that sits in the page cache: VerifyFile against
// a minimal loop of read(2) and EVP SHA-256 (the floor, at several buffer
// sizes) and against `openssl dgst -sha256` run as a program. Rounds of ours
// and the references alternate so that drift hits both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "floors.h"
#include "ratio.h"
#include "worker/verify.h"

// Registration happens in a static initializer, so the benchmarks and their comparisons are in
// place before main hands over to the shared runner. The three benchmarks read one artifact, built
// on first use together with its expected digest. VerifyFile and the EVP loop are both held to
// that digest, while the openssl program is judged by its exit status alone.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSize = 256LL * 1024 * 1024;

struct Artifact {
  Artifact() {
    std::string tmpl = (fs::temp_directory_path() / "verify-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/artifact.zip";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The fixed seed gives the same bytes, and so the same digest, in every run.
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(1 << 17);
    // A block is 131072 words of 8 bytes, 1 MiB, so 256 writes end exactly at kSize. If kSize were
    // not a multiple of the block, the file would come out longer than the size BM_VerifyFile
    // passes.
    for (int64_t written = 0; written < kSize; written += static_cast<int64_t>(block.size() * 8)) {
      for (uint64_t& w : block) w = gen();
      if (write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) std::abort();
    }
    close(fd);
    digest = kestrilo::bench::EvpSha256(path, 1 << 20);  // also brings the file into the page cache
  }
  ~Artifact() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir, path, digest;
};

const Artifact& TheArtifact() {
  // Built by the first benchmark that asks, before its timed loop starts, and removed with its
  // directory at process exit.
  static const Artifact artifact;
  return artifact;
}

void BM_VerifyFile(benchmark::State& state) {
  const Artifact& a = TheArtifact();
  for (auto _ : state) {
    if (kestrilo::Error err = kestrilo::worker::VerifyFile(a.path, kSize, a.digest)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_EvpFloor(benchmark::State& state) {
  const Artifact& a = TheArtifact();
  for (auto _ : state) {
    if (kestrilo::bench::EvpSha256(a.path, static_cast<size_t>(state.range(0))) != a.digest) {
      state.SkipWithError("digest differs");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OpensslDgst(benchmark::State& state) {
  const Artifact& a = TheArtifact();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, so that the digests it prints don't mix with
  // the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"openssl", "dgst", "-sha256", a.path};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive and unchanged until the last
  // spawn.
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // The child is waited for within the iteration, so the figure includes starting the process as
    // well as hashing.
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * kSize);
}

int Register() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Wall-clock time is needed for a fair ratio, since openssl does its hashing in another
    // process.
    benchmark::RegisterBenchmark("BM_VerifyFile", BM_VerifyFile)->UseRealTime()->Iterations(4);
    for (int64_t buf : {64 << 10, 256 << 10, 512 << 10, 1 << 20}) {
      benchmark::RegisterBenchmark("BM_EvpFloor", BM_EvpFloor)->Arg(buf)->UseRealTime()->Iterations(4);
    }
    benchmark::RegisterBenchmark("BM_OpensslDgst", BM_OpensslDgst)->UseRealTime()->Iterations(4);
  }
  // These must spell out the buffer sizes registered above, as they appear in the reported names:
  // 64 << 10 becomes "65536".
  for (const char* buf : {"65536", "262144", "524288", "1048576"}) {
    kestrilo::bench::AddComparison(std::string("VerifyFile vs EVP loop with ") + buf + "-byte reads",
                                   "BM_VerifyFile/iterations:4/real_time",
                                   std::string("BM_EvpFloor/") + buf + "/iterations:4/real_time");
  }
  kestrilo::bench::AddComparison("VerifyFile vs openssl dgst -sha256", "BM_VerifyFile/iterations:4/real_time",
                                 "BM_OpensslDgst/iterations:4/real_time");
  return 0;
}

[[maybe_unused]] const int registered = Register();

}  // namespace

KESTRILO_BENCH_MAIN()
