// Following a symbolic link's text inside a tree the way the system would,
// to tell whether it leads outside. Used wherever a tree that came from
// outside (an unpacked archive, a copied app bundle) is made on our disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrilo::platform {

// Whether following `text` from the directory `at` (names below the root,
// which is open as `root_fd`) through the links of the tree stays inside the
// root. Names that do not exist are followed lexically, which is stricter
// than the system; an absolute or empty link text met on the way, a ".."
// above the root, or more work than a bound allows count as outside; more
// links in a row than the system follows count as inside (nothing past them
// can be reached). Fails only when a link cannot be read.
Result<bool> LinkStaysInside(int root_fd, std::vector<std::string> at, std::string_view text);

}  // namespace kestrilo::platform
