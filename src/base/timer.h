// One-shot timers and periodic tickers. Each owns its thread: destroying the
// object stops it and waits for a running action to finish.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace kestrilo {

// Runs `action` once on its own thread after `delay` (at once when the delay is
// zero or negative), unless stopped first.
class Timer {
 public:
  Timer(Duration delay, std::function<void()> action);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents the action from running. Returns true when the action had not
  // started. Safe from any thread, the action's own included.
  bool Stop();
  // True once the action has started.
  bool Fired() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool fired_ = false;    // guarded by mu_
  TimePoint when_;
  std::function<void()> action_;
  std::thread thread_;
};

// Calls `tick` on its own thread every `period` (at least a millisecond) until
// stopped or destroyed. Stop and the destructor belong to the owner alone.
class Ticker {
 public:
  Ticker(Duration period, std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Stops ticking and waits for a running tick to end (unless called from it).
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  Duration period_;
  std::function<void()> tick_;
  std::thread thread_;
};

}  // namespace kestrilo
