// The owner of an object's background work: tasks on their own threads and
// delayed tasks scheduled on a Clock. Destroying the group cancels their
// context and joins them, so an object that owns a group can be destroyed at
// any time without leaving work behind.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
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
  struct Entry {
    std::thread thread;
    bool finished = false;  // guarded by TaskGroup::mu_
  };
  void JoinFinishedLocked(std::list<std::thread>& out);

  const Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> tasks_;  // guarded by mu_
};

// Waits `d` on `clock`. True when the time passed, false when `ctx` ended first.
bool SleepFor(const Context& ctx, const Clock& clock, Duration d);

}  // namespace kestrilo
