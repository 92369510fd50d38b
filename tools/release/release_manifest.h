// The manifest of a packed release: what the launcher reads to find, verify
// and (with a signing key) trust the archive, and the change of its rollout
// once it is published.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"
#include "tools/release/release.h"
#include "worker/verify.h"

namespace kestrilo::release {

// The manifest of the archive with `digest`, published at `url`, for the
// version, channel, platform, publication time and release controls of
// `options` (the controls only when set), listing `deltas`. With
// `signing_key` (else null) it also carries `signature`, the key's Ed25519
// signature of worker::SignedMessage, with deltas `deltasSignature`, its
// signature of worker::DeltasSignedMessage, `manifestSignature`, its
// signature of worker::ManifestSignedMessage, and `signatureKey`, its public
// half. With options.ExpiresIn, `expiresAt` is publishedAt that much later.
// Fails only when signing does.
Result<manifest::Manifest> DescribeRelease(const PackOptions& options, const std::string& url,
                                           const worker::FileDigest& digest, std::vector<manifest::Delta> deltas,
                                           EVP_PKEY* signing_key);

// What SetRolloutPercent changed.
struct RolloutChange {
  std::string Version;            // the release's version
  std::optional<int64_t> Before;  // its rolloutPercent before, when it had one
};

// Sets the rollout share of the published manifest at `path` to `percent`
// (0 to 100; 100 is written as 100, 0 halts the rollout), without repacking: the one
// "rolloutPercent" member gets the new value (members whose names differ
// only in letter case, which the launcher would read as the same, are
// folded into it; a manifest without one gets it before "minimumVersion",
// else last, where pack puts it), and every other member stays as it was,
// unknown ones and their order included. The share is not in the first form
// of the signed message, so `signature` stays valid as it is; the whole
// manifest's signature covers it. With `signing_key` (the key that signed
// the manifest) `manifestSignature` is made anew over the changed manifest,
// in its place or last; without one a manifest that carries it is refused,
// and one that does not keeps its signatures unchanged. A link is followed:
// the file it leads to is changed, and stays a link's target.
//
// The file is rewritten whole in the packer's layout (two-space indent, a
// final line feed) through an atomic write with its mode as it was, and
// flushed with its directory. Refused, and the file left untouched:
//   "<what> %q is not a whole number from 0 to 100"   (RolloutPercentError,
//                                                       what "percent")
//   "open <path>: ..."                                (cannot be opened)
//   "manifest <path> is not a regular file"
//   "manifest <path> is larger than the %d bytes a launcher reads"
//   "manifest <path> would grow larger than the %d bytes a launcher reads"
//   "manifest <path> is not valid: <reason>"   (manifest::Parse's error)
//   "manifest <path> is signed whole (manifestSignature): --signing-key is needed"
//   "manifest <path> is not signed by the --signing-key given"
// and the errors of the read and of the write.
Result<RolloutChange> SetRolloutPercent(const std::string& path, int64_t percent, EVP_PKEY* signing_key = nullptr);

}  // namespace kestrilo::release
