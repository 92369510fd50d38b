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
// A resumed download of the same 256 MiB, cut at 60% by an earlier attempt
// (its partial file flushed to disk and its record beside it), is held
// against a fresh download of it from the same server, which answers Range
// under If-Range; both also write the resume record. Beside the time ratio
// the run prints the ratio of body bytes the server sent for each.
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
#include "base/file_names.h"
#include "base/files.h"
#include "floors.h"
#include "ratio.h"
#include "testing/loopback_server.h"
#include "update/resume_record.h"
#include "worker/download.h"
#include "worker/http_client.h"

namespace {

using kestrilo::Context;
using kestrilo::Result;
using kestrilo::update::testing::LoopbackServer;

constexpr int64_t kBenchBytes = 256LL * 1024 * 1024;
constexpr int64_t kCutBytes = kBenchBytes / 10 * 6;
constexpr const char* kBlobETag = "\"blob-v1\"";
// Any digest: the download names the release with it and does not check it.
const std::string kBlobSha256(64, 'b');

// The bytes of every blob: one block sent again and again.
const std::string& BlobBlock() {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  return block;
}

// Sends bytes [from, to) of a blob.
bool SendBlob(LoopbackServer::Conn& c, int64_t from, int64_t to) {
  const std::string& block = BlobBlock();
  const int64_t bs = static_cast<int64_t>(block.size());
  for (int64_t at = from; at < to;) {
    const int64_t off = at % bs;
    const size_t chunk = static_cast<size_t>(std::min(to - at, bs - off));
    if (!c.Send(std::string_view(block).substr(static_cast<size_t>(off), chunk))) return false;
    at += static_cast<int64_t>(chunk);
  }
  return true;
}

// Body bytes sent by /resumable/<n>, per kind of request.
std::atomic<int64_t> fresh_bytes_sent{0};
std::atomic<int64_t> rest_bytes_sent{0};
std::atomic<int64_t> fresh_downloads{0};
std::atomic<int64_t> resumed_downloads{0};

// Serves /blob/<n>: n bytes with Content-Length, from one block sent again and again.
void ServeBlobs(LoopbackServer& server, int64_t n) {
  server.Handle("/blob/" + std::to_string(n), [n](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, n)) SendBlob(c, 0, n);
  });
}

// Serves /resumable/<n> as a release server does: the blob with an ETag, and
// "Range: bytes=N-" under a matching If-Range answered with the rest.
void ServeResumableBlob(LoopbackServer& server, int64_t n) {
  server.Handle("/resumable/" + std::to_string(n), [n](LoopbackServer::Conn& c, const LoopbackServer::Request& r) {
    std::string range, if_range;
    for (const auto& [k, v] : r.headers) {
      if (k == "Range") range = v;
      if (k == "If-Range") if_range = v;
    }
    if (range.starts_with("bytes=") && range.ends_with("-") && if_range == kBlobETag) {
      const int64_t from = std::atoll(range.c_str() + 6);
      if (!c.SendHead(206, n - from,
                      {{"ETag", kBlobETag},
                       {"Content-Range",
                        "bytes " + std::to_string(from) + "-" + std::to_string(n - 1) + "/" + std::to_string(n)}})) {
        return;
      }
      if (SendBlob(c, from, n)) rest_bytes_sent += n - from;
      return;
    }
    if (c.SendHead(200, n, {{"ETag", kBlobETag}}) && SendBlob(c, 0, n)) fresh_bytes_sent += n;
  });
}

