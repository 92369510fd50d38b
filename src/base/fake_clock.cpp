#include "base/fake_clock.h"

#include <algorithm>
#include <vector>

namespace kestrilo {

// Ready once the fake time has reached its deadline.
class FakeClock::Due final : public Waitable {
 public:
  Due(const FakeClock& clock, TimePoint deadline) : clock_(clock), deadline_(deadline) {}
  bool Ready() const override {
    std::lock_guard lock(clock_.mu_);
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
  std::lock_guard lock(mu_);
  return now_;
}

Time FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

int FakeClock::WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) const {
  if (!deadline) return kestrilo::WaitFirst(events, std::nullopt);
  Due due(*this, *deadline);
  std::multimap<TimePoint, uint64_t>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = waiters_.emplace(*deadline, nextWaiter_++);
  }
  changed_.notify_all();
  std::vector<const Waitable*> all(events.begin(), events.end());
  all.push_back(&due);
  int ready = kestrilo::WaitFirst(std::span<const Waitable* const>(all), std::nullopt);
  {
    std::lock_guard lock(mu_);
    waiters_.erase(entry);
  }
  changed_.notify_all();
  return ready == static_cast<int>(events.size()) ? -1 : ready;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = DeadlineAfter(now_, d);
  }
  for (;;) {
    TimePoint step;
    {
      std::lock_guard lock(mu_);
      // Waits already due were woken before (or wake by themselves); the next
      // stop is the earliest deadline still ahead.
      auto next = waiters_.upper_bound(now_);
      step = next != waiters_.end() && next->first <= target ? next->first : target;
      wall_ = wall_ + (step - now_);
      now_ = step;
    }
    ticked_.Notify();
    std::unique_lock lock(mu_);
    // The waits that are due now are woken; let them return before time moves
    // on, so that what they do next happens at this time and in this order.
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return waiters_.empty() || waiters_.begin()->first > now_; });
    if (now_ >= target) return;
  }
}

bool FakeClock::WaitForWaiters(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

bool FakeClock::WaitForWaitersAt(TimePoint deadline, size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return waiters_.count(deadline) >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace kestrilo
