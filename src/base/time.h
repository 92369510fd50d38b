// Wall-clock instants with an optional UTC offset, and their RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();
  // An instant from seconds and nanoseconds since the Unix epoch, in UTC.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  // RFC 3339 with an optional fraction of up to nine digits and "Z" or a
  // numeric offset; the offset is kept.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  // Offset from UTC in seconds; 0 with is_utc() for "Z".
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

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroUnixSeconds;  // since the Unix epoch, UTC
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

}  // namespace kestrilo
