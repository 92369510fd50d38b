// kestrilo-release: the publisher's tool. It turns a version directory into
// exactly what the launcher accepts: a zip archive that the launcher's staging
// unpacks back into the same tree, and the manifest that describes it.
//
// Pack's steps, one file each: tree.h reads the version directory and refuses
// what the launcher would not unpack as it is; archive.h writes the archive,
// its files deflated ahead by deflater.h; release_manifest.h describes and
// signs the release, and changes the rollout of a published one (rollout);
// keys.h holds the publisher's keys (keygen).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "manifest/manifest.h"

namespace kestrilo::release {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The manifest's name in the output directory.
inline constexpr std::string_view kManifestFileName = "manifest.json";

// The deflate level of every file entry, the one `zip` uses by default.
inline constexpr int kCompressionLevel = 6;

// The longest version, channel or platform name; with the archive's name
// built from two of them it stays far below the 255 bytes of a file name.
inline constexpr size_t kMaxNameBytes = 100;

// The archive's name in the output directory: "kestrilo-<version>-<platform>.zip".
std::string ArchiveFileName(std::string_view version, std::string_view platform);

// Succeeds when `value` can serve as one directory or file name on every
// system and in a URL: 1 to kMaxNameBytes of ASCII letters, digits, ".", "_",
// "-" and "+", and not "." or "..". Otherwise
//   "<what> %q is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"".
Error ValidateName(std::string_view what, std::string_view value);

// The text of a rollout share that is not a whole number from 0 to 100:
// "<what> %q is not a whole number from 0 to 100".
std::string RolloutPercentError(std::string_view what, std::string_view text);

// The artifact's URL: `url_base` (http or https, with a host, without query
// or fragment) joined with `file_name` by exactly one "/". Errors name the
// option: "--url-base %q: ...".
Result<std::string> ArtifactURL(std::string_view url_base, std::string_view file_name);

struct PackOptions {
  std::string Version;
  std::string Channel;
  std::string Platform;
  std::string URLBase;
  std::string Dir;  // the version directory
  std::string Out;  // the output directory; created when missing
  // A PEM Ed25519 private key: when set, the manifest carries `signature`
  // and `signatureKey` (worker/signature.h).
  std::string SigningKey;
  // Earlier releases to write deltas from, each a version directory named
  // after its version or that version's archive (DeltaBase); in this order
  // in the manifest's `deltas`.
  std::vector<std::string> DeltaFrom;
  // The time every entry carries (whole seconds since the Unix epoch, read in
  // UTC and held to the zip format's 1980 to 2107).
  int64_t EntryTime = kDosEpoch;
  // The manifest's publishedAt.
  Time PublishedAt;
  // The release controls (manifest/manifest.h), written into the manifest
  // only when set: the share of installs a scheduled check offers the
  // release to (0 to 100; 0 halts it), and the oldest version still fit to run (not
  // ordering after Version).
  std::optional<int64_t> RolloutPercent;
  std::string MinimumVersion;
  // How long after PublishedAt the manifest expires (its expiresAt), when
  // set: a launcher refuses it from then on. Must be positive, and the
  // expiry later than the time of packing.
  std::optional<Duration> ExpiresIn;
  // What the release brings, written when set: the notes' text (UTF-8, at
  // most manifest::kMaxReleaseNotesBytes) and the page about it (https).
  std::string ReleaseNotes;
  std::string ReleaseNotesURL;

  // 1980-01-01T00:00:00Z, the earliest time a zip entry can carry.
  static constexpr int64_t kDosEpoch = 315532800;
};

struct Packed {
  std::string ArchivePath;
  std::vector<std::string> DeltaPaths;  // in the order of DeltaFrom
  std::string ManifestPath;
  manifest::Manifest Manifest;
};

// Writes Out/ArchiveFileName(...), Out/DeltaFileName(...) for each of
// DeltaFrom, and Out/manifest.json.
//
// The archive holds the contents of Dir at its root, one entry per file,
// directory and symbolic link (stored as a link, its text unchanged), in
// byte order of the stored names (a directory's name ends in "/"), each with
// its Unix mode in the external attributes and the time EntryTime: the same
// tree gives the same bytes whatever its files' times. Files are deflated
// at kCompressionLevel (empty ones stored).
//
// Refused before anything is written: an invalid name (ValidateName) or URL
// base; a RolloutPercent outside 0 to 100 ("--rollout-percent %q is not a
// whole number from 0 to 100"); ReleaseNotes longer than its limit
// ("--release-notes is longer than 16384 bytes"), a ReleaseNotesURL that is
// not https ("--release-notes-url %q: use an https URL", or the URL
// policy's error after the same prefix); a MinimumVersion that is not a safe name
// or orders after Version ("--minimum-version %q orders after --version
// %q"); an Out inside Dir (where both really are, links followed); a Dir
// that is missing, not a directory or unreadable; a link whose text is
// absolute or that leads outside Dir, lexically or through other links of
// the tree; a file that cannot be read, or that is neither a regular file, a
// directory nor a link; a name holding ":" or "\" or nested deeper than the
// launcher unpacks, which the launcher would refuse; a Dir holding no app
// executable (Kestrilo, Kestrilo.exe or Kestrilo.app/Contents/MacOS/Kestrilo);
// a SigningKey that is not an Ed25519 private key in PEM; a DeltaFrom that
// DeltaBase::Open refuses, whose version is not older than Version, or whose
// version orders equal to that of an earlier one.
//
// Each delta (tools/release/delta.h) is listed in the manifest's `deltas`
// with its version, URL (the URL base joined with its name), sha256 and
// size; with a SigningKey the signature covers them (the second form of
// the signed message).
//
// All files are written under temporary names in Out, flushed to stable
// storage and renamed into place, the deltas and the archive first: a
// manifest under its final name always describes files under their final
// names. A failure removes the temporaries and leaves the final names as they
// were, except that a failure to rename one of them leaves those renamed
// before it (deltas, then the archive) in place; temporaries that a killed run
// left are removed by the next run into Out.
Result<Packed> Pack(const PackOptions& options);

// Runs one command line (`args` without the program name): results go to
// `out`, a failure is one line on `err` starting with "kestrilo-release: ".
// Reads SOURCE_DATE_EPOCH from the environment. Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrilo::release