struct Fixture {
  Fixture() {
    ServeBlobs(server, kBenchBytes);
    ServeResumableBlob(server, kBenchBytes);
    std::string tmpl = (std::filesystem::temp_directory_path() / "download-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    url = server.URL("/blob/" + std::to_string(kBenchBytes));
    resumable_url = server.URL("/resumable/" + std::to_string(kBenchBytes));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  LoopbackServer server;
  std::string dir;
  std::string url;
  std::string resumable_url;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_DownloadArtifact(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = kestrilo::worker::NewHTTPClient();
  std::atomic<int64_t> seen{0};
  for (auto _ : state) {
    Result<std::string> path = kestrilo::worker::DownloadArtifact(
        Context::Background(),
        {.URL = kestrilo::worker::parseURL(f.url),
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

Result<std::string> DownloadResumable(const Fixture& f, const std::shared_ptr<kestrilo::worker::HTTPClient>& client) {
  return kestrilo::worker::DownloadArtifact(Context::Background(), {.URL = kestrilo::worker::parseURL(f.resumable_url),
                                                                    .DestDir = f.dir,
                                                                    .ExpectedSize = kBenchBytes,
                                                                    .SHA256 = kBlobSha256,
                                                                    .StallTimeout = std::chrono::seconds(30),
                                                                    .Client = client,
                                                                    .Progress = [](int64_t, int64_t) {}});
}

// What an attempt cut at 60% leaves: the partial file, long since on disk,
// and its record.
bool LeaveCutDownload(const Fixture& f) {
  const std::string artifact = f.dir + "/" + std::to_string(kBenchBytes);
  const std::string partial = kestrilo::files::PartialFileName(artifact);
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string& block = BlobBlock();
  bool ok = true;
  for (int64_t at = 0; ok && at < kCutBytes; at += static_cast<int64_t>(block.size())) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kCutBytes - at, static_cast<int64_t>(block.size())));
    ok = !kestrilo::files::WriteAll(fd, std::string_view(block).substr(0, n), partial);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok &&
         !kestrilo::update::WriteResumeRecord(kestrilo::files::ResumeRecordName(artifact), {.URL = f.resumable_url,
                                                                                            .Size = kBenchBytes,
                                                                                            .SHA256 = kBlobSha256,
                                                                                            .ETag = kBlobETag,
                                                                                            .FlushedBytes = kCutBytes});
}

void BM_DownloadFresh(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = kestrilo::worker::NewHTTPClient();
  for (auto _ : state) {
    Result<std::string> path = DownloadResumable(f, client);
    if (!path) {
      state.SkipWithError(path.error().text().c_str());
      break;
    }
    ++fresh_downloads;
    state.PauseTiming();
    unlink(path->c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBenchBytes);
}

void BM_DownloadResumed(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = kestrilo::worker::NewHTTPClient();
  for (auto _ : state) {
    state.PauseTiming();
    if (!LeaveCutDownload(f)) {
      state.SkipWithError("could not leave a cut download");
      break;
    }
    state.ResumeTiming();
    Result<std::string> path = DownloadResumable(f, client);
    if (!path) {
      state.SkipWithError(path.error().text().c_str());
      break;
    }
    ++resumed_downloads;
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
  auto client = kestrilo::worker::NewHTTPClient();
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
    benchmark::RegisterBenchmark("BM_DownloadFresh", BM_DownloadFresh)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("BM_DownloadResumed", BM_DownloadResumed)->UseRealTime()->Iterations(1);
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
  kestrilo::bench::AddComparison("resumed download of 256 MiB cut at 60% vs a fresh download, time",
                                 "BM_DownloadResumed/iterations:1/real_time",
                                 "BM_DownloadFresh/iterations:1/real_time");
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
  auto client = kestrilo::worker::NewHTTPClient();
  long before = PeakRSSKiB();
  if (download) {
    Result<std::string> path =
        kestrilo::worker::DownloadArtifact(Context::Background(), {.URL = kestrilo::worker::parseURL(url),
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
  int status = kestrilo::bench::Main(argc, argv);
  if (fresh_downloads > 0 && resumed_downloads > 0) {
    const double fresh = static_cast<double>(fresh_bytes_sent) / static_cast<double>(fresh_downloads);
    const double rest = static_cast<double>(rest_bytes_sent) / static_cast<double>(resumed_downloads);
    std::printf(
        "resumed download of 256 MiB cut at 60%% vs a fresh download, body bytes sent: ratio %.3f "
        "(ours %.0f B, reference %.0f B)\n",
        rest / fresh, rest, fresh);
  }
  return status;
}
