// Artifact download against the floors of the same work.
//
// DownloadArtifact of a 256 MiB body from a loopback server is held against a
// minimal libcurl download (easy interface, write callback straight into the
// file, the same final fsync) and against the `curl -o` command (no fsync),
// all served by the same in-process server in the same run. A second floor
// gives libcurl the same 128 KiB receive buffer as our client. Rounds of the
// three alternate so that drift in the machine's load hits all alike.
//
// A fourth benchmark measures how long a read blocked on a silent server
// takes to end after its context is cancelled from another thread.
//
// Modes for bench/download_rss.sh (peak memory, measured from outside):
//   download_bench --serve               serve /blob/<bytes> on 127.0.0.1, print the port, run until killed
//   download_bench --rss idle|download URL BYTES DIR
//                                        set up a download of URL into DIR, run it or not, print the peak RSS
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "floors.h"
#include "ratio.h"
#include "testing/loopback_server.h"
#include "worker/download.h"
#include "worker/http_client.h"

namespace {

using kestrilo::Context;
using kestrilo::Result;
using kestrilo::update::testing::LoopbackServer;

constexpr int64_t kBenchBytes = 256LL * 1024 * 1024;

// Serves /blob/<n>: n bytes with Content-Length, from one block sent again and again.
void ServeBlobs(LoopbackServer& server, int64_t n) {
  server.Handle("/blob/" + std::to_string(n), [n](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    static const std::string block = [] {
      std::string b(1 << 20, '\0');
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
      return b;
    }();
    if (!c.SendHead(200, n)) return;
    for (int64_t left = n; left > 0;) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (!c.Send(std::string_view(block).substr(0, chunk))) return;
      left -= static_cast<int64_t>(chunk);
    }
  });
}

struct Fixture {
  Fixture() {
    ServeBlobs(server, kBenchBytes);
    std::string tmpl = (std::filesystem::temp_directory_path() / "download-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    url = server.URL("/blob/" + std::to_string(kBenchBytes));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  LoopbackServer server;
  std::string dir;
  std::string url;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_DownloadArtifact(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = kestrilo::update::NewHTTPClient();
  std::atomic<int64_t> seen{0};
  for (auto _ : state) {
    Result<std::string> path = kestrilo::update::DownloadArtifact(
        Context::Background(),
        {.URL = kestrilo::update::parseURL(f.url),
         .DestDir = f.dir,
         .ExpectedSize = kBenchBytes,
         .StallTimeout = std::chrono::seconds(30),
         .Client = client,
         .Progress = [&](int64_t written, int64_t) { seen.store(written, std::memory_order_relaxed); }});
    if (!path) {
      state.SkipWithError(path.error().text().c_str());
      break;
    }
    state.PauseTiming();
    unlink(path->c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchBytes);
}

// The least a download to disk can do with libcurl: one easy transfer, each
// chunk written as it comes, then fsync and close. state.range(0) is the
// receive buffer size (0: libcurl's default of 16 KiB).
void BM_LibcurlFloor(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = f.dir + "/floor.bin";
  const long buffer = static_cast<long>(state.range(0));
  for (auto _ : state) {
    if (!kestrilo::bench::LibcurlDownload(f.url, path, buffer)) {
      state.SkipWithError("libcurl floor failed");
      break;
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchBytes);
}

void BM_CurlCommand(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = f.dir + "/curl.bin";
  for (auto _ : state) {
    if (!kestrilo::update::testing::RunCommand({"curl", "-s", "-o", path, f.url})) {
      state.SkipWithError("curl -o failed");
      break;
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchBytes);
}

// From cancel() on another thread to the blocked read's return.
void BM_CancelBlockedRead(benchmark::State& state) {
  Fixture& f = Shared();
  f.server.Handle("/silent", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, 100)) c.WaitForClose();
  });
  auto client = kestrilo::update::NewHTTPClient();
  for (auto _ : state) {
    auto [ctx, cancel] = kestrilo::WithCancel(Context::Background());
    auto resp = client->Get(ctx, f.server.URL("/silent"));
    if (!resp) {
      state.SkipWithError(resp.error().text().c_str());
      break;
    }
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    char buf[64];
    Result<size_t> n = (*resp)->Read(buf);
    int64_t returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    if (n) {
      state.SkipWithError("read was not cancelled");
      break;
    }
    state.SetIterationTime(static_cast<double>(returned_at - cancelled_at.load()) / 1e9);
  }
}

int Register() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_DownloadArtifact", BM_DownloadArtifact)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("BM_LibcurlFloor", BM_LibcurlFloor)->Arg(0)->UseRealTime()->Iterations(1);
    // With the receive buffer our client uses: the tightest floor.
    benchmark::RegisterBenchmark("BM_LibcurlFloor", BM_LibcurlFloor)->Arg(128 * 1024)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("BM_CurlCommand", BM_CurlCommand)->UseRealTime()->Iterations(1);
  }
  benchmark::RegisterBenchmark("BM_CancelBlockedRead", BM_CancelBlockedRead)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMicrosecond);
  kestrilo::bench::AddComparison("DownloadArtifact 256 MiB vs minimal libcurl download with fsync",
                                 "BM_DownloadArtifact/iterations:1/real_time",
                                 "BM_LibcurlFloor/0/iterations:1/real_time");
  kestrilo::bench::AddComparison("DownloadArtifact 256 MiB vs minimal libcurl download with fsync, 128 KiB buffer",
                                 "BM_DownloadArtifact/iterations:1/real_time",
                                 "BM_LibcurlFloor/131072/iterations:1/real_time");
  kestrilo::bench::AddComparison("DownloadArtifact 256 MiB vs curl -o (no fsync)",
                                 "BM_DownloadArtifact/iterations:1/real_time", "BM_CurlCommand/iterations:1/real_time");
  return 0;
}

[[maybe_unused]] const int registered = Register();

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Kilobytes on Linux, bytes on macOS.
  return ru.ru_maxrss > (1L << 30) ? ru.ru_maxrss / 1024 : ru.ru_maxrss;
}

int Serve() {
  LoopbackServer server;
  ServeBlobs(server, 512LL * 1024 * 1024);
  ServeBlobs(server, kBenchBytes);
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  for (;;) pause();
}

int MeasureRSS(int argc, char** argv) {
  if (argc != 6) return 2;
  const bool download = std::strcmp(argv[2], "download") == 0;
  const std::string url = argv[3];
  const int64_t bytes = std::atoll(argv[4]);
  const std::string dir = argv[5];
  auto client = kestrilo::update::NewHTTPClient();
  long before = PeakRSSKiB();
  if (download) {
    Result<std::string> path =
        kestrilo::update::DownloadArtifact(Context::Background(), {.URL = kestrilo::update::parseURL(url),
                                                                   .DestDir = dir,
                                                                   .ExpectedSize = bytes,
                                                                   .StallTimeout = std::chrono::seconds(30),
                                                                   .Client = client,
                                                                   .Progress = [](int64_t, int64_t) {}});
    if (!path) {
      std::fprintf(stderr, "download failed: %s\n", path.error().text().c_str());
      return 1;
    }
    unlink(path->c_str());
  }
  std::printf("peak RSS before %ld KiB, after %ld KiB\n", before, PeakRSSKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  if (argc >= 2 && std::strcmp(argv[1], "--rss") == 0) return MeasureRSS(argc, argv);
  return kestrilo::bench::Main(argc, argv);
}
