// Release signatures, off unless the build names trusted keys. A signature
// is Ed25519 over a fixed text made of the fields that decide what gets
// installed, so a release server that is not the publisher cannot make the
// launcher install anything else.
//
// The signed message of `signature`, each line ended by one line feed,
// unchanged since signatures began:
//   kestrilo-release-signature-v1
//   channel=<channel>
//   platform=<platform>
//   version=<version>
//   sha256=<sha256, white space trimmed at both ends, in lower case>
//   size=<size in decimal>
// It covers the archive alone, also in a manifest that lists deltas, so that
// a launcher that knows nothing of deltas keeps verifying every manifest. A
// manifest with deltas also carries `deltasSignature`, by the same key, over
// the second form: its own header line, the same five fields, then three
// lines per delta in the manifest's order, so that a delta is trusted exactly
// as the archive is:
//   kestrilo-release-signature-v2
//   channel=... platform=... version=... sha256=... size=...  (as above)
//   delta-from=<fromVersion>
//   delta-sha256=<sha256, trimmed and in lower case as above>
//   delta-size=<size in decimal>
// Neither covers the release controls, the URLs or the dates, so every
// manifest also carries `manifestSignature`, by the same key, over the third
// form, the whole manifest but its signatures: its own header line, then one
// line for each field in this order, set or not (an absent one has nothing
// after the "="), then four lines per delta in the manifest's order:
//   kestrilo-release-signature-v3
//   schemaVersion=<decimal>
//   channel=<channel>
//   platform=<platform>
//   version=<version>
//   publishedAt=<RFC 3339 in UTC ("Z"), fraction without trailing zeros>
//   expiresAt=<the same form>
//   url=<url>
//   sha256=<trimmed and in lower case as above>
//   size=<decimal>
//   packageKind=<packageKind>
//   artifactType=<artifactType>
//   rolloutPercent=<decimal>
//   minimumVersion=<minimumVersion>
//   releaseNotes-sha256=<SHA-256 of releaseNotes in lower-case hexadecimal;
//                        nothing when it is empty>
//   releaseNotesURL=<releaseNotesURL>
//   delta-from=<fromVersion>
//   delta-url=<url>
//   delta-sha256=<trimmed and in lower case>
//   delta-size=<decimal>
// Launchers built before it ignore it and keep verifying the first form; a
// launcher that knows it requires it when it trusts keys, so that a server
// cannot change who gets a release, how soon, from where or for how long
// while keeping the publisher's signature.
// A field holding a line feed or carriage return cannot be signed or
// verified. Keys are the standard base64 (with padding) of the 32-byte raw
// Ed25519 public key; a manifest's `signatureKey` is that text itself and its
// `signature` and `deltasSignature` the standard base64 of 64-byte signatures.
//
// Pure functions: no state, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace kestrilo::worker {

// The messages' first lines; a new layout gets a new line.
inline constexpr std::string_view kSignedMessageHeader = "kestrilo-release-signature-v1";
inline constexpr std::string_view kSignedMessageHeaderV2 = "kestrilo-release-signature-v2";
inline constexpr std::string_view kSignedMessageHeaderV3 = "kestrilo-release-signature-v3";

// "release signature is missing": a trusted key is set and the manifest
// lacks `signature` or `signatureKey`.
extern const Error ErrSignatureMissing;

// The first form for `release`, whatever deltas it lists; fails with
// "release field <name> holds a line break".
Result<std::string> SignedMessage(const manifest::Manifest& release);
// The second form for `release`, which lists deltas; fails as SignedMessage
// does, a delta's field named as "deltas[N].fromVersion" or
// "deltas[N].sha256".
Result<std::string> DeltasSignedMessage(const manifest::Manifest& release);
// The third form for `release`; fails as DeltasSignedMessage does, any
// field named as in the manifest ("deltas[N].url", ...).
Result<std::string> ManifestSignedMessage(const manifest::Manifest& release);

// Succeeds when `trusted_keys` is empty (signatures are not required), or when
// the manifest names one of them as `signatureKey` and its `signature` is that
// key's valid signature of SignedMessage. Errors, checked in this order:
// ErrSignatureMissing; "release signature key %q is not trusted";
// "release signature is not valid base64"; SignedMessage's error;
// "release signature does not match" (also for a signature or trusted key of
// the wrong length). Deltas are not looked at.
Error VerifyReleaseSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys);

// The same for the deltas: succeeds when `trusted_keys` is empty, or when
// `signatureKey` is one of them and `deltasSignature` is its valid signature
// of DeltasSignedMessage. Errors: "release deltas signature is missing",
// "release signature key %q is not trusted", "release deltas signature is
// not valid base64", DeltasSignedMessage's error, "release deltas signature
// does not match". A launcher that trusts keys takes no delta that fails
// this; the archive, signed on its own, is still there.
Error VerifyDeltasSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys);

// The same for the whole manifest: succeeds when `trusted_keys` is empty, or
// when `signatureKey` is one of them and `manifestSignature` is its valid
// signature of ManifestSignedMessage. Errors: "release manifest signature is
// missing", "release signature key %q is not trusted", "release manifest
// signature is not valid base64", ManifestSignedMessage's error, "release
// manifest signature does not match". Checked with VerifyReleaseSignature
// wherever that is: a manifest that fails it is refused whole.
Error VerifyManifestSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys);

}  // namespace kestrilo::worker
