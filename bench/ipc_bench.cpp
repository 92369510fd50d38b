// The IPC server under load: "get-status" round trips over the real socket,
// against a minimal accept-read-write-close server measured in the same run,
// and a burst of concurrent and sequential clients that must all be answered
// without leaving threads or descriptors behind.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/contract.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "ratio.h"

namespace kestrilo::bench {
namespace {

using ipc::Status;

// Both FixedHandler and ExpectedReply take their status from here, so the reply our server encodes
// can be compared byte for byte with the one the client expects. The two time literals are
// dereferenced unchecked, so they must stay parseable.
Status FixedStatus() {
  Status s;
  s.State = "idle";
  s.CurrentVersion = "1.4.2";
  s.LatestVersion = "1.5.0";
  s.ManifestURL = "https://downloads.example/desktop/mac/manifest.json";
  s.Channel = "stable";
  s.Platform = "darwin-arm64";
  s.PublishedAt = *Time::Parse("2026-01-02T03:04:05Z");
  s.LastHeartbeatAt = *Time::Parse("2026-01-02T04:00:00.25Z");
  return s;
}

// A handler whose every operation returns the same status.
class FixedHandler : public ipc::CommandHandler {
 public:
  ipc::Status Activate(const Context&) override { return status_; }
  ipc::Status ApplyOnRestart(const Context&) override { return status_; }
  ipc::Status CheckNow(const Context&, const ipc::CheckNowRequest&) override { return status_; }
  Error Heartbeat(const ipc::HeartbeatEvent&) override { return {}; }
  Error NotifyAppReady(const ipc::AppReadyEvent&) override { return {}; }
  ipc::Status RestartAndApply(const Context&) override { return status_; }
  Error SetChannel(const std::string&) override { return {}; }
  ipc::Status Status() override { return status_; }

