// A Clock for tests: its time moves only when the test advances it, and
// Advance wakes the waits that fall due in deadline order, so timing rules are
// tested without sleeping. Suspend stands for the machine sleeping (the
// continuous and wall clocks move, the monotonic one and its waits do not) and
// SetWall for a person or time server setting the wall clock.
#pragma once

#include <map>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/time.h"

namespace kestrilo {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at `wall` on the wall clock.
  explicit FakeClock(Time wall = Time::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  // Now plus all the time Suspend has let pass.
  TimePoint ContinuousNow() const override;
  Time WallNow() const override;
  // Waits on the real events, and on this clock for the deadline: only Advance
  // can make the deadline pass.
  int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) const override;
  using Clock::WaitFirst;

  // Moves time forward by `d`, on all three clocks. It stops at each deadline
  // that a wait has registered within that span, earliest first, sets the time
  // to it, and waits (in real time, up to a few seconds) until those waits have
  // returned before going on; waits registered meanwhile take part if they
  // fall due within the span.
  void Advance(Duration d);
  // The machine sleeps for `d` (not negative): ContinuousNow and WallNow move
  // on by `d`, Now does not, so no wait falls due and none is woken: as on the
  // steady clock, a wait ends only once Advance brings Now to its deadline.
  void Suspend(Duration d);
  // Sets the wall clock to `wall`, as a person or a time server sets it back
  // or forward: Now, ContinuousNow and the waits stay as they are, and Advance
  // and Suspend move the wall clock on from there.
  void SetWall(Time wall);
  // Blocks (in real time, up to `limit`) until at least `n` waits with a
  // deadline are pending, so a test knows the code under test has armed its
  // timers. False when the limit passed first.
  bool WaitForWaiters(size_t n, Duration limit = std::chrono::seconds(10)) const;
  // Blocks (in real time, up to `limit`) until at least `n` pending waits have
  // exactly `deadline`: a test that knows when a timer was armed waits for that
  // very timer rather than any.
  bool WaitForWaitersAt(TimePoint deadline, size_t n = 1, Duration limit = std::chrono::seconds(10)) const;
  // Waits with a deadline now pending.
  size_t Waiters() const;

 private:
  class Due;

  mutable Mutex mu_;
  mutable CondVar changed_;  // a waiter came or went
  TimePoint now_ GUARDED_BY(mu_);
  Duration slept_ GUARDED_BY(mu_) = Duration::zero();  // ContinuousNow - now_
  Time wall_ GUARDED_BY(mu_);
  mutable std::multimap<TimePoint, uint64_t> waiters_ GUARDED_BY(mu_);
  mutable uint64_t nextWaiter_ GUARDED_BY(mu_) = 1;
  Notifier ticked_;                                     // told each time now_ moves
};

}  // namespace kestrilo
