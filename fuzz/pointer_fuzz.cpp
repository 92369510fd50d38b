// The current pointer file, which other programs can write: decoding and the
// completeness check, and that a record read survives being written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"

using kestrilo::Result;
using kestrilo::update::CurrentPointer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<CurrentPointer> pointer = kestrilo::update::decodePointer(text);
  if (!pointer) return 0;
  FUZZ_CHECK(!pointer->CurrentVersion.empty() && !pointer->CurrentAppPath.empty(), "incomplete pointer accepted");

  std::string encoded = kestrilo::update::EncodeCurrentPointer(*pointer);
  Result<CurrentPointer> again = kestrilo::update::decodePointer(encoded);
  FUZZ_CHECK(again.has_value(), "written pointer does not read back");
  FUZZ_CHECK(*again == *pointer, "pointer changes when written and read back");
  FUZZ_CHECK(kestrilo::update::EncodeCurrentPointer(*again) == encoded, "pointer encoding is not stable");
  return 0;
}
