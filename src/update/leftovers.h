// Clearing what killed work left in the install tree.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrilo::update {

// Removes what a launcher or a bootstrap killed while it worked leaves under
// the update root: unpackings and bundle copies that never got their final
// name (either kind of staging directory in the versions directory,
// platform::IsStagingName, with everything in them) and downloads that never
// completed ("<name>.partial" in the downloads directory), except one that a
// later attempt may continue: a partial with its resume record beside it
// ("<name>.resume", ReadResumablePartial) stays, with that record. A record
// that does not make such a pair with its partial goes with it, and so do
// the temporaries of a record write that was killed. A name that is one
// of `named` (the versions the pointer names) is left alone, whatever it
// looks like. Nothing is followed through a link: a link of such a name is
// removed as a link (files::RemoveTree). Missing directories are fine. Only a
// caller that holds the layout lock (LayoutLock) and knows that no launcher
// downloads on this layout may call it: it would remove another's work in
// progress. Tries every name and returns the first failure.
Error RemoveLeftovers(const std::string& update_root, const std::vector<std::string>& named);

}  // namespace kestrilo::update
