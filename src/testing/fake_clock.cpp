/*
 * Implements a hand-driven clock whose state sits behind one mutex. A wait with a deadline lists
 * itself in a shared multimap, then blocks on the caller's events plus a Due object that becomes
 * ready by fake time. Advance reads that multimap to choose its stops, and each wait removes its
 * own entry on the way out, which is how Advance learns that it may go on.
 */
#include "testing/fake_clock.h"

#include <algorithm>
#include <vector>

namespace kestrilo {

// Ready once the fake time has reached its deadline.
class FakeClock::Due final : public Waitable {
 public:
  Due(const FakeClock& clock, TimePoint deadline) : clock_(clock), deadline_(deadline) {}
  bool Ready() const override {
    MutexLock lock(clock_.mu_);
    return clock_.now_ >= deadline_;
  }
  uint64_t Subscribe(std::function<void()> fn) const override { return clock_.ticked_.Subscribe(std::move(fn)); }
  void Unsubscribe(uint64_t id) const override { clock_.ticked_.Unsubscribe(id); }

 private:
  const FakeClock& clock_;
  TimePoint deadline_;
};

FakeClock::FakeClock(Time wall) : now_(TimePoint(std::chrono::hours(1000))), wall_(wall) {}

TimePoint FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

TimePoint FakeClock::ContinuousNow() const {
  MutexLock lock(mu_);
  return DeadlineAfter(now_, slept_);
}

Time FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

int FakeClock::WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) const {
  if (!deadline) return kestrilo::WaitFirst(events, std::nullopt);
  Due due(*this, *deadline);
  std::multimap<TimePoint, uint64_t>::iterator entry;
  {
    MutexLock lock(mu_);
    // The iterator is kept so that exactly this entry is erased later, even when other waits share
    // the deadline.
    entry = waiters_.emplace(*deadline, nextWaiter_++);
  }
  changed_.NotifyAll();
  std::vector<const Waitable*> all(events.begin(), events.end());
  all.push_back(&due);
  int ready = kestrilo::WaitFirst(std::span<const Waitable* const>(all), std::nullopt);
  {
    MutexLock lock(mu_);
    waiters_.erase(entry);
  }
  changed_.NotifyAll();
  // Due was appended last, so its index equals the number of events: with two events, result 2
  // means the deadline passed and becomes -1.
  return ready == static_cast<int>(events.size()) ? -1 : ready;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    MutexLock lock(mu_);
    target = DeadlineAfter(now_, d);
  }
  for (;;) {
    TimePoint step;
    {
      MutexLock lock(mu_);
      // Waits already due were woken before (or wake by themselves); the next
      // stop is the earliest deadline still ahead.
      auto next = waiters_.upper_bound(now_);
      // With waits 10 s and 30 s ahead, advancing 20 s stops at 10 s and then at 20 s, leaving the
      // second wait pending.
      step = next != waiters_.end() && next->first <= target ? next->first : target;
      // Must come before now_ changes, as the step is measured from the old value.
      wall_ = wall_ + (step - now_);
      now_ = step;
    }
    // Called with mu_ released, because Due::Ready locks it.
    ticked_.Notify();
    MutexLock lock(mu_);
    // The waits that are due now are woken; let them return before time moves
    // on, so that what they do next happens at this time and in this order.
    TimePoint limit = DeadlineFromNow(std::chrono::seconds(5));
    // WaitUntil gives up mu_ while blocked, which lets returning waits erase their entries.
    while (!waiters_.empty() && waiters_.begin()->first <= now_) {
      if (!changed_.WaitUntil(mu_, limit)) break;
    }
    if (now_ >= target) return;
  }
}

void FakeClock::Suspend(Duration d) {
  MutexLock lock(mu_);
  slept_ += d;
  wall_ = wall_ + d;
}

void FakeClock::SetWall(Time wall) {
  MutexLock lock(mu_);
  wall_ = wall;
}

bool FakeClock::WaitForWaiters(size_t n, Duration limit) const {
  TimePoint until = DeadlineFromNow(limit);
  MutexLock lock(mu_);
  while (waiters_.size() < n) {
    // The count is taken again on time-out, since a wait may have registered just as the limit
    // passed.
    if (!changed_.WaitUntil(mu_, until)) return waiters_.size() >= n;
  }
  return true;
}

bool FakeClock::WaitForWaitersAt(TimePoint deadline, size_t n, Duration limit) const {
  TimePoint until = DeadlineFromNow(limit);
  MutexLock lock(mu_);
  while (waiters_.count(deadline) < n) {
    if (!changed_.WaitUntil(mu_, until)) return waiters_.count(deadline) >= n;
  }
  return true;
}

size_t FakeClock::Waiters() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace kestrilo
