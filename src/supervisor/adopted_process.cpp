#include "supervisor/adopted_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/descriptor.h"
#include "supervisor/adopted_process_internal.h"
#include "supervisor/process_internal.h"

namespace kestrilo::supervisor {

const Error ErrAppProcessGone = Error::New("the app process is gone");
const Error ErrExitStatusUnknown = Error::New("exit status unknown");

namespace {

using platform::ProcessStartTime;

std::string appProcess(int64_t pid) { return "app process " + std::to_string(pid); }

Error goneError(int64_t pid) { return Error::Wrap(appProcess(pid) + " is gone", ErrAppProcessGone); }

class AdoptedProcess final : public ManagedProcess {
 public:
  AdoptedProcess(const Context& ctx, int64_t pid, ProcessStartTime start,
                 std::optional<platform::ProcessExitWatch> watch, platform::Pipe wake, Duration poll_interval)
      : ctx_(ctx),
        pid_(pid),
        start_(std::move(start)),
        pollInterval_(poll_interval),
        watch_(std::move(watch)),
        wake_(std::move(wake)) {}

  ~AdoptedProcess() override {
    // The callback uses this object; after Reset it is neither running nor due.
    onCancel_.Reset();
  }
  AdoptedProcess(const AdoptedProcess&) = delete;
  AdoptedProcess& operator=(const AdoptedProcess&) = delete;

  // Registered once the object is made, before it is shared.
  void killOnCancelOf(const Context& ctx) {
    onCancel_ = ctx.OnCancel([this] { killOnCancel(); });
  }

  Error ForceKill() override { return signalGroup(SIGKILL); }
  Error Kill() override { return signalGroup(SIGTERM); }
  int64_t PID() const override { return pid_; }

  Error Wait() override {
    if (waitCalled_.exchange(true)) return ErrWaitCalled;
    if (!waitForExit()) {
      Error err = ctx_.Err();
      return err ? err : ErrCanceled;
    }
    exited_ = true;
    // The watch has told all it can.
    watch_.reset();
    onCancel_.Reset();
    // An exit seen after the context ended is the kill that its end sent.
    if (Error err = ctx_.Err()) return err;
    return ErrExitStatusUnknown;
  }

 private:
  // Empty while the id still names the adopted process; ErrProcessDone once
  // it is gone or names another; the error of a start time that cannot be
  // read.
  Error sameProcess() const {
    Result<ProcessStartTime> now = platform::ReadProcessStartTime(pid_);
    if (!now) return Is(now.error(), platform::ErrProcessGone) ? ErrProcessDone : now.error();
    return *now == start_ ? Error() : ErrProcessDone;
  }

  Error signalGroup(int group_signal) {
    if (exited_) return ErrProcessDone;
    // Right before the signal: an id that was given to another process since
    // is never signalled.
    if (Error err = sameProcess()) return err;
    return signalAppProcess(static_cast<pid_t>(pid_), static_cast<pid_t>(pid_), group_signal);
  }

  void killOnCancel() {
    if (!exited_ && !sameProcess()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    // Wakes Wait; a full pipe already holds a wake-up.
    const char byte = 1;
    if (::write(wake_.write.get(), &byte, 1) < 0) {
    }
  }

  // True once the process has exited; false when the context ended first.
  bool waitForExit() {
    for (;;) {
      if (ctx_.Err()) return false;
      if (watch_) {
        Result<bool> exited = watch_->WaitForExit(wake_.read.get());
        if (exited) return *exited;
        // A watch that fails is given up; the polling below still sees the exit.
        watch_.reset();
        continue;
      }
      // An error other than the exit (a start time that cannot be read just
      // now) is looked at again at the next round.
      if (Is(sameProcess(), ErrProcessDone)) return true;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pollInterval_).count();
      pollfd wake{wake_.read.get(), POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(std::clamp<int64_t>(ms, 1, 60'000))) > 0) return false;
    }
  }

  const Context ctx_;
  const int64_t pid_;
  const ProcessStartTime start_;
  const Duration pollInterval_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> waitCalled_{false};
  // Used by Wait alone, and released by it once the exit was seen.
  std::optional<platform::ProcessExitWatch> watch_;
  // Written by the cancel callback, read by Wait.
  platform::Pipe wake_;
  // Kills the process when the context ends. Reset by Wait and the
  // destructor, which wait for a callback that runs right then.
  CancelRegistration onCancel_;
};

}  // namespace

Result<std::shared_ptr<ManagedProcess>> AdoptProcessWith(const Context& ctx, int64_t pid, const ProcessStartTime& start,
                                                         const AdoptOptions& options) {
  if (Error err = ctx.Err()) return Fail(err);
  // The watch is opened before the start time is read: a watch that was
  // opened on a later process with the same id then meets a start time that
  // differs, and one opened on the adopted process watches it whatever
  // happens to the id afterwards.
  std::optional<platform::ProcessExitWatch> watch;
  if (options.exit_watch) {
    Result<platform::ProcessExitWatch> opened = platform::ProcessExitWatch::Open(pid);
    if (opened) {
      watch = std::move(*opened);
    } else if (Is(opened.error(), platform::ErrProcessGone)) {
      return Fail(goneError(pid));
    }
    // Without a descriptor (none on this system, none left) the exit is
    // polled for.
  }
  Result<ProcessStartTime> now = platform::ReadProcessStartTime(pid);
  if (!now) {
    if (Is(now.error(), platform::ErrProcessGone)) return Fail(goneError(pid));
    return Fail(Error::WithPrefix("adopt " + appProcess(pid), now.error()));
  }
  if (*now != start) {
    return Fail(Error::Wrap(appProcess(pid) + " is gone: its id belongs to another process now", ErrAppProcessGone));
  }
  platform::Pipe wake = platform::OpenPipe(platform::Blocking::kNonBlocking);
  if (!wake.read.valid()) return Fail(Error::FromErrno("adopt " + appProcess(pid) + ": pipe", "", errno));

  auto process =
      std::make_shared<AdoptedProcess>(ctx, pid, *now, std::move(watch), std::move(wake), options.poll_interval);
  // Registered last: a context that ended in between kills the process at
  // once, as for a process that was just started.
  process->killOnCancelOf(ctx);
  return process;
}

Result<std::shared_ptr<ManagedProcess>> AdoptProcess(const Context& ctx, int64_t pid, const ProcessStartTime& start) {
  return AdoptProcessWith(ctx, pid, start, {});
}

}  // namespace kestrilo::supervisor
