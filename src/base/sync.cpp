#include "base/sync.h"

#include <vector>

namespace kestrilo {

uint64_t Notifier::Subscribe(std::function<void()> fn) const {
  MutexLock lock(mu_);
  uint64_t id = next_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void Notifier::Unsubscribe(uint64_t id) const {
  MutexLock lock(mu_);
  subs_.erase(id);
}

void Notifier::Notify() const {
  // Callbacks run under mu_ so that Unsubscribe doubles as a barrier.
  MutexLock lock(mu_);
  for (auto& [id, fn] : subs_) fn();
}

bool Signal::Raise() {
  // Waiters are woken under mu_: one that returns and destroys the signal
  // must not race with this call still using it.
  MutexLock lock(mu_);
  if (raised_) return false;
  raised_ = true;
  cv_.NotifyAll();
  notifier_.Notify();
  return true;
}

bool Signal::Raised() const {
  MutexLock lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  while (!raised_) cv_.Wait(mu_);
}

bool Signal::WaitUntil(TimePoint deadline) const {
  MutexLock lock(mu_);
  while (!raised_) {
    if (!cv_.WaitUntil(mu_, deadline)) return raised_;
  }
  return true;
}

namespace {

// What WaitFirst's subscriptions share: a count of the times an event may
// have become ready.
struct Wakeups {
  void Bump() {
    MutexLock lock(mu);
    ++count;
    cv.NotifyAll();
  }
  uint64_t Count() {
    MutexLock lock(mu);
    return count;
  }
  // False when the deadline passed before the count moved on from `seen`.
  bool WaitPast(uint64_t seen, const std::optional<TimePoint>& deadline) {
    MutexLock lock(mu);
    while (count == seen) {
      if (!deadline) {
        cv.Wait(mu);
      } else if (!cv.WaitUntil(mu, *deadline)) {
        return count != seen;
      }
    }
    return true;
  }

  Mutex mu;
  CondVar cv;
  uint64_t count GUARDED_BY(mu) = 0;
};

}  // namespace

int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) {
  Wakeups wakeups;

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
    subs.emplace_back(w, w->Subscribe([&] { wakeups.Bump(); }));
  }

  for (;;) {
    uint64_t seen = wakeups.Count();
    ready = first_ready();
    if (ready >= 0) break;
    if (!wakeups.WaitPast(seen, deadline)) {
      ready = first_ready();
      break;
    }
  }

  for (auto& [w, id] : subs) w->Unsubscribe(id);
  return ready;
}

}  // namespace kestrilo
