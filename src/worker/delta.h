// Deltas: a release as the files that changed since an earlier version, built
// into a staging directory from that version's installed tree. The packer
// (kestrilo-release pack --delta-from) writes them; the update worker applies
// them. The README's section "Delta files" describes the format byte by byte;
// in short, all integers little-endian:
//
//   header   magic "KESTDLTA" (8 bytes), format version u32 (1), entry count u32
//   entry    kind u8, mode u16 (07777 bits), path length u16, path, then by kind:
//     1 directory    -
//     2 link         text length u16, text
//     3 unchanged    size u64, sha256[32]   (the base file at the same path, as it is)
//     4 patched      base size u64, base sha256[32], size u64, sha256[32],
//                    data length u64, data (one zstd frame made with the base
//                    file as its prefix)
//     5 whole        size u64, sha256[32], data length u64, data (one zstd frame)
//   the file ends after the last entry.
//
// Paths are clean relative names ("a/b", no ".", "..", empty name, "\", ":"
// or NUL), at most kMaxDeltaPathBytes long and kMaxZipDepth names deep, in
// strictly increasing DeltaPathLess order (every path before the paths under
// it, no path twice), and every entry's directory is listed before it as a
// directory entry. Whatever a delta lists is the whole resulting tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/worker.h"
#include "worker/stage_zip.h"

namespace kestrilo::worker {

inline constexpr std::string_view kDeltaMagic = "KESTDLTA";
inline constexpr uint32_t kDeltaFormatVersion = 1;

enum class DeltaKind : uint8_t { kDirectory = 1, kLink = 2, kUnchanged = 3, kPatched = 4, kWhole = 5 };

// The longest path an entry may have.
inline constexpr size_t kMaxDeltaPathBytes = 4096;
// How many entries a delta may declare unless the caller says otherwise.
inline constexpr uint32_t kMaxDeltaEntriesDefault = 1 << 20;

// What a delta may make the worker do; the limits are used as they are.
struct DeltaLimits {
  // The most bytes any one file of the result or of the base may have, and
  // the most that all of the delta's data together may decompress to: the
  // artifact ceiling, as a delta replaces the artifact. Negative counts as 0.
  int64_t MaxBytes = update::kMaxArtifactBytesDefault;
  // The most entries the delta may declare.
  uint32_t MaxEntries = kMaxDeltaEntriesDefault;
};

// "delta base does not match the installed version": the cause of every
// failure about a base file (missing, not a regular file, another size or
// digest than the delta recorded), so that a caller can tell a tree changed on
// disk from a bad delta.
extern const Error ErrDeltaBaseChanged;
// "delta path escapes staging dir": an entry reaches into the staging
// directory through a symbolic link, or a base file through one in the base.
extern const Error ErrDeltaPathEscapes;
// "delta symlink escapes staging dir": a link's text leads outside.
extern const Error ErrDeltaSymlinkEscapes;
// "delta is truncated": the file ends inside an entry, or declares more
// entries or data than it holds.
extern const Error ErrDeltaTruncated;

// The order of a delta's paths: byte by byte, with "/" before every other
// byte, so that a directory's entries come right after it and before any
// sibling whose name merely starts with its name ("a", "a/b", "a-b").
bool DeltaPathLess(std::string_view a, std::string_view b);

// The size of the zstd window that a file of `size` bytes patched against a
// base of `base_size` bytes is written and read with (a power of two of at
// least either size, within zstd's bounds): the writer's window log, and the
// most that the reader lets a frame ask for.
int DeltaWindowLog(uint64_t base_size, uint64_t size);

// Builds the tree that the delta at `delta_path` describes under
// `staging_dir` (made absolute; created with 0755 when missing, and expected
// to be empty), taking unchanged and patched files from the installed tree
// `base_dir`, which is only read. Reads the delta once, front to back,
// allocating no more than the declared limits allow: the entry count, path
// and link lengths above, and per file the sizes the entry declares (checked
// against `limits` before anything is allocated; a patched file's base is
// held in memory while it is patched).
//
// Per entry:
//   - its path must be as the format demands ("unsafe delta path %q"; "delta
//     entry %q is nested deeper than 256 levels"; "delta entry %q is out of
//     order"; "delta entry %q lies in %q, which the delta does not list as a
//     directory"), and no directory that leads to it may be a symbolic link
//     (ErrDeltaPathEscapes): nothing is ever created through a link;
//   - directories are made with 0755, whatever their recorded mode;
//   - links: the text must be 1 to 4096 bytes, relative and free of NUL
//     ("unsafe delta symlink %q") and stay inside lexically
//     (ErrDeltaSymlinkEscapes); after the last entry every link is followed
//     once more through the links the delta made, as StageZip does;
//   - files are created (never replaced) with the recorded mode less the
//     umask. A base file is found at the same path under `base_dir` without
//     following any link, and must be a regular file of the recorded size and
//     SHA-256 ("delta base file %q is missing", "... is not a regular file",
//     "... has changed: size mismatch: got N want M" or "... has changed:
//     sha256 mismatch: got X", all with ErrDeltaBaseChanged as cause). A
//     patched file's base is read and checked whole before the patch is
//     applied; an unchanged file's base is checked as it is copied, and the
//     copy counts only when the digest matches. Every resulting file must
//     have its recorded size and SHA-256 ("delta entry %q: size mismatch: got
//     N want M", "delta entry %q: sha256 mismatch: got X"); data that zstd
//     refuses, or that holds more than one frame, fails with "delta entry %q:
//     bad data: <reason>".
// Then the staging tree is listed, never following a link, and must be
// exactly what the delta declares, each entry with its kind, a file's size
// and a link's text ("staged tree differs from the delta's listing"), and is
// flushed to stable storage as StageZip flushes a tree.
//
// Other refusals: "not a delta file" (magic), "unsupported delta format
// version %d", "delta declares %d entries, more than %d", "delta entry #%d
// has unknown kind %d", "delta entry %q has mode %o", "delta entry %q is %d
// bytes, more than the limit of %d", "delta decompresses to more than %d
// bytes", ErrDeltaTruncated, "delta holds data after its last entry". Errors
// of the file system pass through. The first failure ends the work and
// leaves what was written under `staging_dir`, which the caller removes
// (StageDelta does). Keeps no state; any thread.
Error ApplyDelta(const std::string& delta_path, const std::string& base_dir, const std::string& staging_dir,
                 const DeltaLimits& limits = {});

// StageZip for a delta: StageVersion with ApplyDelta of `delta_path` against
// `base_dir` into R/versions/V.staging, which is renamed into place as
// R/versions/V on success and removed on failure. `base_dir` is usually the
// current version's directory under the same root, which is only read.
Result<std::string> StageDelta(const std::string& update_root, const std::string& version,
                               const std::string& delta_path, const std::string& base_dir,
                               const DeltaLimits& limits = {});

}  // namespace kestrilo::worker
