// Time in one place: durations, monotonic instants for deadlines, wall-clock
// instants with their RFC 3339 text, and the Clock through which code that waits
// is driven (the real one, or a fake one in tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo {

// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;
// The monotonic clock behind every deadline. It stops while the machine
// sleeps.
using SteadyClock = std::chrono::steady_clock;
// A monotonic instant: of the steady clock (Clock::Now, every deadline), or of
// the continuous clock (Clock::ContinuousNow, intervals that count sleep). The
// two are never compared with each other.
using TimePoint = SteadyClock::time_point;

// `from + d`, saturating: a duration too large to represent gives the end of
// time ("never"), a hugely negative one the start of time, never a wrapped
// instant. Every deadline is made with it.
TimePoint DeadlineAfter(TimePoint from, Duration d);
// The deadline `d` from now on the monotonic clock.
inline TimePoint DeadlineFromNow(Duration d) { return DeadlineAfter(SteadyClock::now(), d); }

// The longest text Time::Parse reads as a time: room for a fraction well
// past the nanosecond and an offset (the longest time written is 35 bytes).
inline constexpr size_t kMaxTimeTextBytes = 64;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();
  // An instant from seconds and nanoseconds since the Unix epoch, in UTC.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  // RFC 3339 with an optional fraction of up to nine digits and "Z" or a
  // numeric offset; the offset is kept. A text longer than kMaxTimeTextBytes
  // is no time. Fails with "invalid time %q", the text cut short as
  // QuoteShort does.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  // Offset from UTC in seconds; 0 with IsUTC() for "Z".
  int32_t OffsetSeconds() const { return offset_; }
  bool IsUTC() const { return utc_; }
  Time UTC() const { return FromUnix(seconds_, nanos_); }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // UTC or the numeric offset it was made with.
  std::string Format() const;
  // RFC 3339 in UTC with whole seconds (fractions dropped): log lines use it.
  std::string FormatSeconds() const;

  // Same instant (offsets aside).
  bool Equal(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.seconds_ < b.seconds_ || (a.seconds_ == b.seconds_ && a.nanos_ < b.nanos_);
  }
  // The instant `d` later (earlier for a negative d), keeping the offset.
  // Saturates at the ends of the representable range: past the last instant
  // (INT64_MAX seconds and 999999999 nanoseconds) it gives that instant, past
  // the first (INT64_MIN seconds) that one, never a wrapped instant.
  friend Time operator+(const Time& t, Duration d);
  // The difference in nanoseconds, saturating.
  friend Duration operator-(const Time& a, const Time& b);

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroUnixSeconds;  // since the Unix epoch, UTC
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

class Waitable;

// The source of time for code whose timing is tested: deadlines are taken from
// Now and waited for with WaitFirst, so a fake clock can drive them.
class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic now, for deadlines and WaitFirst. It stops while the machine
  // sleeps: a delay measured on it is time awake.
  virtual TimePoint Now() const = 0;
  // The monotonic now that goes on while the machine sleeps and ignores
  // changes to the wall clock, for intervals that users count by the calendar
  // (the update checks' schedule). Its instants are comparable only with each
  // other: never mixed with Now's, never a deadline for WaitFirst.
  virtual TimePoint ContinuousNow() const = 0;
  // The wall-clock now, in UTC.
  virtual Time WallNow() const = 0;
  // Waits until one of `events` is ready or this clock reaches `deadline`.
  // Returns the index of the first ready event in list order, or -1 when the
  // deadline came first. Null entries are skipped.
  virtual int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) const = 0;

  int WaitFirst(std::initializer_list<const Waitable*> events, std::optional<TimePoint> deadline) const {
    return WaitFirst(std::span<const Waitable* const>(events.begin(), events.size()), deadline);
  }
  // The deadline `d` from this clock's now (saturating).
  TimePoint After(Duration d) const { return DeadlineAfter(Now(), d); }
};

// The system's clocks; one instance for the whole process. Its Now is the
// steady clock, its ContinuousNow the free function below.
const Clock& RealClock();

// The continuous clock of the system: on Linux the boot clock, on macOS the
// continuous clock (time_linux.cpp, time_darwin.cpp).
TimePoint ContinuousNow();

// Code that waits for an instant of ContinuousNow waits on the steady clock
// (WaitFirst) in slices of at most this long and reads ContinuousNow again
// after each, so an instant that passed while the machine slept is met within
// this time of waking.
inline constexpr Duration kWakeCheckInterval = std::chrono::seconds(60);

}  // namespace kestrilo
