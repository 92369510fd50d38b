#include "base/timer.h"

#include <algorithm>

namespace kestrilo {

namespace {
// A thread cannot join itself; when its owner is destroyed from inside the
// action, the thread is already on its way out and is let go.
void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}
}  // namespace

Timer::Timer(Duration delay, std::function<void()> action)
    : when_(Clock::now() + delay), action_(std::move(action)) {
  thread_ = std::thread([this] { Loop(); });
}

Timer::~Timer() {
  Stop();
  JoinUnlessSelf(thread_);
}

void Timer::Loop() {
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, when_, [&] { return stopped_; });
    if (stopped_) return;
    fired_ = true;
  }
  // The owner may be destroyed from inside the action; the closure must
  // outlive that, so it lives on this thread's stack.
  std::function<void()> action = std::move(action_);
  action();
}

bool Timer::Stop() {
  bool was_pending;
  {
    std::lock_guard lock(mu_);
    was_pending = !fired_ && !stopped_;
    stopped_ = true;
  }
  cv_.notify_all();
  return was_pending;
}

bool Timer::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

Ticker::Ticker(Duration period, std::function<void()> tick)
    : period_(std::max(period, Duration(std::chrono::milliseconds(1)))), tick_(std::move(tick)) {
  thread_ = std::thread([this] { Loop(); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Loop() {
  TimePoint next = Clock::now() + period_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [&] { return stopped_; })) return;
    }
    tick_();
    next += period_;
    TimePoint now = Clock::now();
    // A tick that ran long drops the ticks it missed instead of bunching them.
    if (next < now) next = now + period_;
  }
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  JoinUnlessSelf(thread_);
}

}  // namespace kestrilo
