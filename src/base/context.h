// Cancellation and deadlines for work that may wait: a Context is cheap to copy
// and shares its state; children end with their parent.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/sync.h"

namespace kestrilo {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using CancelFunc = std::function<void()>;

// Unregisters a cancellation callback when destroyed; after that the callback
// is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();
  void Reset();
  // Unregisters without waiting for a callback that is running right now.
  void Release();

 private:
  friend class Context;
  struct State;
  CancelRegistration(std::shared_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The context that never ends.
  static Context Background();
  // Same as Background().
  Context() : Context(Background()) {}

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // Raised when the context ends; usable with WaitFirst.
  const Signal& Done() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (or at
  // once on this thread if it has already ended). Use it to wake a blocked
  // read or abort a transfer.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend std::pair<Context, CancelFunc> WithLinked(const Context& a, const Context& b);
  static std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<TimePoint> deadline,
                                                 const Context* link);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
// A timeout too large to represent means no deadline of its own.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that ends when either `a` or `b` ends (with that one's error), or
// when `cancel` is called; its deadline is the earlier of theirs.
std::pair<Context, CancelFunc> WithLinked(const Context& a, const Context& b);

}  // namespace kestrilo
