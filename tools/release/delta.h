// The packer's deltas: a release written as what changed since an earlier
// one, in the format that worker/delta.h reads and the README describes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tools/release/tree.h"

namespace kestrilo::release {

// The zstd levels of patches and of files compressed whole: a delta is made
// once and downloaded by every install of its base version, so its size
// counts far more than the time it takes to make. Up to kDeltaLevelBytes
// (the larger of the file and its base), the highest level costs little; for
// larger files (an app's framework binary) it costs tens of seconds per file
// for about one percent, and a lower level takes its place.
inline constexpr int kDeltaLevel = 19;
inline constexpr int kDeltaLargeLevel = 12;
inline constexpr size_t kDeltaLevelBytes = size_t{8} << 20;

// The delta's name in the output directory:
// "kestrilo-<version>-from-<from>-<platform>.delta".
std::string DeltaFileName(std::string_view version, std::string_view from, std::string_view platform);

// An earlier release that a delta starts from, as --delta-from names it: a
// version directory whose name is its version ("versions/1.2.0"), or that
// version's release archive ("kestrilo-1.2.0-<platform>.zip"). Only its
// regular files matter. Move-only; reading keeps no state between calls.
class DeltaBase {
 public:
  // Refused, with errors that start with "--delta-from %q: ": a path that is
  // neither a directory nor a regular file; a directory whose name is not a
  // single safe name (ValidateName) or that ReadVersionDir refuses; a file
  // whose name is not ArchiveFileName(version, platform) for a safe version,
  // or that libzip cannot open with its consistency checks.
  static Result<DeltaBase> Open(const std::string& prev, std::string_view platform);

  DeltaBase(DeltaBase&&) noexcept;
  DeltaBase& operator=(DeltaBase&&) noexcept;
  ~DeltaBase();

  const std::string& Version() const { return version_; }
  // Whether the release holds a regular file at the clean relative `path`.
  bool HasFile(const std::string& path) const { return files_.contains(path); }
  // That file's content, whole; an archive's entry is checked against its
  // CRC-32 and size as it is read.
  Result<std::string> ReadFile(const std::string& path) const;

 private:
  struct File {
    std::string source;  // a directory's file on disk
    zip_uint64_t index;  // an archive's entry
  };
  struct ArchiveClose {
    void operator()(zip_t* za) const { zip_discard(za); }
  };
  DeltaBase() = default;

  std::string prev_;  // as given, for messages
  std::string version_;
  std::unordered_map<std::string, File> files_;
  std::unique_ptr<zip_t, ArchiveClose> archive_;
};

// Writes the delta from `base` to the tree of `entries` (as ReadVersionDir
// gives them) to `path`, an existing file that it replaces. Each file of the
// tree is recorded unchanged when `base` holds the same bytes at its path, as
// a patch against that file when one is smaller than compressing it whole,
// and whole otherwise; directories and links are recorded as the archive
// records them, with their permission bits. The same inputs give the same
// bytes (with the same libzstd). Errors name the file. Not flushed: the
// caller finishes it as it finishes the archive.
Error WriteDelta(const DeltaBase& base, const std::vector<Entry>& entries, const std::string& path);

}  // namespace kestrilo::release
