// Waiting primitives shared by every background task: a one-shot Signal, a
// one-slot queue, and WaitFirst, which waits for the first of several events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>

#include "base/mutex.h"
#include "base/time.h"

namespace kestrilo {

// Something WaitFirst can wait for. Subscribed callbacks run, on the thread
// that changes the object, each time it may have become ready; they must be
// quick and must not subscribe or unsubscribe. After Unsubscribe returns the
// callback is not running and will not run again.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual uint64_t Subscribe(std::function<void()> fn) const = 0;
  virtual void Unsubscribe(uint64_t id) const = 0;
};

// The subscriber list behind each Waitable.
class Notifier {
 public:
  uint64_t Subscribe(std::function<void()> fn) const;
  void Unsubscribe(uint64_t id) const;
  void Notify() const;

 private:
  mutable Mutex mu_;
  mutable uint64_t next_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> subs_ GUARDED_BY(mu_);
};

// Raised at most once; any number of threads may wait for it. Raising again
// does nothing. A waiter may destroy the signal as soon as its wait returns:
// Raise touches nothing of it after the waiter can have seen it raised.
class Signal : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that actually raised it.
  bool Raise();
  bool Raised() const;
  void Wait() const;
  // False when the deadline passed first.
  bool WaitUntil(TimePoint deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(DeadlineFromNow(d)); }

  bool Ready() const override { return Raised(); }
  uint64_t Subscribe(std::function<void()> fn) const override { return notifier_.Subscribe(std::move(fn)); }
  void Unsubscribe(uint64_t id) const override { notifier_.Unsubscribe(id); }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  Notifier notifier_;
};

// Waits until one of `events` is ready or the deadline (on the monotonic clock)
// has passed. Returns the index of the first ready event in list order, or -1
// when the deadline came first. Null entries are skipped. Code whose timing is
// tested waits through a Clock instead.
int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline = std::nullopt);
inline int WaitFirst(std::initializer_list<const Waitable*> events,
                     std::optional<TimePoint> deadline = std::nullopt) {
  return WaitFirst(std::span<const Waitable* const>(events.begin(), events.size()), deadline);
}

// A queue with room for one value: Put never waits and drops the value when the
// slot is taken. As with Signal, a waiter may destroy the queue once it has seen
// the value.
template <typename T>
class OneSlotQueue : public Waitable {
 public:
  // False when the slot was full and the value was dropped.
  bool TryPut(T value) {
    // Subscribers are told under mu_: a waiter cannot see the value, return
    // and destroy the queue while this call still uses it.
    MutexLock lock(mu_);
    if (slot_) return false;
    slot_.emplace(std::move(value));
    notifier_.Notify();
    return true;
  }
  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  bool Ready() const override {
    MutexLock lock(mu_);
    return slot_.has_value();
  }
  uint64_t Subscribe(std::function<void()> fn) const override { return notifier_.Subscribe(std::move(fn)); }
  void Unsubscribe(uint64_t id) const override { notifier_.Unsubscribe(id); }

 private:
  mutable Mutex mu_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  Notifier notifier_;
};

}  // namespace kestrilo
