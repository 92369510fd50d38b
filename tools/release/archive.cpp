/*
 * Builds a zip in two passes over the entries. The first collects the indexes of the files that
 * worker threads deflate ahead, and the second adds every entry to libzip, handing out those jobs
 * in the same order. Adding only registers sources: the data is read and written in zip_close, so
 * the entries and the deflater must live until it returns. Finishing is a separate step on the
 * closed file, which hashes it in one thread while another flushes it and sets its mode. Functions
 * that return an Error return an empty one on success.
 */
#include "tools/release/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/files.h"
#include "base/quote.h"
#include "tools/release/deflater.h"
#include "tools/release/release.h"

namespace kestrilo::release {

namespace {

// Modes as zip archives record them, the same on every system.
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;

// The latest time a zip entry can carry, 2107-12-31T23:59:58Z.
constexpr int64_t kDosEnd = 4354819198;

// An MS-DOS time as zip stores it, two packed 16-bit fields with a resolution of two seconds.
struct DosTime {
  zip_uint16_t time;
  zip_uint16_t date;
};

// Clamping first keeps the year within its 7 bits, counted from 1980. For 2024-05-01 12:30:45 UTC
// the time is 12<<11 | 30<<5 | 22 = 25558 and the date 44<<9 | 5<<5 | 1 = 22689; the odd second is
// lost, so it reads back as :44.
DosTime dosTimeOf(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(std::clamp(unixSeconds, PackOptions::kDosEpoch, kDosEnd));
  struct tm tm{};
  gmtime_r(&t, &tm);
  return {static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

std::string zipErrorText(zip_error_t* ze) { return ascii::ToLower(zip_error_strerror(ze)); }

std::string quoted(std::string_view s) { return QuoteShort(s); }

// `job` counts the entries deflated ahead that were added so far, and moves on only for those. On
// failure the caller discards the whole archive, so a half-configured entry needs no undoing here.
Error addEntry(zip_t* za, const Entry& e, DosTime when, Deflater& deflater, size_t& job) {
  zip_int64_t index = -1;
  uint32_t type = kUnixRegular;
  int method = ZIP_CM_STORE;
  if (e.kind == EntryKind::kDirectory) {
    index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_GUESS);
    type = kUnixDirectory;
  } else {
    zip_source_t* src = nullptr;
    if (e.kind == EntryKind::kLink) {
      // The entries outlive zip_close, which reads the text.
      src = zip_source_buffer(za, e.text.data(), e.text.size(), 0);
      type = kUnixSymlink;
    } else {
      // Deflating nothing would still emit a few bytes, so an empty file keeps the stored method.
      if (e.size > 0) method = ZIP_CM_DEFLATE;
      if (Deflater::DeflatedAhead(e)) {
        // The job number must match the position that WriteArchive gave this entry in `jobs`, so
        // both must use the same DeflatedAhead test and the same entry order.
        src = deflater.Source(za, job++);
      } else {
        src = zip_source_file(za, e.source.c_str(), 0, -1);  // -1: to the end
      }
    }
    if (src == nullptr) return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
    index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    // libzip takes over the source only when the add succeeds; after a failure it is still ours to
    // free.
    if (index < 0) zip_source_free(src);
  }
  if (index < 0) return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
  auto i = static_cast<zip_uint64_t>(index);
  // The Unix mode sits in the upper 16 bits of the external attributes: a regular file with
  // permissions 0644 has mode 0100644, 0x81A4, stored as 0x81A40000.
  if (zip_set_file_compression(za, i, method, method == ZIP_CM_STORE ? 0 : kCompressionLevel) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (type | e.permissions) << 16) != 0 ||
      zip_file_set_dostime(za, i, when.time, when.date, 0) != 0) {
    return Error::New("add " + quoted(e.name) + ": " + zipErrorText(zip_get_error(za)));
  }
  return {};
}

// Flushes the archive and gives it the mode of a published file.
Error syncAndPublishMode(const std::string& path) {
  // A read-only descriptor is enough for both the sync and fchmod, which asks for ownership of the
  // file and not for write access.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error err = files::SyncFile(fd, path);
  if (!err && fchmod(fd, 0644) != 0) err = Error::FromErrno("chmod", path, errno);
  close(fd);
  return err;
}

}  // namespace

Error WriteArchive(const std::vector<Entry>& entries, const std::string& path, int64_t entry_time) {
  const DosTime when = dosTimeOf(entry_time);
  zip_error_t ze;
  zip_error_init(&ze);
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    zip_error_init_with_code(&ze, code);
    Error err = Error::New("write " + path + ": " + zipErrorText(&ze));
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);
  std::vector<size_t> jobs;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Deflater::DeflatedAhead(entries[i])) jobs.push_back(i);
  }
  // Declared after `za` is opened and alive through zip_close and zip_discard, because libzip
  // calls back into it for the deflated bytes.
  Deflater deflater(entries, std::move(jobs));
  size_t job = 0;
  for (const Entry& e : entries) {
    if (Error err = addEntry(za, e, when, deflater, job)) {
      zip_discard(za);
      return err;
    }
  }
  if (zip_close(za) != 0) {
    // A failed worker reaches libzip only as a source error, so the deflater's own error, which
    // names the file, is preferred. A failed zip_close leaves `za` open, hence the discard.
    Error err = deflater.FirstFailure();
    if (!err) err = Error::New("write " + path + ": " + zipErrorText(zip_get_error(za)));
    zip_discard(za);
    return err;
  }
  return {};
}

Result<worker::FileDigest> FinishArchive(const std::string& path) {
  // The archive is complete once libzip has closed it.
  std::optional<Result<worker::FileDigest>> digest;
  // Captures `digest` and `path` by reference, so the thread must be joined before this function
  // returns on any path.
  auto hash = [&] { digest = worker::DigestFile(path); };
  std::thread hasher;
  try {
    hasher = std::thread(hash);
  } catch (const std::system_error&) {
    hash();  // no thread to spare: one after the other
  }
  Error flushed = syncAndPublishMode(path);
  // Joined before the flush result is looked at: an early return would destroy a joinable thread,
  // which ends the process, and reading `digest` needs the thread to be done. After the fallback
  // there is nothing to join.
  if (hasher.joinable()) hasher.join();
  if (flushed) return Fail(flushed);
  return std::move(*digest);
}

}  // namespace kestrilo::release
