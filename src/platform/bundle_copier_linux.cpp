/*
 * Makes the in-process tree copy the one this system uses.
 */
#include "platform/bundle_copier.h"

namespace kestrilo::platform {

BundleCopier SystemBundleCopier() { return copyBundleTree; }

}  // namespace kestrilo::platform
