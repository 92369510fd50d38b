// The jobs of kestrilo-ctl, one file each, and what they share: the exchange
// with the running launcher, and the look at the layout on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ipc/contract.h"
#include "platform/app_paths.h"
#include "tools/ctl/ctl.h"
#include "update/pointer.h"

namespace kestrilo::ctl {

// How long each exchange with the launcher may take: a status answer is
// immediate, a check fetches the manifest, an apply downloads the release.
inline constexpr Duration kStatusDeadline = std::chrono::seconds(5);
inline constexpr Duration kCheckDeadline = std::chrono::minutes(2);
inline constexpr Duration kApplyDeadline = std::chrono::minutes(30);

// launcher.cpp: talking to the running launcher.

std::string SessionPath(const platform::AppPaths& paths);

// One exchange with the running launcher. A missing session file reads as
// "no running launcher: no session file at <path>", and one left by a
// launcher that has ended (ipc::IsStaleSession) as "no running launcher: the
// session file at <path> is stale", whose cause is the dial's error.
Result<ipc::response> Call(const platform::AppPaths& paths, const std::string& command, Duration deadline,
                           json::Value payload = json::Value::Object());

// What the running launcher says, when one answers; nothing when none runs
// or it cannot be asked.
std::optional<ipc::Status> LauncherStatus(const platform::AppPaths& paths);

// status, check, apply: sends `command` and shows the status of the answer;
// an answer with "ok" false is a failure with its error text, and so is a
// status in the state "error" when `error_state_fails` (a check that could
// not be made).
int Command(const platform::AppPaths& paths, const std::string& word, Duration deadline, bool as_json,
            std::ostream& out, std::ostream& err, bool error_state_fails = false,
            json::Value payload = json::Value::Object());

// channel [NAME]: the channel the running launcher follows, or has it follow
// NAME from its next check on ("set-channel"); a refusal is a failure with
// its error text.
int Channel(const platform::AppPaths& paths, const std::string& name, std::ostream& out, std::ostream& err);

// layout.cpp: the layout on disk, as the clean-ups see it.

// Bytes of the regular files under `dir`, links not followed (`dir` itself
// included: a link counts nothing).
uintmax_t DiskUsed(const std::filesystem::path& dir);
std::string HumanBytes(uintmax_t n);

// The entries of `dir`, sorted; none when it cannot be listed.
std::vector<std::filesystem::path> Entries(const std::string& dir);

// The directories the clean-ups look into, with what each is.
struct LayoutDirPath {
  platform::LayoutDir kind;
  std::string path;
};
std::vector<LayoutDirPath> LayoutDirs(const platform::AppPaths& paths);

// Whether the running launcher writes into the layout beside what the
// pointer names: it downloads an artifact, or it verifies and unpacks one
// and has not yet recorded it pending (its StagingVersion).
bool IsDownloading(const std::optional<ipc::Status>& status);
bool IsStaging(const std::optional<ipc::Status>& status);

// What the clean-ups keep: the pointer's live set (update::LiveSetOf), and
// the versions a running launcher names: the one it runs, the pending one,
// the available one and the one it stages.
platform::LiveSet LiveSetOf(const platform::AppPaths& paths, const update::CurrentPointer* pointer,
                            const std::optional<ipc::Status>& launcher);

// doctor.cpp: checks the layout on disk and lists the releases that failed
// to start here; exit 1 when it found a problem.
int Doctor(const platform::AppPaths& paths, std::ostream& out);

// prune.cpp: removes installed versions and downloads that nothing live
// names (update::PruneLayout, which holds the layout lock), keeping what the
// running launcher names too; refuses while it downloads or stages.
int Prune(const platform::AppPaths& paths, bool dry_run, std::ostream& out, std::ostream& err);

// log.cpp: kestrilo-ctl log: the last `count` lines of the launcher's log
// file (and the file before it).
int Log(const platform::AppPaths& paths, int64_t count, std::ostream& out, std::ostream& err);

// forget_failed.cpp: forgets the failed releases (all, or those of
// `version`).
int ForgetFailed(const platform::AppPaths& paths, const std::string& version, std::ostream& out, std::ostream& err);

// install.cpp: install SOURCE VERSION, `args` holding the two. Unpacks
// SOURCE (a version directory, packed and unpacked with the packer's and the
// launcher's rules, or a release archive) as VERSION into the versions
// directory and writes the first pointer naming it, under the layout lock.
// Refused, with nothing left behind, when VERSION is not a version name
// (platform::IsVersionName), SOURCE is neither a directory nor a file, the
// layout has a pointer already, the version directory exists, or the
// unpacking or the executable check fails.
int Install(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out,
            std::ostream& err);

}  // namespace kestrilo::ctl
