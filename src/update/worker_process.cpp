// The launcher's side of the update worker: one process per operation.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "base/task_group.h"
#include "platform/app_paths.h"
#include "platform/descriptor.h"
#include "platform/os.h"
#include "platform/spawn.h"
#include "update/worker.h"
#include "update/worker_protocol.h"

namespace kestrilo::update {

namespace {

// How long a worker that has sent its result, or closed its output, gets to
// end on its own before it is killed.
constexpr Duration kExitGrace = std::chrono::seconds(5);

std::string exitText(int status) {
  if (WIFSIGNALED(status)) return "update worker killed by signal " + std::to_string(WTERMSIG(status));
  return "update worker exited with status " + std::to_string(WEXITSTATUS(status));
}

Error invalidReply(const std::string& reason) { return Error::New("update worker sent an invalid reply: " + reason); }

// A started worker: its process group is killed and the process reaped when
// this goes, unless it was reaped before.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) (void)Kill();
  }

  // Kills the group (the worker leads it) and reaps the worker. Only before
  // the reap may the group be signalled: afterwards its number may be
  // another's.
  int Kill() {
    kill(-pid_, SIGKILL);
    return reap(0);
  }
  // The worker's exit status once it ended on its own within `grace`, else
  // that of a kill.
  int EndWithin(Duration grace) {
    const TimePoint give_up = DeadlineFromNow(grace);
    for (;;) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return status;
      }
      if (got < 0 && errno != EINTR) {
        pid_ = -1;
        return 0;
      }
      if (SteadyClock::now() >= give_up) return Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  int reap(int flags) {
    int status = 0;
    while (waitpid(pid_, &status, flags) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
};

// Hands what a worker writes on its standard error on, line by line and
// within the bounds of worker.h, from a task of its own. The task ends at the
// end of the stream, or once the reader goes: then what was written by that
// time is read (up to a second's worth) and the rest left, so that a
// descendant of the worker that keeps the pipe open cannot hold the
// operation up.
class OutputReader {
 public:
  OutputReader(platform::UniqueFd fd, std::function<void(const WorkerOutput&)> on_output)
      : fd_(std::move(fd)), onOutput_(std::move(on_output)) {}

  // False when the task could not be started.
  bool Start() {
    wake_ = platform::OpenPipe(platform::Blocking::kNonBlocking);
    if (!wake_.read.valid()) return false;
    return tasks_.Go([this](const Context& ctx) { run(ctx); });
  }

 private:
  void run(const Context& ctx) {
    CancelRegistration stop = ctx.OnCancel([fd = wake_.write.get()] {
      const char c = 0;
      (void)!::write(fd, &c, 1);
    });
    bool stopping = false;
    size_t since_stop = 0;
    TimePoint window = SteadyClock::now();
    size_t in_window = 0;
    char chunk[16384];
    for (;;) {
      if (!stopping) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        // At most a second, so that a stop whose wake-up was lost is seen.
        const int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        if (ctx.Err()) stopping = true;
        if (n <= 0 && !stopping) continue;
      }
      const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && !stopping) continue;
        break;
      }
      take(std::string_view(chunk, static_cast<size_t>(got)));
      if (stopping) {
        since_stop += static_cast<size_t>(got);
        if (since_stop >= kWorkerOutputBytesPerSecond) break;
        continue;
      }
      // The pace: a worker that floods its standard error waits for its
      // writes rather than costing the launcher a busy thread.
      in_window += static_cast<size_t>(got);
      if (in_window >= kWorkerOutputBytesPerSecond) {
        const TimePoint next = window + std::chrono::seconds(1);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now()).count();
        if (left > 0) {
          pollfd wake = {wake_.read.get(), POLLIN, 0};
          (void)poll(&wake, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
          if (ctx.Err()) stopping = true;
        }
        window = SteadyClock::now();
        in_window = 0;
      }
    }
    if (!line_.empty() || cut_) emit();
    if (dropped_ > 0) onOutput_(WorkerOutput{.Dropped = dropped_});
  }

  void take(std::string_view data) {
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      const std::string_view part = data.substr(0, lf);
      const size_t room = kMaxWorkerOutputLineBytes - line_.size();
      line_.append(part.substr(0, room));
      if (part.size() > room) cut_ = true;
      if (lf == std::string_view::npos) return;
      emit();
      data.remove_prefix(lf + 1);
    }
  }

  void emit() {
    if (emitted_ < kMaxWorkerOutputLines) {
      ++emitted_;
      onOutput_(WorkerOutput{.Line = line_, .Cut = cut_});
    } else {
      ++dropped_;
    }
    line_.clear();
    cut_ = false;
  }

  platform::UniqueFd fd_;
  const std::function<void(const WorkerOutput&)> onOutput_;
  platform::Pipe wake_;
  // The task's own, from its start on.
  std::string line_;
  bool cut_ = false;
  int64_t emitted_ = 0;
  int64_t dropped_ = 0;
  // Last, so that the task is stopped and joined before anything it uses goes.
  TaskGroup tasks_;
};

