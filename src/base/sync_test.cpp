// Signals, queues, contexts, timers and task groups.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/time.h"
#include "testing/fake_clock.h"

namespace kestrilo {
namespace {

using std::chrono::milliseconds;
constexpr auto kLong = std::chrono::seconds(10);

TEST(WaitFirst, ReturnsFirstReadyOrTimesOut) {
  Signal a, b;
  OneSlotQueue<int> q;
  EXPECT_EQ(WaitFirst({&a, &b, &q}, SteadyClock::now() + milliseconds(20)), -1);

  std::thread raiser([&] { b.Raise(); });
  EXPECT_EQ(WaitFirst({&a, &b, &q}, SteadyClock::now() + kLong), 1);
  raiser.join();

  EXPECT_TRUE(q.TryPut(7));
  EXPECT_FALSE(q.TryPut(8));  // full: dropped
  EXPECT_EQ(WaitFirst({&a, &q}), 1);
  EXPECT_EQ(q.TryTake(), 7);
  EXPECT_EQ(q.TryTake(), std::nullopt);

  a.Raise();
  EXPECT_EQ(WaitFirst({nullptr, &a, &b}), 1);  // list order decides among ready ones
}

TEST(Signal, RaisesOnce) {
  Signal s;
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.WaitFor(milliseconds(0)));
}

TEST(Context, CancelAndDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(ctx, kLong);
  EXPECT_TRUE(ctx.Err().ok());
  std::atomic<int> calls = 0;
  CancelRegistration reg = child.OnCancel([&] { ++calls; });
  cancel();
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  EXPECT_EQ(child.Err().text(), "context canceled");  // the parent's reason
  EXPECT_TRUE(child.Done().Raised());
  EXPECT_EQ(calls.load(), 1);
  cancel();
  EXPECT_EQ(calls.load(), 1);

  auto [timed, timed_cancel] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_EQ(WaitFirst({&timed.Done()}, SteadyClock::now() + kLong), 0);
  EXPECT_EQ(timed.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));

  // Registering on an ended context runs the callback at once.
  bool ran = false;
  CancelRegistration late = timed.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);

  // A child's deadline never outlives its parent's.
  auto [inner, inner_cancel] = WithTimeout(timed, kLong);
  EXPECT_EQ(inner.Deadline(), timed.Deadline());
  EXPECT_EQ(inner.Err().text(), "context deadline exceeded");
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    CancelRegistration reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, AnUnregisteredCallbackIsNotRunLaterByACancelUnderWay) {
  // The cancel is held after it has taken the callbacks from the context
  // (while it raises Done) until the registration's owner has dropped it, or
  // for a moment when the drop waits for the cancel; once the drop has
  // returned, the callback must neither run nor be running.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal dropped;
  std::atomic<bool> ran_after_drop = false;
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] { ran_after_drop = dropped.Raised(); }));
  uint64_t sub = ctx.Done().Subscribe([&] { (void)dropped.WaitFor(std::chrono::milliseconds(200)); });
  std::thread canceller([&] { cancel(); });
  const TimePoint until = DeadlineFromNow(kLong);
  while (!ctx.Err() && SteadyClock::now() < until) std::this_thread::yield();
  reg.reset();
  dropped.Raise();
  canceller.join();
  ctx.Done().Unsubscribe(sub);
  EXPECT_FALSE(ran_after_drop.load());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    child_cancel();
  }
  cancel();
  SUCCEED();
}

TEST(TaskGroup, DestructionCancelsAndJoins) {
  std::atomic<int> finished = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&](const Context& ctx) {
        WaitFirst({&ctx.Done()});
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreReapedAsNewOnesStart) {
  TaskGroup group;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 200; ++i) group.Go([&](const Context&) { ++runs; });
  group.Wait();
  EXPECT_EQ(runs.load(), 200);
}

TEST(Signal, WaiterMayDestroyItAsSoonAsItSeesIt) {
  // The everyday shape: a task raises, the owner waits and drops the signal
  // (and queue) at once. Under AddressSanitizer a raise that still touches the
  // object after waking the waiter shows up within a few rounds.
  TaskGroup group;
  for (int i = 0; i < 300; ++i) {
    auto done = std::make_unique<Signal>();
    auto queue = std::make_unique<OneSlotQueue<int>>();
    group.Go([&done, &queue](const Context&) {
      queue->TryPut(1);
      done->Raise();
    });
    EXPECT_EQ(WaitFirst({queue.get()}), 0);
    done->Wait();
    done.reset();
    queue.reset();
    group.Wait();
  }
}

