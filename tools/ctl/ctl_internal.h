// The commands of kestrilo-ctl that live in files of their own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/app_paths.h"
#include "tools/ctl/ctl.h"

namespace kestrilo::ctl {

// install SOURCE VERSION: `args` holds the two. Unpacks SOURCE (a version
// directory, packed and unpacked with the packer's and the launcher's rules,
// or a release archive) as VERSION into the versions directory and writes the
// first pointer naming it, under the layout lock. Refused, with nothing left
// behind, when VERSION is not a version name, SOURCE is neither a directory
// nor a file, the layout has a pointer already, the version directory exists,
// or the unpacking or the executable check fails.
int Install(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out,
            std::ostream& err);

}  // namespace kestrilo::ctl
