// The manifest of a packed release: what the launcher reads to find, verify
// and (with a signing key) trust the archive.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"
#include "tools/release/release.h"
#include "worker/verify.h"

namespace kestrilo::release {

// The manifest of the archive with `digest`, published at `url`, for the
// version, channel, platform and publication time of `options`, listing
// `deltas`. With `signing_key` (else null) it also carries `signature`, the
// key's Ed25519 signature of update::SignedMessage (the second form when
// there are deltas), and `signatureKey`, its public half. Fails only when
// signing does.
Result<manifest::Manifest> DescribeRelease(const PackOptions& options, const std::string& url,
                                           const update::FileDigest& digest, std::vector<manifest::Delta> deltas,
                                           EVP_PKEY* signing_key);

}  // namespace kestrilo::release
