// Pruning the install tree: removing the installed versions that nothing
// live names and the downloads that no release waits to be unpacked from.
// The launcher prunes on its own once a version has passed its probation;
// `kestrilo-ctl prune` runs the same core for operators.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/pointer.h"

namespace kestrilo::update {

// What a running launcher names beyond the pointer.
struct LauncherNames {
  // Kept as the pointer's versions are: the version it runs, the pending
  // one, the release it offers and the one it stages (empty texts ignored).
  std::vector<std::string> Versions;
  // The release it offers. While that version is not installed
  // (versions/<version> is missing), an archive or a resumable download in
  // downloads/ may be what it is staged from, and no download is removed.
  std::string AvailableVersion;
};

struct PruneOptions {
  // The update root: the directory that holds current.json, versions/ and
  // downloads/ (AppPaths::AppRoot).
  std::string AppRoot;
  // Nothing is removed; the report lists what would be.
  bool DryRun = false;
  // Called once, on the calling thread, with the layout lock held and before
  // the pointer is read: what a running launcher names beyond the pointer
  // (`kestrilo-ctl prune` asks it over IPC). Its error refuses the prune and
  // is returned unchanged, with nothing removed. Not set: only the pointer's
  // versions are kept, and downloads go whenever nothing else needs them.
  // It runs inside the layout lock's hold, so it takes only what the lock
  // order puts after that lock (in the launcher, the supervisor's mu).
  std::function<Result<LauncherNames>()> RunningLauncher;
  // How the layout lock is waited for, and who hears that the file system
  // has no lock support (LayoutLock::Acquire).
  PointerUpdateOptions Lock;
};

// One entry removed (or, in a dry run, that would be), with the bytes of the
// regular files it held (EntryBytes).
struct PrunedEntry {
  std::string Path;
  uintmax_t Bytes = 0;

  friend bool operator==(const PrunedEntry&, const PrunedEntry&) = default;
};

struct PruneReport {
  // In the order of removal: the versions directory's entries by name, then
  // the downloads directory's.
  std::vector<PrunedEntry> Removed;
  // What could not be done, in order: an entry that could not be removed
  // ("remove <path>: <reason>", and it is not in Removed), a layout
  // directory that could not be listed or is no directory ("open <dir>:
  // <reason>"), a flush of a directory removed from ("sync <dir>: ...").
  std::vector<Error> Failures;

  // The sum of Removed's bytes.
  uintmax_t BytesFreed() const;
};

// Removes from the layout under `options.AppRoot`, as the one owner of the
// install tree for the whole call (LayoutLock, taken first and held until
// the directories are flushed): it asks `options.RunningLauncher`, reads the
// pointer, decides and removes within the one hold, so that no version is
// made or named meanwhile.
//
//   - versions/: every entry that the pointer (current, previous, last known
//     good and pending, with their recorded directories: LiveSetOf) and the
//     running launcher do not name (platform::LiveSet::Holds), whatever
//     other name or kind it has; staging directories of either kind are left
//     to the start-time clean-up (RemoveLeftovers);
//   - downloads/, unless the running launcher offers a release that is not
//     installed: every downloaded archive or delta, and every download that a
//     later attempt could continue (ReadResumablePartial), its resume record
//     first and then its partial file. Every version the pointer records is
//     unpacked already, so no archive is needed by one. Other partial files,
//     resume records and temporaries are the start-time clean-up's, and
//     directories are nothing a download makes: left alone.
//
// An entry is removed as what it is, never through a link (files::RemoveTree):
// a link or a FIFO where a version or an archive should be goes as that link
// or FIFO, and what a link leads to stays. A versions or downloads directory
// that is itself a link is not listed ("open <dir>: too many levels of
// symbolic links" among the failures); a missing one holds nothing. After
// removing, each directory removed from is flushed, so that what the report
// lists stays removed after a power cut.
//
// Fails, with nothing removed, with the layout lock's error (nothing read),
// the RunningLauncher error, or the pointer's (ReadCurrentPointer: without a
// readable pointer nothing is known to be live). Otherwise returns the
// report, whose Failures say what was left. A caller that holds the layout
// lock must not call it (the lock is not recursive). Blocks for the removal
// and the flushes: call it off any thread that must answer quickly.
Result<PruneReport> PruneLayout(const PruneOptions& options);

// The bytes of the regular files at `path` and under it, links never
// followed (a link counts nothing); 0 for what cannot be looked at.
uintmax_t EntryBytes(const std::string& path);

}  // namespace kestrilo::update