// The limits of one operation (kWorkerSilenceLimitDefault,
// kWorkerLimitBaseDefault).
struct Limits {
  Duration silence;
  Duration overall;
};

// One operation's process: the request written, the events read one line at
// a time as they come, at most a chunk's worth of lines between two looks at
// the limits.
class Run {
 public:
  Run(const Context& ctx, Limits limits)
      : ctx_(ctx),
        limits_(limits),
        give_up_(DeadlineFromNow(limits.overall)),
        still_until_(DeadlineFromNow(limits.silence)) {}

  // What the worker writes on its standard error goes to `on_output`, else
  // to the null device: it is never the launcher's own standard error,
  // which is the launcher's log.
  Error Start(const std::string& path, const std::string& request,
              const std::function<void(const WorkerOutput&)>& on_output) {
    if (Error err = ctx_.Err()) return err;
    platform::SocketPair pair = platform::OpenSocketPair();
    if (!pair.ours.valid()) return unavailable(Error::FromErrno("socketpair", "", errno));
    ours_ = std::move(pair.ours);
    platform::UniqueFd theirs = std::move(pair.theirs);
    wake_ = platform::OpenPipe(platform::Blocking::kNonBlocking);
    if (!wake_.read.valid()) return unavailable(Error::FromErrno("pipe", "", errno));
    if (platform::SetNonBlocking(ours_.get()) != 0) return unavailable(Error::FromErrno("fcntl", "", errno));

    platform::UniqueFd output;
    if (on_output) {
      platform::Pipe pipe = platform::OpenPipe(platform::Blocking::kBlocking);
      if (!pipe.read.valid()) return unavailable(Error::FromErrno("pipe", "", errno));
      // Only our end: the worker's writes wait rather than fail.
      if (platform::SetNonBlocking(pipe.read.get()) != 0) return unavailable(Error::FromErrno("fcntl", "", errno));
      output = std::move(pipe.write);
      output_ = std::make_unique<OutputReader>(std::move(pipe.read), on_output);
      if (!output_->Start()) return unavailable(Error::New("cannot start a thread to read its output"));
    }
    Result<pid_t> pid = platform::StartProcess(
        path,
        {.new_process_group = true, .stdin_fd = theirs.get(), .stdout_fd = theirs.get(), .stderr_fd = output.get()});
    theirs.Reset();
    output.Reset();
    if (!pid) return unavailable(pid.error());
    child_ = std::make_unique<Child>(*pid);
    // A cancelled operation wakes the waits below, which then kill the group.
    cancel_ = ctx_.OnCancel([fd = wake_.write.get()] {
      const char c = 0;
      (void)!::write(fd, &c, 1);
    });
    return write(request);
  }

