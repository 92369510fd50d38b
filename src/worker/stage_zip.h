// Unpacking a release archive into the versions directory so that no entry,
// and no symbolic link the archive makes, lands or points outside the new
// version's directory.
//
// Layout under the update root R:
//   R/versions/V.staging   the archive being unpacked; never left behind by a
//                          failed unpacking
//   R/versions/V           the installed version, renamed into place whole
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

struct zip;  // libzip's archive handle, zip_t

namespace kestrilo::worker {

// "app root and version are required"
extern const Error ErrStageArgumentsRequired;
// "zip path escapes staging dir": an entry's path leaves the destination, or
// reaches into it through a symbolic link.
extern const Error ErrZipPathEscapes;
// "zip symlink escapes staging dir": a link's text leads outside the destination.
extern const Error ErrZipSymlinkEscapes;
// "zip entry exceeds allowed size"
extern const Error ErrZipEntryTooLarge;

// The longest link text an archive may carry.
inline constexpr size_t kMaxZipSymlinkBytes = 4096;

// The most path components an entry's clean name may have. Far beyond any
// real app, and small enough that a tree of that depth is cheap to walk and
// to remove.
inline constexpr size_t kMaxZipDepth = 256;

// Unpacks the zip archive at `zip_path` as version `version` under the update
// root `update_root` and returns the installed directory R/versions/V.
//
// Refuses, before touching the disk, an empty root or version
// (ErrStageArgumentsRequired) and a version that is no version name
// (platform::IsVersionName: "version %q is not a single directory name").
// Then removes any old R/versions/V.staging, creates it
// (0755, with missing parents), unpacks into it with extractZipSafe and
// flushes the unpacked tree to stable storage; a failure there removes the
// staging directory again and is returned. Then removes any old R/versions/V,
// renames the staging directory to it and flushes the versions directory, so
// that on success the complete version survives a power loss. A failure in
// these last steps is returned and leaves the complete staging directory (or,
// when only the final flush failed, the installed directory), which the next
// StageZip of the same version replaces. Trees are removed with a walk that
// holds at most two directory descriptors whatever their depth; a staging
// directory that cannot be removed after a failed unpacking is reported
// along with the unpacking's error ("...; and remove <staging>: ...").
//
// Keeps no state. Two calls for the same version must not overlap (the caller
// serialises them); staging a running version would delete its files.
Result<std::string> StageZip(const std::string& update_root, const std::string& version, const std::string& zip_path);

// The steps of StageZip around the unpacking, shared with StageDelta: the
// same refusals, then `unpack` of the fresh R/versions/V.staging, which must
// leave the complete tree there flushed to stable storage (else it fails and
// the staging directory is removed), then the same removal, rename and flush
// into R/versions/V, with the same outcomes on failure.
Result<std::string> StageVersion(const std::string& update_root, const std::string& version,
                                 const std::function<Error(const std::string& staging)>& unpack);

// Writes every entry of the zip archive at `zip_path` under `dest` (made
// absolute; created with 0755 when missing), in the order of the archive's
// central directory. The archive is opened with libzip's consistency checks,
// so an archive whose headers disagree, or that holds two entries of the same
// stored name, is refused whole. Per entry, with its stored name N:
//   - "\" counts as "/"; the name is cleaned lexically; an empty N, a name
//     starting with "/", a clean name that is ".." or starts with "../", or one
//     containing ":" fails with "unsafe zip path %q" (N); a clean name of
//     more than kMaxZipDepth components fails with
//     "zip entry %q is nested deeper than 256 levels" (N);
//   - no directory that leads to the entry may be a symbolic link: such an
//     entry fails with ErrZipPathEscapes (nothing is ever created through a
//     link), and an existing link at the entry's own path is never followed
//     (writing or making a directory there fails with the system's error);
//   - directories (a name ending in "/", or a directory mode) are created with
//     0755, whatever their recorded mode;
//   - symbolic links: the text (at most kMaxZipSymlinkBytes, else
//     ErrZipEntryTooLarge) must be non-empty, relative and free of NUL bytes,
//     else "unsafe zip symlink %q" (N); resolved lexically from the link's
//     directory it must stay inside, else ErrZipSymlinkEscapes; the link is
//     made with the text as stored, and an existing name there fails with
//     "symlink <text> <target>: file exists". After the last entry every link
//     is resolved once more through the links the archive made, and one that
//     leads outside `dest` that way fails with ErrZipSymlinkEscapes;
//   - everything else is written as a regular file (created or truncated),
//     with the recorded permission, set-user-ID, set-group-ID and sticky bits
//     less the umask: Unix and macOS hosts give the mode in the upper 16 bits
//     of the external attributes; MS-DOS, NTFS and VFAT hosts give 0444 when
//     read-only, else 0666 (a directory attribute makes a directory); other
//     hosts give no bits. A file counts as written only when all its data was
//     read, its CRC-32 and size matched the record, and the file was closed.
// Errors of the file system and of the zip reader pass through; the zip
// reader's read as "open <zip_path>: ..." or "zip entry %q: ...". The first
// failure ends the extraction and leaves what was written (StageZip removes
// it). Writes nothing outside `dest` and flushes nothing to stable storage.
// Keeps no state; any thread.
Error extractZipSafe(const std::string& zip_path, const std::string& dest);

// The data of entry `index` of `archive`, read whole: at most `limit` bytes,
// else ErrZipEntryTooLarge. Fails with the zip reader's error, including a
// CRC-32 or size that does not match the entry's record. The entry's data is
// closed on every way out.
Result<std::string> readZipEntry(zip* archive, uint64_t index, size_t limit);

}  // namespace kestrilo::worker
