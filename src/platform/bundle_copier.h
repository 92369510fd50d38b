// Copying a macOS app bundle, a whole directory tree, into the install
// layout. The bootstrap takes the copier as a parameter so that tests can
// drive the copy (and its failures) on any system.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kestrilo::platform {

// Copies the directory tree at `source` to `destination`, which must not
// exist yet (its parent must). On success the copy is on stable storage. On
// failure it may have left part of the tree at `destination`; the caller
// removes it.
using BundleCopier = std::function<Error(const std::string& source, const std::string& destination)>;

// "bundle symlink escapes app bundle": a link in the bundle, followed from
// where it lies (through the bundle's other links), leads outside the bundle.
extern const Error ErrBundleSymlinkEscapes;

// The copier of the system we run on: `/usr/bin/ditto` on macOS, copyBundleTree
// elsewhere.
BundleCopier SystemBundleCopier();

// Our own tree copy. Directories are made with the source's permission bits,
// regular files are copied with theirs (set exactly, whatever the umask), and
// symbolic links are made as links with the same text; no link is ever
// followed, and nothing is written through one. A link whose text is empty or
// absolute, or that leads outside the copy (lexically where it lies, or through
// the copy's other links once the whole tree is there), fails the copy with
// "%q: " (its path below `source`) followed by ErrBundleSymlinkEscapes. Any
// other kind of entry fails with "%q: unsupported file type". The source
// itself may be reached through a link. The written tree is flushed to stable
// storage before success is returned. Errors of the file system pass through.
Error copyBundleTree(const std::string& source, const std::string& destination);

}  // namespace kestrilo::platform