  // The next line, without its line feed; the end of the stream as an empty
  // optional. A chunk holds many lines; the ones taken are dropped from the
  // buffer only before the next read, so that a flood of short lines costs
  // each line its own bytes and no more.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      if (size_t lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        if (Error err = pace()) return Fail(err);
        std::string out = buf_.substr(start_, lf - start_);
        start_ = scanned_ = lf + 1;
        heard_ = true;
        return std::optional<std::string>(std::move(out));
      }
      scanned_ = buf_.size();
      if (static_cast<int64_t>(buf_.size() - start_) >= kMaxWorkerReplyBytes) {
        return Fail(fail(invalidReply("line longer than " + std::to_string(kMaxWorkerReplyBytes) + " bytes")));
      }
      if (eof_) {
        // Whatever came without a line feed is no event.
        return std::optional<std::string>();
      }
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      if (Error err = wait(POLLIN)) return Fail(err);
      const size_t have = buf_.size();
      const size_t room = std::min(kReadBytes, static_cast<size_t>(kMaxWorkerReplyBytes) - have);
      buf_.resize(have + room);
      ssize_t n = recv(ours_.get(), buf_.data() + have, room, 0);
      buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) {
        eof_ = true;
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        eof_ = true;
      }
    }
  }

  // Takes one line of the pace's budget; past it, waits for the next second
  // before the line is read. The wait is the launcher's, not the worker's:
  // the silence limit stops meanwhile, the overall limit does not.
  Error pace() {
    if (++lines_this_second_ <= kWorkerLinesPerSecond) return {};
    const TimePoint paused = SteadyClock::now();
    for (TimePoint now = paused; now < second_ends_; now = SteadyClock::now()) {
      if (Error err = limitsPassed(false)) return err;
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(std::min(second_ends_, give_up_) - now).count();
      pollfd fd = {wake_.read.get(), POLLIN, 0};
      (void)poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 1000)));
    }
    const TimePoint now = SteadyClock::now();
    still_until_ += now - paused;
    second_ends_ = now + std::chrono::seconds(1);
    lines_this_second_ = 1;
    return {};
  }

  // The last line moved the work: the silence limit starts again.
  void Moved() {
    still_until_ = DeadlineFromNow(limits_.silence);
    heard_ = false;
    lines_without_progress_ = 0;
  }

  // The last line said nothing new; a worker that says so too often is
  // broken, and killed.
  Error Still() {
    if (++lines_without_progress_ < kWorkerLinesWithoutProgress) return {};
    return fail(invalidReply(std::to_string(kWorkerLinesWithoutProgress) + " lines without progress"));
  }

  // Kills a worker that failed the protocol; returns `err`.
  Error fail(Error err) {
    cancel_.Reset();
    if (child_) child_->Kill();
    child_.reset();
    return err;
  }

  // The stream ended without a result: what became of the worker.
  Error Ended() {
    cancel_.Reset();
    if (Error err = ctx_.Err()) return fail(err);
    const int status = child_->EndWithin(kExitGrace);
    child_.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error::New("update worker ended without a result");
    return Error::New(exitText(status));
  }

  // After the result: the worker must end, and end well.
  Error Finish() {
    cancel_.Reset();
    const int status = child_->EndWithin(kExitGrace);
    child_.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Error::New(exitText(status));
  }

 private:
  Error unavailable(const Error& err) { return Error::Wrap("update worker unavailable: " + err.text(), err); }

  Error write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = platform::SendNoSignal(ours_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (Error err = wait(POLLOUT)) return err;
        continue;
      }
      // The worker is gone before it read its request: what it says of
      // itself follows from its end.
      return Ended();
    }
    // Nothing more goes to the worker, but this end stays open: the worker
    // takes its closing for this process's end, and ends too.
    return {};
  }

  // Waits for `events` on the connection while the work moves within the
  // silence limit and the whole operation within its limit, or for the
  // context's end. Any of the latter kills the worker.
  Error wait(short events) {
    for (;;) {
      if (Error err = limitsPassed()) return err;
      const TimePoint now = SteadyClock::now();
      TimePoint until = std::min(still_until_, give_up_);
      if (std::optional<TimePoint> d = ctx_.Deadline(); d && *d < until) until = *d;
      // At least a millisecond, so that a passed deadline is looked at again
      // rather than spun on; at most a second, so that a cancellation whose
      // wake-up was lost is still seen.
      const int64_t left =
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 1, 1000);
      pollfd fds[2] = {{ours_.get(), events, 0}, {wake_.read.get(), POLLIN, 0}};
      const int n = poll(fds, 2, static_cast<int>(left));
      if (n < 0 && errno != EINTR) return fail(Error::FromErrno("poll", "update worker", errno));
      if (n > 0 && fds[0].revents != 0) return {};
    }
  }

  // The context's end or a limit passed (the silence limit only when
  // `silence`), which kills the worker.
  Error limitsPassed(bool silence = true) {
    if (Error err = ctx_.Err()) return fail(err);
    const TimePoint now = SteadyClock::now();
    if (now >= give_up_) {
      return fail(Error::New("update worker ran longer than its limit of " + std::to_string(ToMillis(limits_.overall)) +
                             " ms"));
    }
    if (silence && now >= still_until_) {
      return fail(
          Error::New(std::string(heard_ ? "update worker made no progress for " : "update worker sent nothing for ") +
                     std::to_string(ToMillis(limits_.silence)) + " ms"));
    }
    return {};
  }

  static int64_t ToMillis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  // What one read takes at most: a flood of lines is read in chunks this
  // large, each after one look at the limits.
  static constexpr size_t kReadBytes = 64 * 1024;

  const Context& ctx_;
  const Limits limits_;
  const TimePoint give_up_;
  // Until when the work may stay where it is, and whether any line came
  // since it last moved.
  TimePoint still_until_;
  bool heard_ = false;
  int64_t lines_without_progress_ = 0;
  // The pace: lines read in the second that ends at second_ends_.
  TimePoint second_ends_ = DeadlineFromNow(std::chrono::seconds(1));
  int64_t lines_this_second_ = 0;
  platform::UniqueFd ours_;
  platform::Pipe wake_;
  // Before the child, so that it goes after it: a worker killed with its
  // group leaves its output's end, and the reader reads to it.
  std::unique_ptr<OutputReader> output_;
  std::unique_ptr<Child> child_;
  // Declared after what its callback uses, so that it is unregistered first.
  CancelRegistration cancel_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // how far no line feed was found
  bool eof_ = false;
};

