// The app record: which app process this launcher started and how that app
// talks to it, kept in the state directory while the app runs so that the
// next launcher, when this one ended and the app ran on, takes the app over
// (AdoptProcess) instead of starting a second copy, and serves it on the same
// endpoint with the token it holds.
//
//   <state_dir>/app.json   (platform::AppRecordPathIn)
//
// It holds the token, a secret: the file has mode 0600 from the moment it
// exists, in the state directory made 0700, and a file with any other mode or
// owner is not read. Written when the app is launched, removed when it exits.
// It describes a live process and is not flushed to stable storage: the
// rename alone keeps readers from ever seeing it half-written, and after a
// power cut the process it names is gone anyway (the start time tells).
// An empty state directory keeps nothing: nothing is written or removed, and
// there is never a record ("open app record: no such file or directory").
// Functions of plain values and files; any thread, but the writes and
// removals of one state directory from one thread at a time (the supervisor's
// loop), so that a removal never meets a newer launch's write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/process_watch.h"

namespace kestrilo::supervisor {

struct AppRecord {
  int64_t PID = 0;
  // As platform::ReadProcessStartTime read it right after the start.
  platform::ProcessStartTime StartTime{};
  // The version launched: the app's KESTRILO_LAUNCHER_EXPECTED_VERSION.
  std::string Version{};
  // The executable started.
  std::string AppPath{};
  // The app's KESTRILO_LAUNCHER_IPC_ENDPOINT and KESTRILO_LAUNCHER_IPC_TOKEN.
  std::string Endpoint{};
  std::string Token{};
  Time LaunchedAt{};

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("pid", &AppRecord::PID), Field("startTime", &AppRecord::StartTime),
                           Field("version", &AppRecord::Version), Field("appPath", &AppRecord::AppPath),
                           Field("endpoint", &AppRecord::Endpoint), Field("token", &AppRecord::Token),
                           Field("launchedAt", &AppRecord::LaunchedAt));
  }
};

// The largest record file that is read at all: room for two paths of 4096
// bytes even when every byte of them is written escaped.
inline constexpr size_t kMaxAppRecordBytes = 64 * 1024;

std::string AppRecordPath(std::string_view state_dir);

// The file form: two-space indented JSON and one final line feed.
std::string EncodeAppRecord(const AppRecord& record);

// The record in `text`, refused with "app record: <reason>" unless it is one
// a launch writes: at most kMaxAppRecordBytes ("app record: larger than
// 65536 bytes"), a JSON object nested at most two levels ("app record:
// invalid JSON: ..." and the codec's other errors), a pid from 1 to 2^31-1
// ("bad pid"), a start time with a boot id of printable ASCII and a tick
// count above 0 ("bad startTime"), a version that is a version name
// ("bad version"), an app path and an endpoint that are not empty and hold no
// NUL or other control character ("bad appPath", "bad endpoint"), and a token
// of 64 lower-case hexadecimal digits ("bad token").
Result<AppRecord> DecodeAppRecord(std::string_view text);

// Writes the record as <state_dir>/app.json: the directory is made with mode
// 0700 when missing, temporaries of the file that a killed writer left are
// removed, and the file is replaced whole by one created with mode 0600. A
// record that DecodeAppRecord would refuse is not written, and its error is
// returned; so is the first failure of the writing.
Error WriteAppRecord(std::string_view state_dir, const AppRecord& record);

// The record kept in `state_dir`. Fails, and the caller takes it as no
// record, when there is none (an error for which IsNotExist holds: "open
// <path>: no such file or directory"), when the file is a link ("open <path>:
// too many levels of symbolic links") or anything else that is no regular
// file ("open <path>: not a regular file"), when its mode is not 0600
// ("<path>: mode 0644, not 0600") or another user owns it ("<path>: owned by
// another user"), when it is larger than kMaxAppRecordBytes ("<path>: file
// exceeds 65536 bytes"), and when DecodeAppRecord refuses it ("<path>: app
// record: ..."). Never waits on a FIFO, never follows a link.
Result<AppRecord> ReadAppRecord(std::string_view state_dir);

// Removes <state_dir>/app.json whatever it holds (a record refused when read,
// say); a missing file is no error. Errors read "remove <path>: <reason>".
Error RemoveAppRecord(std::string_view state_dir);

// Removes the record only when it is the record of process `pid` started at
// `start`: the exit of an earlier launch's process leaves a later launch's
// record in place, and a file that cannot be read as a record is left too.
// A missing file is no error. Errors read "remove <path>: <reason>".
Error RemoveAppRecordOf(std::string_view state_dir, int64_t pid, const platform::ProcessStartTime& start);

}  // namespace kestrilo::supervisor
