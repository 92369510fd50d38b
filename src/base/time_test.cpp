/*
 * Checks Time through tables of inputs and exact results: writing RFC 3339 text, reading it back
 * with its offset, refusing malformed or oversized text, and adding a Duration near the ends of
 * the int64_t range. Each loop names its row with SCOPED_TRACE, so a failure shows which input
 * broke.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrilo {
namespace {

// Format drops the fraction's trailing zeros, so 120000000 ns is written as .12, and leaves out a
// zero fraction. Nanoseconds count forward from the second even before 1970: -1 s with 500000000
// ns is 23:59:59.5.
TEST(Time, FormatsRFC3339) {
  struct Case {
    Time t;
    const char* full;
    const char* seconds;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1779006600, 999999999), "2026-05-17T08:30:00.999999999Z", "2026-05-17T08:30:00Z"},
      {Time::FromUnix(1779006600, 120000000), "2026-05-17T08:30:00.12Z", "2026-05-17T08:30:00Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(c.t.Format(), c.full);
    // FormatSeconds cuts the fraction without rounding: 08:30:00.999999999 stays 08:30:00.
    EXPECT_EQ(c.t.FormatSeconds(), c.seconds);
  }
  EXPECT_TRUE(Time().IsZero());
}

// Format keeps the offset that was read, while UTC moves the clock to offset zero: 10:30 at +02:00
// and 03:00 at -05:30 are both 08:30Z. An offset of +00:00 is written as Z.
TEST(Time, ParseKeepsOffsetAndInstant) {
  struct Case {
    const char* in;
    const char* formatted;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-05-17T08:30:00Z", "2026-05-17T08:30:00Z", "2026-05-17T08:30:00Z"},
      {"2026-05-17T10:30:00.250+02:00", "2026-05-17T10:30:00.25+02:00", "2026-05-17T08:30:00.25Z"},
      {"2026-05-17T03:00:00-05:30", "2026-05-17T03:00:00-05:30", "2026-05-17T08:30:00Z"},
      {"2026-05-17T08:30:00+00:00", "2026-05-17T08:30:00Z", "2026-05-17T08:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // Digits beyond the nanosecond are cut, never rounded.
      {"2026-05-17T08:30:00.1234567891Z", "2026-05-17T08:30:00.123456789Z", "2026-05-17T08:30:00.123456789Z"},
      {"2026-05-17T10:30:00.9999999999999999999999+02:00", "2026-05-17T10:30:00.999999999+02:00",
       "2026-05-17T08:30:00.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Format(), c.formatted);
    EXPECT_EQ(t->UTC().Format(), c.utc);
  }
  for (const char* bad : {"", "2026-05-17", "2026-05-17 08:30:00Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-05-17T08:30:00", "2026-05-17T08:30:00.Z", "2026-05-17T08:30:00Zx",
                          "2026-05-17T24:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Time::Parse(bad).has_value());
  }
}

// A time comes from outside (a manifest, an app's event): its text is bounded,
// and the error quotes a short prefix of it, never all of it.
TEST(Time, ParseBoundsTheTextAndItsError) {
  const std::string head = "2026-05-17T08:30:00.";
  // head takes 20 bytes and the Z one, so a text of 64 bytes holds 43 fives. bytes must be at
  // least 21, because the size_t subtraction wraps below that.
  auto timeOf = [&](size_t bytes) { return head + std::string(bytes - head.size() - 1, '5') + "Z"; };
  // The expected errors below cut at a literal 64, so they hold only while the limit has this
  // value.
  ASSERT_EQ(kMaxTimeTextBytes, 64u);
  Result<Time> longest = Time::Parse(timeOf(kMaxTimeTextBytes));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->Format(), "2026-05-17T08:30:00.555555555Z");
  struct Case {
    std::string in;
    std::string want;
  };
  // The first three rows exceed the limit: 64 bytes are quoted and the dots follow the closing
  // quote. The last is short, so it is quoted whole, with its line feed escaped.
  const Case cases[] = {
      {timeOf(kMaxTimeTextBytes + 1), "invalid time \"" + timeOf(kMaxTimeTextBytes + 1).substr(0, 64) + "\"..."},
      {timeOf(100000), "invalid time \"" + timeOf(100000).substr(0, 64) + "\"..."},
      {std::string(100000, 'x'), "invalid time \"" + std::string(64, 'x') + "\"..."},
      {"yesterday\n", "invalid time \"yesterday\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Time> t = Time::Parse(c.in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), c.want);
  }
}

// The ordinary sums and the kept offset are in sync_test's WallTimePlusDuration.
TEST(Time, PlusDurationStopsAtTheEndsOfTime) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    const char* name;
    Time t;
    Duration d;
    int64_t seconds;
    int32_t nanos;
  };
  // The last instant is kMax with 999999999 ns, the first is kMin with 0. Duration::min() is
  // -9223372036.854775808 s; since nanoseconds count forward, that is 9223372037 whole seconds
  // back plus 145224192 ns.
  const Case cases[] = {
      {"the zero time four hours on", Time(), std::chrono::hours(4), Time::kZeroUnixSeconds + 4 * 3600, 0},
      {"the zero time a long way back", Time(), Duration::min(), Time::kZeroUnixSeconds - 9223372037, 145224192},
      {"a fraction that carries", Time::FromUnix(10, 999999999), Duration(1), 11, 0},
      {"a fraction that borrows", Time::FromUnix(10, 0), Duration(-1), 9, 999999999},
      {"one nanosecond past the last instant", Time::FromUnix(kMax, 999999999), Duration(1), kMax, 999999999},
      {"seconds past the last instant", Time::FromUnix(kMax - 1, 500000000), std::chrono::seconds(2), kMax, 999999999},
      {"the longest duration from the last second", Time::FromUnix(kMax), Duration::max(), kMax, 999999999},
      {"up to the last instant exactly", Time::FromUnix(kMax - 1, 999999999), std::chrono::seconds(1), kMax, 999999999},
      {"one nanosecond before the first instant", Time::FromUnix(kMin), Duration(-1), kMin, 0},
      {"the longest duration back from the first", Time::FromUnix(kMin, 5), Duration::min(), kMin, 0},
      {"down to the first instant exactly", Time::FromUnix(kMin + 1), std::chrono::seconds(-1), kMin, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = c.t + c.d;
    EXPECT_EQ(got.UnixSeconds(), c.seconds);
    EXPECT_EQ(got.Nanos(), c.nanos);
  }
}

}  // namespace
}  // namespace kestrilo
