#include "base/sync.h"

#include <vector>

namespace kestrilo {

uint64_t Notifier::Subscribe(std::function<void()> fn) const {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void Notifier::Unsubscribe(uint64_t id) const {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

void Notifier::Notify() const {
  // Callbacks run under mu_ so that Unsubscribe doubles as a barrier.
  std::lock_guard lock(mu_);
  for (auto& [id, fn] : subs_) fn();
}

bool Signal::Raise() {
  // Waiters are woken under mu_: one that returns and destroys the signal
  // must not race with this call still using it.
  std::lock_guard lock(mu_);
  if (raised_) return false;
  raised_ = true;
  cv_.notify_all();
  notifier_.Notify();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Signal::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return raised_; });
}

int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakeups = 0;  // guarded by mu

  auto first_ready = [&]() -> int {
    int i = 0;
    for (const Waitable* w : events) {
      if (w != nullptr && w->Ready()) return i;
      ++i;
    }
    return -1;
  };

  int ready = first_ready();
  if (ready >= 0) return ready;

  std::vector<std::pair<const Waitable*, uint64_t>> subs;
  subs.reserve(events.size());
  for (const Waitable* w : events) {
    if (w == nullptr) continue;
    subs.emplace_back(w, w->Subscribe([&] {
      {
        std::lock_guard lock(mu);
        ++wakeups;
      }
      cv.notify_all();
    }));
  }

  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = wakeups;
    }
    ready = first_ready();
    if (ready >= 0) break;
    std::unique_lock lock(mu);
    auto woken = [&] { return wakeups != seen; };
    if (deadline) {
      if (!cv.wait_until(lock, *deadline, woken)) {
        lock.unlock();
        ready = first_ready();
        break;
      }
    } else {
      cv.wait(lock, woken);
    }
  }

  for (auto& [w, id] : subs) w->Unsubscribe(id);
  return ready;
}

}  // namespace kestrilo
