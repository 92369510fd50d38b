// The release archive: a zip file that the launcher's staging unpacks back
// into the version directory it was read from, and its finishing for
// publication.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/release/tree.h"
#include "worker/verify.h"

namespace kestrilo::release {

// Writes the archive of `entries` (as ReadVersionDir gives them, in that
// order) to `path`, an existing file that it replaces: one entry per file,
// directory and link (stored as a link, its text unchanged), each with its
// Unix mode in the external attributes and the time `entry_time` (whole
// seconds since the Unix epoch, read in UTC and held to the zip format's 1980
// to 2107). Files are deflated at kCompressionLevel, several at a time
// (Deflater), empty ones stored: the same entries give the same bytes.
// libzip writes its own temporary beside `path` and renames it over `path`
// when done, removing it on failure. Errors name the file or entry.
Error WriteArchive(const std::vector<Entry>& entries, const std::string& path, int64_t entry_time);

// Readies the archive written at `path` for publication: flushed to stable
// storage, given mode 0644 like the manifest beside it, and digested. The
// digest is taken from the page cache while the flush waits for the disk.
Result<worker::FileDigest> FinishArchive(const std::string& path);

}  // namespace kestrilo::release
