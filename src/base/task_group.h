// The owner of an object's background work: tasks on their own threads and
// delayed tasks scheduled on a Clock. Destroying the group cancels their
// context and joins them, so an object that owns a group can be destroyed at
// any time without leaving work behind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace kestrilo {

using Task = std::function<void(const Context&)>;

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background(), const Clock& clock = RealClock());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new thread with the group's context. After Cancel the
  // task still starts, with a context that has already ended. False when no
  // thread could be started (out of threads or memory): the task never runs.
  bool Go(Task task);
  // The same with a context that ends when either the group's or `ctx` ends:
  // work started with it (a process, a transfer) is stopped by either.
  bool Go(const Context& ctx, Task task);
  // Runs `task` once `delay` has passed on the group's clock, unless the group
  // (or `ctx`) ends first; then it does not run at all. A huge delay means
  // never, not at once.
  bool GoAfter(Duration delay, Task task);
  bool GoAfter(const Context& ctx, Duration delay, Task task);

  // Ends the group's context; running tasks see it and return, pending delayed
  // tasks are dropped.
  void Cancel();
  // Joins every task started so far. Not to be called from one of them.
  void Wait();
  const Context& context() const { return ctx_; }
  const Clock& clock() const { return clock_; }

 private:
  // Moves the threads of finished tasks to `out`, for joining once mu_ is
  // released.
  void TakeFinishedLocked(std::vector<std::thread>& out) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  uint64_t nextTask_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> tasks_ GUARDED_BY(mu_);
  // Tasks that have returned; ids no longer in tasks_ (Wait took them) are
  // dropped when next seen.
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
};

// Waits `d` on `clock`. True when the time passed, false when `ctx` ended first.
bool SleepFor(const Context& ctx, const Clock& clock, Duration d);

}  // namespace kestrilo
