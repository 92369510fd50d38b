/*
 * Converts instants between Unix seconds with nanoseconds and RFC 3339 text, and adds and
 * subtracts times without wrapping. Parse checks the fields, counts days with DaysFromCivil and
 * subtracts the offset; FormatWith adds the offset back and goes through CivilFromDays. The stored
 * seconds are therefore in UTC, and the offset matters only to the text. The real clock at the end
 * hands its calls on to the system clocks and the free WaitFirst.
 */
#include "base/time.h"

#include "base/quote.h"
#include "base/sync.h"

#include <chrono>
#include <cstdio>

namespace kestrilo {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the very end of one and shifts no month.
  // January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Taking off 399 first
  // makes the division round down for negative years: -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month term gives the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For that date itself era is 4 and
  // doe is 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, so the last day of a leap year stays in its
  // year: day 1460 gives (1460 - 1) / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year that follows the March-based one.
  y += m <= 2;
}

// Division in C++ rounds toward zero, but times before 1970 need rounding down: second -1 must be
// day -1 with 86399 seconds left, not day 0 with -1. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; Parse checks the month before it calls this.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string FormatWith(int64_t seconds, int32_t nanos, int32_t offset, bool utc, bool with_fraction) {
  int64_t local = seconds + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction && nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
    // becomes "005000000" and, once trimmed, ".005".
    std::snprintf(frac, sizeof frac, "%09d", nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (utc) {
    out += 'Z';
  } else {
    int32_t off = offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is written apart, so hours and minutes are both taken from a positive number:
    // -19800 gives "-05:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// Reads exactly `n` ASCII digits, with no sign or blank allowed. The length is checked before any
// character is read, and `out` means something only when this returns true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Rounding down keeps the nanoseconds between 0 and 999999999 even before 1970: -1 ns is second
  // -1 with 999999999.
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

// Stores `nanos` as given, without carrying into the seconds, so callers pass 0 to 999999999;
// comparison and formatting rely on that range.
Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Result<Time> Time::Parse(std::string_view s) {
  // The text may come from anywhere and be of any length.
  auto bad = [&] { return Fail(Error::New("invalid time " + QuoteShort(s))); };
  if (s.size() > kMaxTimeTextBytes) return bad();
  int y, mo, d, h, mi, se;
  // The length test must come before s[4]: past it, every fixed position up to 18 exists.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // The month is tested before DaysIn uses it. The day limit follows the year, so 29 February
  // passes in 2024 and fails in 2023; a leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(DaysIn(y, static_cast<unsigned>(mo))) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    // The first digit is worth 100000000 ns and each next one a tenth of that: ".25" adds
    // 200000000 and 50000000.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Writers may send more than nine digits; those below the nanosecond
      // are dropped, never rounded.
      if (digits < 9) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
  }
  // A time without "Z" or an offset is refused, which also keeps s[pos] below within the text.
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  bool utc = false;
  if (s[pos] == 'Z' && pos + 1 == s.size()) {
    utc = true;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t local = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                  mi * 60 + se;
  // Local time is ahead of UTC by the offset, so 12:00 at +02:00 is stored as 10:00.
  Time t = FromUnix(local - offset, nanos);
  // A zero offset is written as "Z", whichever way it was given.
  t.offset_ = offset;
  t.utc_ = utc || offset == 0;
  return t;
}

std::string Time::Format() const { return FormatWith(seconds_, nanos_, offset_, utc_, true); }

std::string Time::FormatSeconds() const { return FormatWith(seconds_, nanos_, 0, true, false); }

TimePoint DeadlineAfter(TimePoint from, Duration d) {
  using Rep = Duration::rep;
  Rep base = from.time_since_epoch().count();
  Rep out;
  // A sum overflows only when both parts have the same sign, so the sign of `d` tells which end
  // was passed.
  if (__builtin_add_overflow(base, d.count(), &out)) return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  return TimePoint(Duration(out));
}

Time operator+(const Time& t, Duration d) {
  constexpr int64_t kBillion = 1000000000;
  const int64_t ns = d.count();
  // Seconds and nanoseconds apart, so that no instant far from 1970 (the
  // zero time is in year 1) has to fit a nanosecond count. The carried
  // seconds (about 9.2e9 at most) cannot overflow; their sum with the
  // instant's is the one addition that can, and it is checked.
  int64_t carry = ns / kBillion;
  // The remainder has the sign of `ns`, so the sum can fall on either side of the range and one
  // carry restores it: 10 s minus 1 ns gives -1, which becomes 999999999 in second 9.
  int64_t nanos = t.nanos_ + ns % kBillion;
  if (nanos < 0) {
    nanos += kBillion;
    --carry;
  } else if (nanos >= kBillion) {
    nanos -= kBillion;
    ++carry;
  }
  int64_t seconds;
  if (__builtin_add_overflow(t.seconds_, carry, &seconds)) {
    seconds = carry > 0 ? INT64_MAX : INT64_MIN;
    nanos = carry > 0 ? kBillion - 1 : 0;
  }
  Time out = Time::FromUnix(seconds, static_cast<int32_t>(nanos));
  out.offset_ = t.offset_;
  out.utc_ = t.utc_;
  return out;
}

Duration operator-(const Time& a, const Time& b) {
  constexpr int64_t kBillion = 1000000000;
  int64_t seconds, ns;
  if (__builtin_sub_overflow(a.seconds_, b.seconds_, &seconds) ||
      __builtin_mul_overflow(seconds, kBillion, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(a.nanos_ - b.nanos_), &ns)) {
    // When the difference does not fit, the order of the two instants gives the direction, since
    // the overflowed values can no longer tell it.
    return a < b ? Duration::min() : Duration::max();
  }
  return Duration(ns);
}

namespace {

// The kestrilo:: prefix on the calls below is needed: without it the names would find these
// members, and each would call itself.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return SteadyClock::now(); }
  TimePoint ContinuousNow() const override { return kestrilo::ContinuousNow(); }
  Time WallNow() const override { return Time::Now(); }
  int WaitFirst(std::span<const Waitable* const> events, std::optional<TimePoint> deadline) const override {
    return kestrilo::WaitFirst(events, deadline);
  }
};

}  // namespace

// The clock is made on the first call, which the language guards against concurrent callers, so it
// can be used during static initialization too.
const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kestrilo
