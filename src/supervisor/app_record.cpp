/*
 * Keeps one record per state directory as a JSON file and treats what it reads back with
 * suspicion. Writing and decoding share validate(), so a record that reading would refuse for its
 * fields is never stored. Reading goes from the open file to its mode and owner, then to a bounded
 * read, and only then to the decoder, each step returning its own error. Removal either ignores
 * the content or first reads the record to compare process id and start time.
 */
#include "supervisor/app_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/files.h"
#include "base/path.h"
#include "platform/app_paths.h"
#include "platform/descriptor.h"

namespace kestrilo::supervisor {

namespace {

// The record and its start time; anything nested deeper is not ours.
constexpr size_t kAppRecordMaxDepth = 2;

Error refused(std::string_view reason) { return Error::New("app record: " + std::string(reason)); }

// The unsigned char matters: where char is signed, the bytes of UTF-8 text from 0x80 up would be
// negative, fall below 0x20 and be refused as control characters.
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Starts at 0x21, so a space is refused too.
bool isPrintableASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool isToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error validate(const AppRecord& r) {
  // The upper bound lets the 64-bit value fit an int: 2147483647 passes and 2147483648 is refused.
  if (r.PID <= 0 || r.PID > INT_MAX) return refused("bad pid");
  if (r.StartTime.Ticks == 0 || r.StartTime.Boot.empty() || !isPrintableASCII(r.StartTime.Boot)) {
    return refused("bad startTime");
  }
  if (!platform::IsVersionName(r.Version)) return refused("bad version");
  if (r.AppPath.empty() || hasControl(r.AppPath)) return refused("bad appPath");
  if (r.Endpoint.empty() || hasControl(r.Endpoint)) return refused("bad endpoint");
  if (!isToken(r.Token)) return refused("bad token");
  return {};
}

std::string modeText(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits, so 0100644 prints as "0644"; four octal digits and the NUL
  // fit the buffer.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// At most kMaxAppRecordBytes + 1 bytes of the open file.
Result<std::string> readBounded(int fd, const std::string& file) {
  std::string data;
  char buf[16384];
  while (data.size() <= kMaxAppRecordBytes) {
    // Asks for up to one byte beyond the limit, which is how an oversized file is noticed without
    // reading it whole. Inside the loop the size asked for is at least 1, so a result of 0 means
    // end of file.
    ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxAppRecordBytes + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", file, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMaxAppRecordBytes) {
    return Fail(Error::New(file + ": file exceeds " + std::to_string(kMaxAppRecordBytes) + " bytes"));
  }
  return data;
}

Error removeFile(const std::string& file) {
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", file, errno);
  return {};
}

}  // namespace

std::string AppRecordPath(std::string_view state_dir) { return platform::AppRecordPathIn(state_dir); }

std::string EncodeAppRecord(const AppRecord& record) { return json::EncodeIndented(record) + "\n"; }

Result<AppRecord> DecodeAppRecord(std::string_view text) {
  // Checked before parsing, so the parser never works on oversized input.
  if (text.size() > kMaxAppRecordBytes)
    return Fail(refused("larger than " + std::to_string(kMaxAppRecordBytes) + " bytes"));
  Result<AppRecord> record = json::Decode<AppRecord>(text, kAppRecordMaxDepth);
  if (!record) return Fail(Error::Wrap(refused(record.error().text()).text(), record.error()));
  if (Error err = validate(*record)) return Fail(err);
  return record;
}

Error WriteAppRecord(std::string_view state_dir, const AppRecord& record) {
  // Comes before the test for an empty directory, so a bad record is reported even where nothing
  // would be kept.
  if (Error err = validate(record)) return err;
  if (state_dir.empty()) return {};
  const std::string dir(state_dir);
  const std::string file = AppRecordPath(state_dir);
  if (Error err = files::MakeDirs(dir, 0700)) return err;
  // Only the launcher that holds the endpoint writes the record: a temporary
  // of it is a killed writer's.
  (void)files::RemoveStaleTemporaries(dir, {std::string(path::Base(file))});
  // The temporary is made with mode 0600 before anything is written to it,
  // so the token is never readable by others.
  return files::WriteFileAtomic(file, EncodeAppRecord(record), {.mode = 0600, .sync = false});
}

Result<AppRecord> ReadAppRecord(std::string_view state_dir) {
  // Made up to look like a missing file, so that callers need only one test for "no record".
  if (state_dir.empty()) return Fail(Error::FromErrno("open", "app record", ENOENT));
  const std::string file = AppRecordPath(state_dir);
  Result<int> opened = files::OpenRegularFile(file);
  if (!opened) return Fail(opened.error());
  platform::UniqueFd fd(*opened);
  struct stat st;
  // Asks the open descriptor and not the path, so mode and owner belong to the very file that is
  // read below, even if the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", file, errno));
  // A record that others could read has leaked its token, and one that others
  // could write may name any process: neither is taken.
  if ((st.st_mode & 07777) != 0600) return Fail(Error::New(file + ": mode " + modeText(st.st_mode) + ", not 0600"));
  if (st.st_uid != geteuid()) return Fail(Error::New(file + ": owned by another user"));
  Result<std::string> data = readBounded(fd.get(), file);
  if (!data) return Fail(data.error());
  Result<AppRecord> record = DecodeAppRecord(*data);
  if (!record) return Fail(Error::Wrap(file + ": " + record.error().text(), record.error()));
  return record;
}

Error RemoveAppRecord(std::string_view state_dir) {
  if (state_dir.empty()) return {};
  return removeFile(AppRecordPath(state_dir));
}

Error RemoveAppRecordOf(std::string_view state_dir, int64_t pid, const platform::ProcessStartTime& start) {
  Result<AppRecord> record = ReadAppRecord(state_dir);
  // A record that can't be read, or that differs in id or start time, counts as success and stays.
  // Comparing and unlinking are separate steps, so a write between them would lose the newer
  // record; hence the header's rule of one thread at a time.
  if (!record || record->PID != pid || record->StartTime != start) return {};
  return RemoveAppRecord(state_dir);
}

}  // namespace kestrilo::supervisor
