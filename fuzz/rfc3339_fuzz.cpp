// RFC 3339 times as they come in the manifest, the pointer, the session file
// and the app's events: parsing, and that every time parsed is written in a
// form that parses back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "fuzz/fuzz_check.h"

using kestrilo::Result;
using kestrilo::Time;

namespace {

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since the epoch.
constexpr int64_t kFirstInstant = -62167219200;
constexpr int64_t kPastLastInstant = 253402300800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Time> t = Time::Parse(text);
  if (!t) return 0;
  FUZZ_CHECK(t->Nanos() >= 0 && t->Nanos() < 1000000000, "fraction out of range");

  std::string formatted = t->Format();
  Result<Time> again = Time::Parse(formatted);
  FUZZ_CHECK(again.has_value(), "a formatted time does not parse");
  FUZZ_CHECK(again->Equal(*t), "a formatted time parses to another instant");
  FUZZ_CHECK(again->OffsetSeconds() == t->OffsetSeconds(), "a formatted time loses its offset");
  FUZZ_CHECK(again->Format() == formatted, "formatting is not stable");

  // The UTC form has four-digit years only while the instant's UTC year is
  // one: an extreme offset at either end of the range leaves it (year -1 or
  // 10000), which RFC 3339 cannot write.
  if (t->UnixSeconds() >= kFirstInstant && t->UnixSeconds() < kPastLastInstant) {
    Result<Time> utc = Time::Parse(t->UTC().Format());
    FUZZ_CHECK(utc.has_value() && utc->Equal(*t), "the UTC form is another instant");
    Result<Time> seconds = Time::Parse(t->FormatSeconds());
    FUZZ_CHECK(seconds.has_value() && seconds->UnixSeconds() == t->UnixSeconds(), "whole seconds differ");
  }
  return 0;
}
