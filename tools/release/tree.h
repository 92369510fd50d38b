// The packer's reading of a version directory: one entry per file, directory
// and link below it, and the refusals of whatever the launcher would not
// unpack back into the same tree. Everything here only reads the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrilo::release {

enum class EntryKind { kFile, kDirectory, kLink };

struct Entry {
  std::string name;  // stored name; a directory's ends in "/"
  EntryKind kind = EntryKind::kFile;
  uint32_t permissions = 0;  // the permission bits (07777)
  off_t size = 0;
  std::string source;  // a file's path on disk
  std::string text;    // a link's text
};

// The entries of the version directory `root`, in byte order of their
// stored names, after every check that the launcher's unpacking makes.
// Refused, with a line a publisher can act on, in this order: a `root` that
// is missing, not a directory or unreadable; a name holding ":" or "\" or
// nested deeper than the launcher unpacks; a file that cannot be opened for
// reading, or that is neither a regular file, a directory nor a link; a link
// whose text is absolute or that leads outside `root`, lexically or through
// other links of the tree; a tree holding no app executable (Kestrilo,
// Kestrilo.exe or Kestrilo.app/Contents/MacOS/Kestrilo).
Result<std::vector<Entry>> ReadVersionDir(const std::string& root);

// Refuses an output directory `out` that lies inside the version directory
// `dir` (or is it), comparing where both really are: through links, and for
// `out` as much of it as exists. The error names both as given.
Error CheckOutputOutside(const std::string& dir, const std::string& out);

}  // namespace kestrilo::release
