// Clearing what killed work left in the install tree.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/app_paths.h"
#include "update/pointer.h"

namespace kestrilo::update {

// Removes what a launcher or a bootstrap killed while it worked leaves under
// the update root: unpackings and bundle copies that never got their final
// name (either kind of staging directory in the versions directory,
// platform::IsStagingName, with everything in them) and downloads that never
// completed ("<name>.partial" in the downloads directory), except one that a
// later attempt may continue: a partial with its resume record beside it
// ("<name>.resume", ReadResumablePartial) stays, with that record. A record
// that does not make such a pair with its partial goes with it, and so do
// the temporaries of a record write that was killed. Names are told apart by
// platform::Classify. What `live` holds (LiveSet::Holds: a live version, a
// live directory or one that holds it) is left alone, whatever it looks
// like, and so is a download entry named as a live version. Nothing is
// followed through a link: a link of such a name is removed as a link (files::RemoveTree). Missing directories are
// fine. Only a caller that holds the layout lock (LayoutLock) and knows that no launcher downloads on this layout may
// call it: it would remove another's work in progress. Tries every name and returns the first failure.
Error RemoveLeftovers(const std::string& update_root, const platform::LiveSet& live);
// The same with only the versions `named` live (empty names ignored).
Error RemoveLeftovers(const std::string& update_root, const std::vector<std::string>& named);

// The live set that `pointer` records: the current and previous versions
// with their recorded directories, the last known good and pending versions
// with their own directories (VersionDirOf under `app_root`).
platform::LiveSet LiveSetOf(const std::string& app_root, const CurrentPointer& pointer);

}  // namespace kestrilo::update
