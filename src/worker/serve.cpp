#include "worker/serve.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/sync.h"
#include "platform/descriptor.h"
#include "update/worker_protocol.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {

namespace {

constexpr int kExitLauncherGone = 3;

// The request line without its line feed. Nothing after it is read.
Result<std::string> readRequest(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("worker request: read", "", errno));
    if (n == 0) return Fail(Error::New("worker request: end of input before a line feed"));
    if (c == '\n') return line;
    if (static_cast<int64_t>(line.size()) + 1 >= update::kMaxWorkerRequestBytes) {
      return Fail(
          Error::New("worker request: line longer than " + std::to_string(update::kMaxWorkerRequestBytes) + " bytes"));
    }
    line += c;
  }
}

// Whole lines to the output, from any thread; the first failure cancels the
// work and drops every later line.
class Output {
 public:
  Output(int fd, CancelFunc cancel) : fd_(fd), cancel_(std::move(cancel)) {}

  void Write(const std::string& line) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    if (failed_) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        cancel_();
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool failed() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return failed_;
  }

 private:
  const int fd_;
  const CancelFunc cancel_;
  mutable Mutex mu_;
  bool failed_ GUARDED_BY(mu_) = false;
};

// The download's progress as lines: at most one every kProgressEvery, so
// that the launcher reads a hundred or so a second from a healthy worker
// however fast the bytes come. The first count, the whole size and a count
// that starts over (smaller, or of another file) always go at once; a count
// held back goes with the next line or the next beat of the heartbeat.
class ProgressLines {
 public:
  static constexpr Duration kProgressEvery = std::chrono::milliseconds(10);

  explicit ProgressLines(Output& out) : out_(out) {}

  void Report(int64_t downloaded, int64_t total) LOCKS_EXCLUDED(mu_) {
    NoteWorkMoved();
    MutexLock lock(mu_);
    const bool at_once = !sent_ || total != sent_->second || downloaded < sent_->first || downloaded == total;
    held_ = std::make_pair(downloaded, total);
    if (at_once || SteadyClock::now() >= next_) sendLocked();
  }
  // Sends a count held back.
  void Flush() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    if (held_ != sent_) sendLocked();
  }

 private:
  void sendLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    out_.Write(update::EncodeProgressEvent(held_->first, held_->second));
    sent_ = held_;
    next_ = DeadlineFromNow(kProgressEvery);
  }

  Output& out_;
  Mutex mu_;
  std::optional<std::pair<int64_t, int64_t>> held_ GUARDED_BY(mu_);
  std::optional<std::pair<int64_t, int64_t>> sent_ GUARDED_BY(mu_);
  TimePoint next_ GUARDED_BY(mu_);
};

// While the work runs: at a fixed pace, sends a count of progress held back
// and a sign of life when the work moved since the last one
// (worker/work_progress.h); and watches the input, on which nothing comes
// after the request until the launcher's end of the connection closes. The
// launcher gone, the worker ends at once, as it would had it been killed
// with it: nobody is left to report to, and the next launcher's start clears
// what it leaves. Stopped and joined when it goes.
class Heartbeat {
 public:
  Heartbeat(Output& out, ProgressLines& progress, int in_fd, Duration every)
      : out_(out), progress_(progress), in_fd_(in_fd), every_(every) {
    if (!stop_.read.valid()) return;
    thread_ = std::thread([this] { run(); });
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() {
    if (thread_.joinable()) {
      const char c = 0;
      (void)!write(stop_.write.get(), &c, 1);
      thread_.join();
    }
  }

 private:
  void run() {
    const int every_ms = static_cast<int>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(every_).count(), 1, 60000));
    TimePoint next = DeadlineFromNow(every_);
    for (;;) {
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now()).count();
      pollfd fds[2] = {{stop_.read.get(), POLLIN, 0}, {in_fd_, POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left, 0, every_ms)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents != 0) return;
      if (fds[1].revents != 0) std::_Exit(kExitLauncherGone);
      if (SteadyClock::now() >= next) {
        progress_.Flush();
        // Work that did not move says nothing: a wait that does not end,
        // or ends only by its own limit, is silence to the launcher.
        if (const uint64_t moved = WorkMoved(); moved != told_) {
          told_ = moved;
          out_.Write(update::EncodeAliveEvent(static_cast<int64_t>(moved & INT64_MAX)));
        }
        next = DeadlineFromNow(every_);
      }
    }
  }

  Output& out_;
  ProgressLines& progress_;
  const int in_fd_;
  const Duration every_;
  uint64_t told_ = WorkMoved();  // the count the last sign of life carried
  const platform::Pipe stop_ = platform::OpenPipe(platform::Blocking::kBlocking);
  std::thread thread_;
};

}  // namespace

int ServeWorkerRequest(int in_fd, int out_fd, update::Worker& worker, Duration alive_every) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Output out(out_fd, cancel);
  Result<std::string> line = readRequest(in_fd);
  Result<update::WorkerRequest> request =
      line ? update::DecodeWorkerRequest(*line) : Result<update::WorkerRequest>(Fail(line.error()));
  if (!request) {
    out.Write(update::EncodeFailedEvent(request.error()));
    return 2;
  }
  std::string result;
  {
    ProgressLines progress(out);
    Heartbeat alive(out, progress, in_fd, alive_every);
    if (request->Op == update::kWorkerOpCheck) {
      Result<manifest::Manifest> release = worker.Check(ctx, request->Check);
      result = release ? update::EncodeCheckedEvent(*release) : update::EncodeFailedEvent(release.error());
    } else {
      // Every event is a step of the work as well, and follows the progress
      // counted before it.
      auto send = [&](const std::string& event) {
        NoteWorkMoved();
        progress.Flush();
        out.Write(event);
      };
      update::InstallEvents events{
          .OnState = [&](const std::string& state) { send(update::EncodeStateEvent(state)); },
          .OnProgress = [&](int64_t downloaded, int64_t total) { progress.Report(downloaded, total); },
          .OnLockFallback = [&](const Error& warning) { send(update::EncodeLockFallbackEvent(warning.text())); },
          .OnDelta = [&](const std::string& from) { send(update::EncodeDeltaEvent(from)); },
          .OnDeltaFallback = [&](const Error& why) { send(update::EncodeDeltaFallbackEvent(why.text())); },
      };
      Result<std::string> installed = worker.Install(ctx, request->Install, events);
      result = installed ? update::EncodeInstalledEvent(*installed) : update::EncodeFailedEvent(installed.error());
    }
    progress.Flush();
  }
  out.Write(result);
  cancel();
  return out.failed() ? 3 : 0;
}

}  // namespace kestrilo::worker
