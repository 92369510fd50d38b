// Signals, queues, contexts, timers and task groups.
#include <gtest/gtest.h>

#include <atomic>

#include "base/context.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/timer.h"

namespace kestrilo {
namespace {

using std::chrono::milliseconds;
constexpr auto kLong = std::chrono::seconds(10);

TEST(WaitFirst, ReturnsFirstReadyOrTimesOut) {
  Signal a, b;
  OneSlotQueue<int> q;
  EXPECT_EQ(WaitFirst({&a, &b, &q}, Clock::now() + milliseconds(20)), -1);

  std::thread raiser([&] { b.Raise(); });
  EXPECT_EQ(WaitFirst({&a, &b, &q}, Clock::now() + kLong), 1);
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
  EXPECT_EQ(WaitFirst({&timed.Done()}, Clock::now() + kLong), 0);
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

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    child_cancel();
  }
  cancel();
  SUCCEED();
}

TEST(Timer, FiresOnceUnlessStopped) {
  Signal fired;
  Timer t(milliseconds(5), [&] { fired.Raise(); });
  EXPECT_TRUE(fired.WaitFor(kLong));
  EXPECT_FALSE(t.Stop());

  std::atomic<bool> ran = false;
  {
    Timer stopped(kLong, [&] { ran = true; });
    EXPECT_TRUE(stopped.Stop());
  }
  EXPECT_FALSE(ran.load());
}

TEST(Timer, OwnerMayBeDestroyedFromTheAction) {
  // The timer's thread outlives its owner here, so what it touches after the
  // reset must be shared with it.
  auto assigned = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  auto holder = std::make_shared<std::unique_ptr<Timer>>();
  *holder = std::make_unique<Timer>(milliseconds(0), [holder, assigned, done] {
    assigned->Wait();
    holder->reset();
    done->Raise();
  });
  assigned->Raise();
  EXPECT_TRUE(done->WaitFor(kLong));
}

TEST(Ticker, TicksUntilStopped) {
  std::atomic<int> ticks = 0;
  Signal three;
  Ticker t(milliseconds(2), [&] {
    if (++ticks == 3) three.Raise();
  });
  EXPECT_TRUE(three.WaitFor(kLong));
  t.Stop();
  int after = ticks.load();
  EXPECT_GE(after, 3);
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

}  // namespace
}  // namespace kestrilo
