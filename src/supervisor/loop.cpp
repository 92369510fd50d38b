/*
 * Runs posted callbacks and timers in turn on one thread. Post queues an event, starts that thread
 * the first time and wakes it through the mailbox; Run fires due timers, takes one event, and
 * sleeps when there is neither. The queue and its flags are shared under mu_, while the timers
 * have no lock and belong to the loop thread.
 */
#include "supervisor/loop.h"

#include <algorithm>

namespace kestrilo::supervisor {

bool EventLoop::Mailbox::Ready() const {
  MutexLock lock(loop_.mu_);
  return !loop_.queue_.empty();
}

bool EventLoop::Post(Event event) {
  bool start = false;
  {
    MutexLock lock(mu_);
    if (ended_) return false;  // destroyed by the caller, outside the lock
    queue_.push_back(std::move(event));
    start = !started_;
    started_ = true;
  }
  // The event is already queued, so the new thread finds it on its first pass.
  if (start) start_();
  mailbox_.Notify();
  return true;
}

bool EventLoop::BeforeStart(const std::function<void()>& fn) {
  MutexLock lock(mu_);
  if (started_ || ended_) return false;
  // Runs under mu_, so a first Post from another thread waits and cannot start the loop meanwhile.
  fn();
  return true;
}

void EventLoop::Run(const Context& ctx, const Event& after_each) {
  while (!ctx.Err()) {
    // Timers go before each event, so a full queue cannot hold them up; one after_each covers all
    // that fired.
    if (FireDue()) after_each();
    std::optional<Event> next;
    {
      MutexLock lock(mu_);
      if (!queue_.empty()) {
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (next) {
      (*next)();
      after_each();
      continue;
    }
    (void)clock_.WaitFirst({&mailbox_, &ctx.Done()}, NextWake());
  }
  // Outlives the lock below, so the dropped events and what they captured are destroyed without
  // mu_ held.
  std::deque<Event> dropped;
  {
    MutexLock lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
  }
  timers_.clear();
}

EventLoop::TimerId EventLoop::Arm(Kind kind, Duration d, Event fn) {
  const TimePoint from = kind == Kind::kAwake ? clock_.Now() : clock_.ContinuousNow();
  const TimerId id = nextTimer_++;
  // A negative delay means at once.
  timers_.emplace(id, Timer{kind, DeadlineAfter(from, std::max(d, Duration::zero())), std::move(fn)});
  return id;
}

void EventLoop::Disarm(TimerId& id) {
  if (id != 0) timers_.erase(id);
  id = 0;
}

TimePoint EventLoop::wakeFor(const Timer& t, TimePoint now, TimePoint continuous_now) const {
  if (t.kind == Kind::kAwake) return t.deadline;
  // Awake, both clocks run at one rate; asleep, only the continuous one
  // moves, and the slice bounds how late the loop notices.
  const Duration left = t.deadline > continuous_now ? t.deadline - continuous_now : Duration::zero();
  // An overdue timer gives now; a far one is cut to the interval and worked out again after that
  // wake.
  return DeadlineAfter(now, std::min(left, kWakeCheckInterval));
}

bool EventLoop::FireDue() {
  bool fired = false;
  for (;;) {
    const TimePoint now = clock_.Now();
    const TimePoint continuous_now = clock_.ContinuousNow();
    // The most overdue first (each on its own clock); among equals, the one
    // armed first.
    auto due = timers_.end();
    Duration due_by{0};
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      const Timer& t = it->second;
      const TimePoint at = t.kind == Kind::kAwake ? now : continuous_now;
      if (at < t.deadline) continue;
      const Duration by = at - t.deadline;
      // Strictly greater keeps the lower id on a tie; 5 s overdue on one clock goes before 2 s on
      // the other.
      if (due == timers_.end() || by > due_by) {
        due = it;
        due_by = by;
      }
    }
    if (due == timers_.end()) return fired;
    // Moved out and erased before it runs, so the callback may arm or disarm timers freely.
    Event fn = std::move(due->second.fn);
    timers_.erase(due);
    fn();
    fired = true;
  }
}

std::vector<TimePoint> EventLoop::Deadlines() const {
  const TimePoint now = clock_.Now();
  const TimePoint continuous_now = clock_.ContinuousNow();
  std::vector<TimePoint> out;
  out.reserve(timers_.size());
  for (const auto& [id, t] : timers_) out.push_back(wakeFor(t, now, continuous_now));
  std::sort(out.begin(), out.end());
  return out;
}

// Equals the first entry of Deadlines, without the sort; empty when no timer is armed.
std::optional<TimePoint> EventLoop::NextWake() const {
  const TimePoint now = clock_.Now();
  const TimePoint continuous_now = clock_.ContinuousNow();
  std::optional<TimePoint> next;
  for (const auto& [id, t] : timers_) {
    const TimePoint at = wakeFor(t, now, continuous_now);
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace kestrilo::supervisor
