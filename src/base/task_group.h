// The owner of an object's background threads: destroying the group cancels
// their context and joins them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace kestrilo {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new thread with the group's context. After Cancel the
  // task still starts, with a context that has already ended.
  void Go(std::function<void(const Context&)> task);
  // Ends the group's context; running tasks see it and return.
  void Cancel();
  // Joins every task started so far. Not to be called from one of them.
  void Wait();
  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by TaskGroup::mu_
  };
  void JoinFinishedLocked(std::list<std::thread>& out);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace kestrilo
