// The one mutex of this code base, annotated so that clang's -Wthread-safety
// checks what each lock guards: a field declared `GUARDED_BY(mu_)` cannot be
// read or written without mu_ held, a function marked
// `EXCLUSIVE_LOCKS_REQUIRED(mu_)` cannot be called without it, and
// `ACQUIRED_BEFORE` writes a lock order that the analysis enforces. Other
// compilers see plain std::mutex code.
//
// Waiting is written as a loop over CondVar::Wait, not with a predicate
// lambda: the analysis sees the lock held across the loop, while a lambda's
// body would be checked as a function that holds nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/time.h"

#if defined(__clang__)
#define KESTRILO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRILO_THREAD_ANNOTATION(x)
#endif

#define LOCKABLE KESTRILO_THREAD_ANNOTATION(capability("mutex"))
#define SCOPED_LOCKABLE KESTRILO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRILO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRILO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRILO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRILO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KESTRILO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KESTRILO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) KESTRILO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) KESTRILO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) KESTRILO_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRILO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrilo {

class CondVar;

class LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() UNLOCK_FUNCTION() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // it (a callback that runs under the lock); checks nothing at run time.
  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a scope give the lock up
// for a while (to call out, or to join a thread) and take it back; the
// analysis follows both.
class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() UNLOCK_FUNCTION() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() UNLOCK_FUNCTION() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Each wait is entered and left with the
// mutex held; it may wake spuriously, so callers wait in a loop on their
// condition.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline (on the monotonic clock) has passed.
  bool WaitUntil(Mutex& mu, TimePoint deadline) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (deadline == TimePoint::max()) {
      Wait(mu);
      return true;
    }
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kestrilo
