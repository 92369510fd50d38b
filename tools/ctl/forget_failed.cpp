// kestrilo-ctl forget-failed: lets releases that failed to start here be
// offered again, and forgets their missed ready times, so that each starts
// over as a release never tried here.
#include "tools/ctl/ctl_internal.h"
#include "update/install_record.h"

namespace kestrilo::ctl {

int ForgetFailed(const platform::AppPaths& paths, const std::string& version, std::ostream& out, std::ostream& err) {
  size_t forgotten = 0;
  size_t missed = 0;
  Error e = update::ChangeReleaseRecord(paths.StateDir, [&](update::ReleaseRecord& r) {
    forgotten = std::erase_if(r.Failed,
                              [&](const update::FailedRelease& f) { return version.empty() || f.Version == version; });
    missed = std::erase_if(
        r.MissedReady, [&](const update::MissedReadyRelease& m) { return version.empty() || m.Version == version; });
    return forgotten + missed > 0;
  });
  if (e) {
    err << "kestrilo-ctl: forget-failed: " << e.text() << "\n";
    return kExitFailure;
  }
  if (forgotten == 0 && missed == 0) {
    out << (version.empty() ? std::string("no failed release is recorded")
                            : "no failed release of version " + version + " is recorded")
        << "\n";
    return kExitOK;
  }
  if (forgotten > 0) {
    out << "forgot " << forgotten << (forgotten == 1 ? " failed release" : " failed releases")
        << "; the next check offers " << (forgotten == 1 ? "it" : "them") << " again (kestrilo-ctl check)\n";
  }
  if (missed > 0) {
    out << "forgot " << missed << (missed == 1 ? " missed ready time" : " missed ready times")
        << "; the next start has the usual ready timeout\n";
  }
  return kExitOK;
}

}  // namespace kestrilo::ctl
