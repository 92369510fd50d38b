// The resume record that an interrupted download leaves beside its partial
// file: the launcher's clean-up, kestrilo-ctl and the next download read it
// from disk. Whatever it accepts must be a record a download could have
// written, and must read back unchanged once written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "update/resume_record.h"

using kestrilo::Result;
using kestrilo::update::ResumeRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<ResumeRecord> record = kestrilo::update::DecodeResumeRecord(text);
  if (!record) {
    FUZZ_CHECK(record.error().text().starts_with("resume record: "), "refused without saying what");
    return 0;
  }
  FUZZ_CHECK(record->Size > 0 && !record->URL.empty(), "accepted a record without its release");
  FUZZ_CHECK(kestrilo::update::NormalizedSHA256(record->SHA256) == record->SHA256, "accepted a bad digest");
  FUZZ_CHECK(record->ETag.empty() != record->LastModified.empty(), "accepted a record without one validator");
  const std::string& validator = record->Validator();
  FUZZ_CHECK(validator.find_first_of("\r\n") == std::string::npos, "a validator could split a request");

  Result<ResumeRecord> again = kestrilo::update::DecodeResumeRecord(kestrilo::update::EncodeResumeRecord(*record));
  FUZZ_CHECK(again.has_value(), "written record does not read back");
  FUZZ_CHECK(*again == *record, "record changes when written and read back");
  return 0;
}
