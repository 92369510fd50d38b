// The release manifest: the record the release server publishes for one
// channel and platform, its decoding and validation, and the one version
// ordering of the launcher.
//
// Everything here is a pure function of its arguments: no state, no logging,
// no locks; any thread may call any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kestrilo::manifest {

// The longest text each field of a manifest may hold, in bytes (Validate).
// A release server names a release in a few dozen bytes; the limits keep a
// broken or hostile one from growing every status answer, which carries the
// release's versions and the check's errors, past what an app can read.
inline constexpr size_t kMaxNameBytes = 128;     // channel, platform
inline constexpr size_t kMaxVersionBytes = 128;  // version, minimumVersion, a delta's fromVersion
// url, a delta's url; the longest a download's resume record keeps.
inline constexpr size_t kMaxURLBytes = 8192;
inline constexpr size_t kMaxDigestBytes = 256;      // sha256, a delta's sha256: 64 digits and blanks around
inline constexpr size_t kMaxSignatureBytes = 1024;  // signature, signatureKey, deltasSignature, manifestSignature
// releaseNotes: a few screens of text that an app shows as it is. A status
// answer carries it whole; it stays well inside the answer's 64 KiB.
inline constexpr size_t kMaxReleaseNotesBytes = 16384;
// A time (publishedAt): the JSON reader refuses a longer text as no time.
inline constexpr size_t kMaxTimeTextBytes = kestrilo::kMaxTimeTextBytes;

// A delta of a release: the files that changed since an earlier version,
// which an install of exactly that version can download instead of the whole
// artifact (worker/delta.h describes the file). Optional; a manifest without
// deltas is the same release.
struct Delta {
  std::string FromVersion;  // the version it applies to; distinct within a manifest
  std::string URL;          // where the delta file is downloaded from
  std::string SHA256;       // hexadecimal digest of the delta file
  int64_t Size = 0;         // the delta file's exact size in bytes, > 0

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("fromVersion", &Delta::FromVersion), Field("url", &Delta::URL),
                           Field("sha256", &Delta::SHA256), Field("size", &Delta::Size));
  }
};

