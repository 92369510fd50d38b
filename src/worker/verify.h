// Proving that a downloaded artifact is exactly the file its manifest
// describes: its size and its SHA-256 digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::worker {

// The size and SHA-256 digest of a file's content.
struct FileDigest {
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal characters
};

// Reads the whole file at `path` through SHA-256, streaming (memory use does
// not grow with the file). Only a regular file is read, never through a link
// nor waiting on a FIFO (files::OpenRegularFile, with its "open <path>: ..."
// errors). Fails with the open or read error. Any thread.
Result<FileDigest> DigestFile(const std::string& path);

// Reads the whole file at `path`, streaming it through SHA-256 and counting
// its bytes (memory use does not grow with the file), opened as DigestFile
// opens it. Fails with
//   - the open or read error (a missing file satisfies IsNotExist);
//   - "size mismatch: got %d want %d" when the count differs from `size`
//     (the whole file is read first; the digest is then not compared);
//   - "sha256 mismatch: got %s" with the computed digest in lower-case
//     hexadecimal, unless it equals `sha256_hex` trimmed of white space at both
//     ends, compared without regard to letter case.
// Keeps no state; any thread.
Error VerifyFile(const std::string& path, int64_t size, std::string_view sha256_hex);

}  // namespace kestrilo::worker