// What the worker said last of each kind, to tell a line that moved the
// work from one that only repeats.
class Movement {
 public:
  bool Moves(const WorkerEvent& e) {
    if (e.Event == kWorkerEventAlive) return grew(moved_, e.Moved);
    if (e.Event == kWorkerEventState) return changed(state_, e.State);
    if (e.Event == kWorkerEventProgress) return changed(progress_, std::make_pair(e.Downloaded, e.Total));
    // A delta's and a lock's events are steps of their own.
    return true;
  }

 private:
  static bool grew(int64_t& last, int64_t now) {
    if (now <= last) return false;
    last = now;
    return true;
  }
  template <typename T>
  static bool changed(std::optional<T>& last, const T& now) {
    if (last == now) return false;
    last = now;
    return true;
  }

  int64_t moved_ = 0;
  std::optional<std::string> state_;
  std::optional<std::pair<int64_t, int64_t>> progress_;
};

class ProcessWorker final : public Worker {
 public:
  explicit ProcessWorker(ProcessWorkerOptions options)
      : silence_(options.SilenceLimit), limitBase_(options.LimitBase), onOutput_(std::move(options.OnOutput)) {
    if (silence_ <= Duration::zero()) silence_ = kWorkerSilenceLimitDefault;
    if (limitBase_ <= Duration::zero()) limitBase_ = kWorkerLimitBaseDefault;
    if (!options.Path.empty()) {
      path_ = options.Path;
    } else if (Result<std::string> self = platform::ExecutablePath()) {
      path_ = platform::UpdateWorkerBeside(*self);
    } else {
      pathError_ = self.error();
    }
  }