// The newest release of a channel and platform and how to verify its
// artifact. A plain value: copies are independent.
struct Manifest {
  int64_t SchemaVersion = 0;  // > 0; any positive value is accepted
  std::string Channel;
  std::string Platform;
  std::string Version;  // ordered by compareVersions; names the staging directory
  Time PublishedAt;     // optional; the zero time when absent
  // Optional; the zero time when absent. After it the manifest is stale: a
  // server that keeps serving it (a frozen mirror, an attacker replaying
  // it) gets no launcher to accept it. Signed by `manifestSignature` alone.
  Time ExpiresAt;
  std::string URL;           // where the artifact is downloaded from
  std::string SHA256;        // hexadecimal digest; its form is not examined here
  int64_t Size = 0;          // the artifact's exact size in bytes, > 0
  std::string PackageKind;   // exactly "zip"
  std::string ArtifactType;  // exactly "zip"
  // Checked by the worker when the build trusts keys (worker/signature.h);
  // manifest validation only carries them.
  std::string Signature;
  std::string SignatureKey;
  // What the release brings, for the app to show: a text and a page to open.
  // Optional; the launcher only carries them. The URL is held to the policy
  // of the artifact's (https, an allowed origin) when the manifest is fetched
  // (worker/fetch.h).
  std::string ReleaseNotes;
  std::string ReleaseNotesURL;
  // Release controls, all optional; absent they change nothing. Neither is
  // part of the signed message (see worker/signature.h): they decide who
  // gets a release and how soon, never what gets installed.
  // The share of installs offered this release by a scheduled check, 0 to
  // 100; absent means 100. 0 halts the rollout: the release is offered to
  // nobody, on any check, an install below minimumVersion included.
  std::optional<int64_t> RolloutPercent;
  // The oldest version still fit to run: an install older than it must
  // update at once, whatever its rollout bucket.
  std::string MinimumVersion;
  // Deltas from earlier versions; empty when the manifest lists none. Not
  // part of `signature`, which covers the archive alone so that launchers
  // that know nothing of deltas keep verifying it, but of `deltasSignature`
  // (worker/signature.h).
  std::vector<Delta> Deltas;
  std::string DeltasSignature;  // checked, like `signature`, only when a delta is taken
  // The signature of the whole manifest, release controls, deltas and
  // expiry included (the third form, worker/signature.h), by the same key.
  // Required by this launcher when releases are signed; launchers built
  // before it existed ignore it and keep verifying `signature`.
  std::string ManifestSignature;

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("schemaVersion", &Manifest::SchemaVersion), Field("channel", &Manifest::Channel),
                           Field("platform", &Manifest::Platform), Field("version", &Manifest::Version),
                           Field("publishedAt", &Manifest::PublishedAt, Omit::kEmpty),
                           Field("expiresAt", &Manifest::ExpiresAt, Omit::kZero), Field("url", &Manifest::URL),
                           Field("sha256", &Manifest::SHA256), Field("size", &Manifest::Size),
                           Field("packageKind", &Manifest::PackageKind), Field("artifactType", &Manifest::ArtifactType),
                           Field("signature", &Manifest::Signature, Omit::kEmpty),
                           Field("signatureKey", &Manifest::SignatureKey, Omit::kEmpty),
                           Field("releaseNotes", &Manifest::ReleaseNotes, Omit::kEmpty),
                           Field("releaseNotesURL", &Manifest::ReleaseNotesURL, Omit::kEmpty),
                           Field("rolloutPercent", &Manifest::RolloutPercent, Omit::kEmpty),
                           Field("minimumVersion", &Manifest::MinimumVersion, Omit::kEmpty),
                           Field("deltas", &Manifest::Deltas, Omit::kEmpty),
                           Field("deltasSignature", &Manifest::DeltasSignature, Omit::kEmpty),
                           Field("manifestSignature", &Manifest::ManifestSignature, Omit::kEmpty));
  }

  // Checks the required fields in this order and returns the first failure:
  //   "schemaVersion is required"   (SchemaVersion <= 0)
  //   "channel is required", "platform is required", "version is required",
  //   "url is required", "sha256 is required"   (empty, i.e. length zero),
  //   each text followed by its length check: "<key> is longer than N
  //   bytes", N its limit above (no text is echoed)
  //   "size must be positive"       (Size <= 0)
  //   "packageKind is required", "unsupported packageKind %q"   (not exactly "zip")
  //   "artifactType is required", "unsupported artifactType %q" (not exactly "zip")
  //   "signature is longer than N bytes", "signatureKey is longer than N bytes"
  //   "releaseNotes is longer than 16384 bytes",
  //   "releaseNotesURL is longer than 8192 bytes"
  //   "rolloutPercent must be between 0 and 100"   (present and outside)
  //   "minimumVersion is longer than N bytes",
  //   "minimumVersion %q is newer than version %q"   (present and ordering
  //                                  after the release's own version)
  //   "deltasSignature is longer than N bytes"
  //   then per delta, in order, with N its index from 0:
  //   "deltas[N]: fromVersion is required", "deltas[N]: url is required",
  //   "deltas[N]: sha256 is required"   (empty), each followed by its
  //   length check ("deltas[N]: url is longer than 8192 bytes")
  //   "deltas[N]: size must be positive"   (Size <= 0)
  //   "deltas[N]: fromVersion %q is listed twice"   (ordering equal to the
  //                                  fromVersion of an earlier delta; N is the
  //                                  first such later one)
  // Text made only of white space counts as present. Empty on success.
  Error Validate() const;

  // Validate, then MatchesTarget.
  Error ValidateFor(std::string_view channel, std::string_view platform) const;

  // The expected channel and platform alone, for a record that was validated
  // already (Parse validates what it decodes): each compared byte for byte
  // as given (untrimmed) unless it is blank (empty or only white space),
  // which skips its comparison:
  //   "manifest channel %q does not match %q"   (manifest's, expected)
  //   "manifest platform %q does not match %q"  (manifest's, expected)
  Error MatchesTarget(std::string_view channel, std::string_view platform) const;

  // The rollout share, 100 when the manifest sets none.
  int64_t RolloutShare() const { return RolloutPercent.value_or(100); }
  // Whether the rollout is halted (rolloutPercent 0).
  bool RolloutHalted() const { return RolloutPercent == 0; }
  // Whether an install running `version` is older than MinimumVersion.
  bool Requires(std::string_view version) const;
};

// The longest channel an app may choose: the longest name the packer writes.
inline constexpr size_t kMaxChannelNameBytes = 100;

// A channel name that can be chosen at run time (the "set-channel" command):
// one name such as kestrilo-release packs, 1 to kMaxChannelNameBytes of
// ASCII letters, digits, ".", "_", "-" and "+", not "." or "..". Otherwise
//   "channel %q is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\""
Error ValidateChannelName(std::string_view channel);

// Parse's outcome: both parts are meaningful at once, so it is not a Result.
struct ParseResult {
  Manifest manifest;
  Error error;
};

// Decodes one JSON object into a Manifest and validates it. A decoding error
// (malformed JSON, a value of the wrong type, a non-integral or out-of-range
// integer, a publishedAt or expiresAt that is not RFC 3339 text, anything but white space
// after the object) gives an empty record and the JSON reader's error.
// Otherwise the decoded record comes back with Validate's result, also when
// that is an error. Keys match exactly, else regardless of letter case;
// unknown keys are ignored; a later duplicate wins; null leaves a field empty.
// No size limit is applied: the caller bounds the input.
ParseResult Parse(std::string_view data);

// True when `candidate` orders after `current` (compareVersions > 0).
bool IsUpdateAvailable(std::string_view candidate, std::string_view current);

// Orders two versions by their numeric fields (splitVersion), position by
// position, a missing field counting as 0. Returns -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b);

// The numeric fields of a version: white space trimmed at both ends, one
// leading lower-case "v" dropped, split at ".", "-" and "+" with no empty
// fields, each field its decimal value when it is all digits and fits a
// signed 64-bit integer, else 0. Empty for an empty or separator-only version.
std::vector<int64_t> splitVersion(std::string_view version);

}  // namespace kestrilo::manifest