TEST(Deadline, HugeDurationsSaturateInsteadOfWrapping) {
  const TimePoint now = SteadyClock::now();
  EXPECT_EQ(DeadlineAfter(now, Duration::max()), TimePoint::max());
  EXPECT_EQ(DeadlineAfter(now, Duration::max() - Duration(1)), TimePoint::max());
  EXPECT_EQ(DeadlineAfter(TimePoint::min() + Duration(5), Duration(-10)), TimePoint::min());
  EXPECT_EQ(DeadlineAfter(now, milliseconds(5)), now + milliseconds(5));

  // A huge timeout means "never", not "now".
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx.Done().WaitFor(milliseconds(20)));
  EXPECT_TRUE(ctx.Err().ok());
}

TEST(Deadline, WallTimePlusDuration) {
  Time t = Time::Parse("2026-05-17T08:30:00.5+02:00").value();
  EXPECT_EQ((t + std::chrono::milliseconds(600)).Format(), "2026-05-17T08:30:01.1+02:00");
  EXPECT_EQ((t + -std::chrono::seconds(1)).Format(), "2026-05-17T08:29:59.5+02:00");
  EXPECT_EQ((t + std::chrono::hours(4)) - t, std::chrono::hours(4));
  EXPECT_EQ(t - (t + Duration(1)), Duration(-1));
}

TEST(Context, LinkedEndsWithEitherParent) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    auto [a, cancel_a] = WithCancel(Context::Background());
    auto [b, cancel_b] = WithTimeout(Context::Background(), kLong);
    auto [linked, cancel] = WithLinked(a, b);
    EXPECT_EQ(linked.Deadline(), b.Deadline());
    EXPECT_TRUE(linked.Err().ok());
    (which == 0 ? cancel_a : cancel_b)();
    EXPECT_TRUE(linked.Done().Raised());
    EXPECT_EQ(linked.Err().text(), "context canceled");
    cancel();
  }
}

TEST(Context, LinkedContextsSurviveBothParentsEndingAtOnce) {
  // Each parent runs its callbacks while the other does the same: neither may
  // wait for the other to unregister.
  for (int round = 0; round < 200; ++round) {
    auto [a, cancel_a] = WithCancel(Context::Background());
    auto [b, cancel_b] = WithCancel(Context::Background());
    std::vector<std::pair<Context, CancelFunc>> linked;
    for (int i = 0; i < 8; ++i) linked.push_back(WithLinked(a, b));
    std::thread other([&, cancel = cancel_b] { cancel(); });
    cancel_a();
    other.join();
    for (auto& [ctx, cancel] : linked) EXPECT_TRUE(ctx.Done().Raised());
  }
}

TEST(TaskGroup, TaskContextEndsWithTheGroupOrItsOwnContext) {
  auto [run, cancel_run] = WithCancel(Context::Background());
  Signal saw_group_end, saw_own_end;
  {
    TaskGroup group;
    group.Go(run, [&](const Context& ctx) {
      WaitFirst({&ctx.Done()});
      saw_group_end.Raise();
    });
  }
  EXPECT_TRUE(saw_group_end.Raised());
  EXPECT_TRUE(run.Err().ok());  // the caller's context is left alone

  TaskGroup group;
  group.Go(run, [&](const Context& ctx) {
    WaitFirst({&ctx.Done()});
    saw_own_end.Raise();
  });
  cancel_run();
  EXPECT_TRUE(saw_own_end.WaitFor(kLong));
}

