// kestrilo-ctl forget-failed: lets releases that failed to start here be
// offered again.
#include "tools/ctl/ctl_internal.h"
#include "update/install_record.h"

namespace kestrilo::ctl {

int ForgetFailed(const platform::AppPaths& paths, const std::string& version, std::ostream& out, std::ostream& err) {
  size_t forgotten = 0;
  Error e = update::ChangeReleaseRecord(paths.StateDir, [&](update::ReleaseRecord& r) {
    forgotten = std::erase_if(r.Failed,
                              [&](const update::FailedRelease& f) { return version.empty() || f.Version == version; });
    return forgotten > 0;
  });
  if (e) {
    err << "kestrilo-ctl: forget-failed: " << e.text() << "\n";
    return kExitFailure;
  }
  if (forgotten == 0) {
    out << (version.empty() ? std::string("no failed release is recorded")
                            : "no failed release of version " + version + " is recorded")
        << "\n";
    return kExitOK;
  }
  out << "forgot " << forgotten << (forgotten == 1 ? " failed release" : " failed releases")
      << "; the next check offers " << (forgotten == 1 ? "it" : "them") << " again (kestrilo-ctl check)\n";
  return kExitOK;
}

}  // namespace kestrilo::ctl