  Result<manifest::Manifest> Check(const Context& ctx, const CheckRequest& request) override {
    std::optional<manifest::Manifest> release;
    Error err =
        run(ctx, {.Protocol = kWorkerProtocolVersion, .Op = kWorkerOpCheck, .Check = request},
            [&](WorkerEvent& e) -> Result<bool> {
              if (e.Event != kWorkerEventChecked) return Fail(outOfPlace(e));
              // DecodeWorkerEvent validated the record; what is left
              // is whether it is the release this check asked for.
              if (Error bad = e.Release.MatchesTarget(request.Channel, request.Platform)) {
                return Fail(invalidReply(bad.text()));
              }
              // The versions become directory names and the pointer's
              // text: a worker taken over by a server may not name a
              // path instead.
              if (!platform::IsVersionName(e.Release.Version)) {
                return Fail(invalidReply("release version " + QuoteShort(e.Release.Version) + " is no version name"));
              }
              for (const manifest::Delta& d : e.Release.Deltas) {
                if (!platform::IsVersionName(d.FromVersion)) {
                  return Fail(invalidReply("delta version " + QuoteShort(d.FromVersion) + " is no version name"));
                }
              }
              release = std::move(e.Release);
              return true;
            });
    if (err) return Fail(err);
    return std::move(*release);
  }

  Result<std::string> Install(const Context& ctx, const InstallRequest& request, const InstallEvents& events) override {
    const std::string want = platform::VersionDir(request.UpdateRoot, request.Release.Version);
    std::string installed;
    // The progress counts the delta's bytes from its "delta" event until a
    // fallback, the archive's otherwise.
    const manifest::Delta* delta = nullptr;
    bool fell_back = false;
    Error err = run(
        ctx, {.Protocol = kWorkerProtocolVersion, .Op = kWorkerOpInstall, .Install = request},
        [&](WorkerEvent& e) -> Result<bool> {
          if (e.Event == kWorkerEventState) {
            if (events.OnState) events.OnState(e.State);
            return false;
          }
          if (e.Event == kWorkerEventDelta) {
            // Once, and only for the delta from the base the request named.
            if (delta != nullptr || fell_back || request.BaseVersion.empty() || e.FromVersion != request.BaseVersion) {
              return Fail(outOfPlace(e));
            }
            for (const manifest::Delta& d : request.Release.Deltas) {
              if (d.FromVersion == e.FromVersion) delta = &d;
            }
            if (delta == nullptr) return Fail(outOfPlace(e));
            if (events.OnDelta) events.OnDelta(e.FromVersion);
            return false;
          }
          if (e.Event == kWorkerEventDeltaFallback) {
            if (delta == nullptr || fell_back) return Fail(outOfPlace(e));
            fell_back = true;
            if (events.OnDeltaFallback) events.OnDeltaFallback(Error::New(e.Error));
            return false;
          }
          if (e.Event == kWorkerEventProgress) {
            const int64_t total = delta != nullptr && !fell_back ? delta->Size : request.Release.Size;
            if (e.Total != total) return Fail(invalidReply("progress out of range"));
            if (events.OnProgress) events.OnProgress(e.Downloaded, e.Total);
            return false;
          }
          if (e.Event == kWorkerEventLockFallback) {
            if (events.OnLockFallback) events.OnLockFallback(Error::New(e.Error));
            return false;
          }
          if (e.Event != kWorkerEventInstalled) return Fail(outOfPlace(e));
          // The only place an install may name.
          if (e.Path != want) return Fail(invalidReply("installed at another path"));
          installed = std::move(e.Path);
          return true;
        });
    if (err) return Fail(err);
    return installed;
  }