TEST(TaskGroup, DelayedTasksRunOnTheClockInOrderAndDropWithTheGroup) {
  FakeClock clock;
  struct Ran {
    void Add(int i) {
      MutexLock lock(mu);
      order.push_back(i);
      cv.NotifyAll();
    }
    bool WaitFor(size_t n) {
      TimePoint until = DeadlineFromNow(kLong);
      MutexLock lock(mu);
      while (order.size() < n) {
        if (!cv.WaitUntil(mu, until)) return false;
      }
      return true;
    }
    std::vector<int> Order() {
      MutexLock lock(mu);
      return order;
    }
    Mutex mu;
    CondVar cv;
    std::vector<int> order GUARDED_BY(mu);
  } ran;
  std::atomic<bool> dropped_ran = false;
  {
    TaskGroup group(Context::Background(), clock);
    for (int i : {3, 1, 2}) {
      group.GoAfter(std::chrono::seconds(i), [&, i](const Context&) { ran.Add(i); });
    }
    group.GoAfter(std::chrono::hours(4), [&](const Context&) { dropped_ran = true; });
    // A delay too large to represent waits forever instead of firing at once.
    group.GoAfter(Duration::max() - Duration(1), [&](const Context&) { dropped_ran = true; });
    ASSERT_TRUE(clock.WaitForWaiters(5));
    clock.Advance(std::chrono::milliseconds(1999));
    ASSERT_TRUE(ran.WaitFor(1));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ran.WaitFor(2));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ran.WaitFor(3));
    EXPECT_EQ(clock.Waiters(), 2u);
  }  // the group ends with two delayed tasks pending: they are dropped, not run
  EXPECT_EQ(ran.Order(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(dropped_ran.load());
}

TEST(FakeClock, WaitFirstSeesEventsAndItsOwnDeadline) {
  FakeClock clock;
  Signal s;
  TimePoint start = clock.Now();
  std::atomic<int> got = -2;
  std::thread waiter([&] { got = clock.WaitFirst({&s}, clock.After(std::chrono::seconds(20))); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(got.load(), -2);
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(got.load(), -1);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(20));
  EXPECT_EQ(clock.WallNow().Format(), "2026-01-01T00:00:20Z");

  std::thread raised([&] { got = clock.WaitFirst({&s}, clock.After(std::chrono::seconds(20))); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  s.Raise();
  raised.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, SuspendMovesTheContinuousAndWallClocksAndWakesNoWait) {
  FakeClock clock;
  Signal never;
  const TimePoint start = clock.Now();
  const TimePoint continuous = clock.ContinuousNow();
  std::atomic<int> got = -2;
  std::thread waiter([&] { got = clock.WaitFirst({&never}, clock.After(std::chrono::seconds(20))); });
  ASSERT_TRUE(clock.WaitForWaiters(1));

  // A night asleep: the wait, 20 s of the monotonic clock, is still pending.
  clock.Suspend(std::chrono::hours(8));
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.ContinuousNow() - continuous, std::chrono::hours(8));
  EXPECT_EQ(clock.WallNow().Format(), "2026-01-01T08:00:00Z");
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(got.load(), -2);

  // The wall clock set back moves nothing else.
  clock.SetWall(Time::FromUnix(1767225600 - 3600));
  EXPECT_EQ(clock.WallNow().Format(), "2025-12-31T23:00:00Z");
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.ContinuousNow() - continuous, std::chrono::hours(8));
  EXPECT_EQ(clock.Waiters(), 1u);

  // Awake again, Advance moves all three and ends the wait at its deadline.
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(got.load(), -2);
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(got.load(), -1);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(20));
  EXPECT_EQ(clock.ContinuousNow() - continuous, std::chrono::hours(8) + std::chrono::seconds(20));
  EXPECT_EQ(clock.WallNow().Format(), "2025-12-31T23:00:20Z");
}

TEST(RealClock, ContinuousNowNeverGoesBackAndKeepsPaceAwake) {
  const Clock& clock = RealClock();
  TimePoint last = clock.ContinuousNow();
  for (int i = 0; i < 10000; ++i) {
    const TimePoint now = i % 2 == 0 ? clock.ContinuousNow() : ContinuousNow();
    ASSERT_LE(last, now);
    last = now;
  }

  // Awake, it runs at the steady clock's rate: the bounds are loose, only a
  // clock of another unit or one that stood still would leave them.
  const TimePoint continuous = clock.ContinuousNow();
  const TimePoint steady = clock.Now();
  Signal never;
  EXPECT_EQ(clock.WaitFirst({&never}, clock.After(milliseconds(50))), -1);
  const Duration steady_passed = clock.Now() - steady;
  const Duration continuous_passed = clock.ContinuousNow() - continuous;
  EXPECT_GE(steady_passed, milliseconds(50));
  EXPECT_GE(continuous_passed, steady_passed / 2);
  EXPECT_LE(continuous_passed, steady_passed * 2 + std::chrono::seconds(1));
}

}  // namespace
}  // namespace kestrilo
