// The supervisor's event loop: one thread that runs posted events and timers
// in turn, so that what they change has a single owner and needs no lock.
//
// Other threads only Post. Timers are armed, disarmed and fired on the loop
// thread. A timer keeps to one of two clocks: the awake clock (the Clock's
// Now, which stops while the machine sleeps: the app's timings, so that a
// laptop closed during a start does not count as the app's failure) or the
// continuous clock (its ContinuousNow, which counts sleep and ignores changes
// to the wall clock: the schedules a person lives by). A continuous deadline
// is waited for on the awake clock in slices of at most kWakeCheckInterval,
// so one that passed while the machine slept is met within that time of
// waking.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/time.h"

namespace kestrilo::supervisor {

class EventLoop final {
 public:
  using Event = std::function<void()>;
  enum class Kind { kAwake, kContinuous };
  using TimerId = uint64_t;  // 0 stands for none

  // `start` starts the loop's thread (which calls Run); it is called once,
  // by the first Post, outside the loop's lock.
  EventLoop(const Clock& clock, std::function<void()> start)
      : clock_(clock), start_(std::move(start)), mailbox_(*this) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. Runs `event` on the loop after the events posted before it.
  // False once the loop has ended: the event is dropped unrun.
  bool Post(Event event) LOCKS_EXCLUDED(mu_);

  // Runs `fn` on the caller's thread as the owner of the loop's state, if
  // nothing has been posted yet (so the loop's thread has not started); true
  // when it ran. `fn` must not Post. A start that comes first, with nothing
  // to hand over, saves a thread and a wake before it is made.
  bool BeforeStart(const std::function<void()>& fn) LOCKS_EXCLUDED(mu_);

  // On the loop thread: runs events and timers, with `after_each` after each
  // of them, until `ctx` ends; then drops what is still queued.
  void Run(const Context& ctx, const Event& after_each) LOCKS_EXCLUDED(mu_);

  // Loop thread only. `fn` runs once `d` has passed on the clock of `kind`,
  // unless disarmed first.
  TimerId Arm(Kind kind, Duration d, Event fn);
  // Loop thread only. Disarming a timer that has fired or was never armed
  // does nothing; `id` is set to 0.
  void Disarm(TimerId& id);
  // Loop thread only. Runs the timers that are due now, the most overdue
  // first; true when one ran.
  bool FireDue();
  // Loop thread only. The awake deadlines of the armed timers (continuous
  // ones converted to where the loop wakes for them), earliest first.
  std::vector<TimePoint> Deadlines() const;
  // Loop thread only. Where the loop wakes next when nothing is posted.
  std::optional<TimePoint> NextWake() const;

 private:
  // Ready while an event is queued.
  class Mailbox final : public Waitable {
   public:
    explicit Mailbox(EventLoop& loop) : loop_(loop) {}
    bool Ready() const override;
    uint64_t Subscribe(std::function<void()> fn) const override { return notifier_.Subscribe(std::move(fn)); }
    void Unsubscribe(uint64_t id) const override { notifier_.Unsubscribe(id); }
    void Notify() const { notifier_.Notify(); }

   private:
    EventLoop& loop_;
    Notifier notifier_;
  };
  struct Timer {
    Kind kind;
    TimePoint deadline;  // on the clock of `kind`
    Event fn;
  };
  // The awake instant at which the loop wakes for `t`.
  TimePoint wakeFor(const Timer& t, TimePoint now, TimePoint continuous_now) const;

  const Clock& clock_;
  const std::function<void()> start_;
  Mutex mu_;
  std::deque<Event> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  Mailbox mailbox_;
  // Loop thread only.
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
};

// The answer to a command posted to the loop: set once by the loop, waited for
// by the command's thread with a deadline. Shared, so a waiter that gave up
// leaves nothing dangling.
template <typename T>
class Reply final {
 public:
  void Set(T value) LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    done_.Raise();
  }
  // The value, or nothing when `deadline` (on the steady clock) or `stop`
  // came first.
  std::optional<T> Wait(TimePoint deadline, const Waitable& stop) LOCKS_EXCLUDED(mu_) {
    (void)WaitFirst({&done_, &stop}, deadline);
    MutexLock lock(mu_);
    return value_;
  }

 private:
  Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  Signal done_;
};

template <typename T>
using ReplyPtr = std::shared_ptr<Reply<T>>;

}  // namespace kestrilo::supervisor
