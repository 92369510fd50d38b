#include "base/task_group.h"

#include <system_error>

#include "base/sync.h"

namespace kestrilo {

TaskGroup::TaskGroup(const Context& parent, const Clock& clock) : clock_(clock) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::TakeFinishedLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  finished_.clear();
}

bool TaskGroup::Go(Task task) {
  std::vector<std::thread> done;
  bool started = true;
  {
    MutexLock lock(mu_);
    // Threads that have finished are joined here, so a long-lived group that
    // starts a task per request does not pile them up.
    TakeFinishedLocked(done);
    // Starting a thread is the one place where the standard library reports
    // a failure (out of threads or memory) by throwing; it becomes a value.
    // The thread records its end under mu_, which this hold keeps until its
    // entry is in tasks_.
    uint64_t id = nextTask_++;
    try {
      tasks_.emplace(id, std::thread([this, id, task = std::move(task)] {
        task(ctx_);
        MutexLock done_lock(mu_);
        finished_.push_back(id);
      }));
    } catch (const std::system_error&) {
      started = false;
    }
  }
  for (auto& t : done) t.join();
  return started;
}

bool TaskGroup::Go(const Context& ctx, Task task) {
  // The linked context is made here, not on the new thread, so that a cancel
  // of either parent right after Go returns is seen by the task.
  // It is not cancelled when the task returns: work the task handed on (a
  // process, a delayed task) keeps a context derived from it. Its
  // registrations with both parents go when the last of those is gone.
  auto linked = WithLinked(ctx_, ctx).first;
  return Go([linked, task = std::move(task)](const Context&) { task(linked); });
}

bool TaskGroup::GoAfter(Duration delay, Task task) {
  return Go([this, delay, task = std::move(task)](const Context& ctx) {
    if (SleepFor(ctx, clock_, delay)) task(ctx);
  });
}

bool TaskGroup::GoAfter(const Context& ctx, Duration delay, Task task) {
  return Go(ctx, [this, delay, task = std::move(task)](const Context& linked) {
    if (SleepFor(linked, clock_, delay)) task(linked);
  });
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  for (;;) {
    std::map<uint64_t, std::thread> tasks;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& [id, t] : tasks) {
      if (t.joinable()) t.join();
    }
  }
}

bool SleepFor(const Context& ctx, const Clock& clock, Duration d) {
  if (ctx.Err()) return false;
  return clock.WaitFirst({&ctx.Done()}, clock.After(d)) == -1 && !ctx.Err();
}

}  // namespace kestrilo