 private:
  static Error outOfPlace(const WorkerEvent& e) { return invalidReply("unexpected event " + Quote(e.Event)); }

  // The request's limits (kWorkerSilenceLimitDefault, kWorkerLimitBaseDefault).
  Limits limitsFor(const WorkerRequest& request) const {
    // What the operation waits for by itself, and the bytes it may move. A
    // check's timeout counts as its request sets it: its default is far
    // below the silence limit.
    int64_t own_nanos = 0;
    int64_t bytes = 0;
    if (request.Op == kWorkerOpCheck) {
      own_nanos = request.Check.TimeoutNanos;
      bytes = WithDefaults(request.Check).MaxBytes;
    } else {
      const InstallRequest i = WithDefaults(request.Install);
      own_nanos = std::max(i.StallTimeoutNanos, i.LockWaitNanos);
      bytes = std::max<int64_t>(i.Release.Size, 0);
      for (const manifest::Delta& d : i.Release.Deltas) {
        if (!i.BaseVersion.empty() && d.FromVersion == i.BaseVersion) bytes += std::max<int64_t>(d.Size, 0);
      }
    }
    // Bounded so that the sums below stay far from overflowing.
    constexpr int64_t kLongestWait = int64_t{3600} * 24 * 30 * 1000000000;
    constexpr int64_t kMostBytes = int64_t{1} << 40;
    const Duration own(std::clamp<int64_t>(own_nanos, 0, kLongestWait));
    bytes = std::clamp<int64_t>(bytes, 0, kMostBytes);
    const Duration moving(kWorkerFloorWindow.count() / kWorkerFloorBytes * bytes);
    return {.silence = std::max(silence_, own + own / 4), .overall = limitBase_ + own + moving};
  }

  // Runs one request. `on_result` sees every event but "alive" and "failed"
  // and says whether it was the result; an error it returns kills the worker.
  Error run(const Context& ctx, const WorkerRequest& request,
            const std::function<Result<bool>(WorkerEvent&)>& on_event) const {
    if (pathError_) return Error::Wrap("update worker unavailable: " + pathError_.text(), pathError_);
    Run r(ctx, limitsFor(request));
    if (Error err = r.Start(path_, EncodeWorkerRequest(request), onOutput_)) return err;
    Movement seen;
    for (;;) {
      Result<std::optional<std::string>> line = r.Next();
      if (!line) return line.error();
      if (!*line) return r.Ended();
      Result<WorkerEvent> event = DecodeWorkerEvent(**line);
      if (!event) return r.fail(invalidReply(event.error().text()));
      const std::string& kind = event->Event;
      if (kind != kWorkerEventFailed && kind != kWorkerEventChecked && kind != kWorkerEventInstalled) {
        if (seen.Moves(*event)) {
          r.Moved();
        } else if (Error err = r.Still()) {
          return err;
        }
      }
      if (kind == kWorkerEventAlive) continue;
      if (event->Event == kWorkerEventFailed) {
        // The work's own failure, in its own words and with its code; the
        // worker still has to end well for them to count.
        if (Error err = r.Finish()) return err;
        return Error::New(event->Error, event->Code);
      }
      Result<bool> done = on_event(*event);
      if (!done) return r.fail(done.error());
      if (*done) return r.Finish();
    }
  }

  std::string path_;
  Error pathError_;
  Duration silence_;
  Duration limitBase_;
  std::function<void(const WorkerOutput&)> onOutput_;
};

}  // namespace

std::shared_ptr<Worker> NewProcessWorker(ProcessWorkerOptions options) {
  return std::make_shared<ProcessWorker>(std::move(options));
}

}  // namespace kestrilo::update
