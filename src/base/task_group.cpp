#include "base/task_group.h"

namespace kestrilo {

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::JoinFinishedLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::function<void(const Context&)> task) {
  auto entry = std::make_shared<Task>();
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    // Threads that have finished are joined here, so a long-lived group that
    // starts a task per request does not pile them up.
    JoinFinishedLocked(done);
    tasks_.push_back(entry);
    entry->thread = std::thread([this, entry, task = std::move(task)] {
      task(ctx_);
      std::lock_guard done_lock(mu_);
      entry->finished = true;
    });
  }
  for (auto& t : done) t.join();
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  for (;;) {
    std::list<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t->thread.joinable()) t->thread.join();
    }
  }
}

}  // namespace kestrilo