 private:
  ipc::Status status_ = FixedStatus();
};

// mkdtemp replaces the X's in place, hence the writable copy with its own terminating NUL. The
// path is kept short because a socket name is appended to it and the whole must fit in sun_path.
std::string TempDirectory() {
  std::string tmpl = "/tmp/kipc-bench-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  return name.data();
}

// Made once per process, so the token given to a server and the one inside each request are the
// same, also when several benchmark threads ask for it.
const std::string& Token() {
  static const std::string token = *ipc::GenerateToken();
  return token;
}

// The closing newline ends the request: MinimalServer reads until it sees one.
std::string Request() { return "{\"token\":\"" + Token() + "\",\"command\":\"get-status\"}\n"; }

std::string ExpectedReply() {
  ipc::response r;
  r.OK = true;
  r.Status = FixedStatus();
  return json::Encode(r) + "\n";
}

// One client round trip with plain blocking calls: connect, send the line,
// read until the server closes. The same client serves both servers.
bool RoundTrip(const std::string& path, const std::string& request, const std::string& want) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is held back, so the name stays terminated. A longer path
  // would be cut and name another socket.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer into an
  // error return instead of a SIGPIPE that would end the whole benchmark.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  char buf[4096];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // End of stream and a receive error both stop the loop; a reply cut short by either is caught
    // by the comparison with want.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok && got == want;
}

// Our server with the fixed handler, for the whole run.
struct OurServer {
  OurServer() : dir(TempDirectory()) {
    // Endpoint, token and handler are all set before Start, which returns an error that tests true
    // on failure.
    server.Endpoint = ipc::EndpointForOS("", dir);
    server.Token = Token();
    server.Handler = std::make_shared<FixedHandler>();
    if (server.Start(Context::Background())) std::abort();
  }
  ~OurServer() {
    (void)server.Close();  // the run is over: a failed close changes no figure
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  ipc::Server server;
};

// The reference: one thread that accepts, reads the request line, writes the
// same reply and closes, with nothing else.
class MinimalServer {
 public:
  MinimalServer() : dir_(TempDirectory()), path_(dir_ + "/minimal.sock"), reply_(ExpectedReply()) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // The socket is already listening when the constructor returns, so a client that connects
    // before the thread reaches accept waits in the backlog instead of being refused.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, SOMAXCONN) != 0) std::abort();
    thread_ = std::thread([this] { Loop(); });
  }
  ~MinimalServer() {
    // The flag is set first, then one throwaway connection wakes the thread from accept; its bare
    // newline ends the read, and the loop sees the flag after answering. Its result is ignored.
    // The descriptor is closed only after the join, since the thread uses it until then.
    stop_ = true;
    RoundTrip(path_, "\n", "");
    thread_.join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  void Loop() {
    char buf[4096];
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (;;) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
      }
      send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  // The order matters: members are initialised as declared, and path_ is built from dir_.
  std::string dir_, path_, reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

OurServer& Ours() {
  static OurServer s;
  return s;
}
MinimalServer& Minimal() {
  static MinimalServer s;
  return s;
}

// Runs once in each benchmark thread, with its own latency list, so no lock is needed while
// timing. The server is started by the caller's argument expression, before the timed loop.
void Measure(benchmark::State& state, const std::string& path) {
  const std::string request = Request();
  const std::string want = ExpectedReply();
  std::vector<double> latencies;
  // Reserved up front so that the first 65,536 samples cause no reallocation inside the timed
  // loop.
  latencies.reserve(1 << 16);
  int64_t failures = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!RoundTrip(path, request, want)) ++failures;
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (failures != 0) state.SkipWithError("a request was not answered as expected");
  std::sort(latencies.begin(), latencies.end());
  // Picks a sample by truncated rank, without interpolation: with 200 samples, 0.50 gives index 99
  // and 0.99 gives index 197 (from 197.01).
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  // kAvgThreads divides the sum over threads by their number, so with 8 clients this is the mean
  // of eight per-thread percentiles, not a percentile of all samples together.
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetStatus_Ours(benchmark::State& state) { Measure(state, Ours().server.Endpoint); }
void BM_GetStatus_Minimal(benchmark::State& state) { Measure(state, Minimal().path()); }

// Real time is used because the client mostly waits for a server running on other threads.
BENCHMARK(BM_GetStatus_Ours)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetStatus_Minimal)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// Counts names not starting with a dot, or gives -1 when the directory cannot be opened. For
// /dev/fd the count includes the descriptor opendir itself holds, which cancels out between two
// calls.
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Polls every 5 ms for up to 10 seconds and wants the exact count, so ending below it fails too.
bool SettlesAt(int (*count)(), int want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() != want) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/dev/fd"); }

// Waits until idle connection threads of earlier work have ended.
void Quiesce() { std::this_thread::sleep_for(ipc::kWorkerIdleTimeout + std::chrono::milliseconds(300)); }

// 200 clients at once, then 10,000 one after another, against one server.
void BM_Load_200Concurrent_10000Sequential(benchmark::State& state) {
  // Threads left idle by earlier benchmarks must be gone before the baseline is taken; if they
  // ended later, the count would fall below it and SettlesAt would fail.
  Quiesce();
  OurServer s;
  const std::string request = Request();
  const std::string want = ExpectedReply();
  const std::string& path = s.server.Endpoint;
  // Taken after the server has started, so whatever it holds while idle belongs to the baseline.
  const int threads_before = Threads();
  const int fds_before = Descriptors();
  constexpr int kConcurrent = 200;
  constexpr int kSequential = 10000;
  std::atomic<int> answered{0};
  for (auto _ : state) {
    // Holds each client until all 200 threads exist, so that they connect together. The threads
    // use it by reference and are joined before it goes out of scope.
    std::barrier sync(kConcurrent);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      clients.emplace_back([&] {
        sync.arrive_and_wait();
        if (RoundTrip(path, request, want)) ++answered;
      });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kSequential; ++i) {
      if (RoundTrip(path, request, want)) ++answered;
    }
  }
  // Read after the clients are joined and before SettlesAt gives the server time to shed threads.
  int peak_threads = Threads();
  bool threads_back = SettlesAt(Threads, threads_before);
  bool fds_back = SettlesAt(Descriptors, fds_before);
  state.counters["answered"] = answered.load();
  state.counters["of"] = kConcurrent + kSequential;
  state.counters["threads_before"] = threads_before;
  state.counters["threads_at_end"] = peak_threads;
  state.counters["threads_after"] = Threads();
  state.counters["fds_before"] = fds_before;
  state.counters["fds_after"] = Descriptors();
  if (answered.load() != kConcurrent + kSequential) {
    state.SkipWithError("not every request was answered");
  } else if (!threads_back || !fds_back) {
    state.SkipWithError("threads or descriptors were left behind");
  }
}
// One iteration only: answered adds up over iterations, while the check expects the 10,200 of a
// single pass.
BENCHMARK(BM_Load_200Concurrent_10000Sequential)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The names must match what the library builds from the registrations above, including min_time,
// real_time and the thread count; a change there needs the same change here.
const bool kComparisons = [] {
  AddComparison("ipc get-status, 1 client", "BM_GetStatus_Ours/min_time:1.000/real_time/threads:1",
                "BM_GetStatus_Minimal/min_time:1.000/real_time/threads:1");
  AddComparison("ipc get-status, 8 clients", "BM_GetStatus_Ours/min_time:1.000/real_time/threads:8",
                "BM_GetStatus_Minimal/min_time:1.000/real_time/threads:8");
  return true;
}();

}  // namespace
}  // namespace kestrilo::bench

KESTRILO_BENCH_MAIN()
