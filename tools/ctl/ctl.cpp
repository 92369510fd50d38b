// kestrilo-ctl: the command line and the dispatch to its jobs, each in a file
// of its own (ctl_internal.h).
#include "tools/ctl/ctl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "ipc/contract.h"
#include "tools/ctl/ctl_internal.h"

namespace kestrilo::ctl {

namespace {

// Repeats values set elsewhere: the default of 50 lines is in Run, the exit statuses are in ctl.h.
// They must change together.
constexpr std::string_view kUsage =
    "usage: kestrilo-ctl COMMAND [OPTIONS]\n"
    "\n"
    "Looks at and steers the launcher of the install layout under\n"
    "KESTRILO_LAUNCHER_BASE_DIR (or the system's default layout).\n"
    "\n"
    "commands:\n"
    "  status [--json]    the running launcher's state, versions and download progress\n"
    "  check              ask the running launcher to check for an update now\n"
    "  apply              download and stage the available update; it is switched in\n"
    "                     at the next start of the launcher\n"
    "  apply --now        the same, then restart the app on the new version\n"
    "  channel [NAME]     the update channel the running launcher follows, or follow\n"
    "                     NAME from its next check on (kept in current.json; refused\n"
    "                     when KESTRILO_UPDATE_CHANNEL sets the channel)\n"
    "  doctor             check the install layout on disk, list the releases that\n"
    "                     failed to start here, and tell an app that stopped responding\n"
    "  install SOURCE VERSION\n"
    "                     the first install of this layout: unpacks SOURCE (a version\n"
    "                     directory or a release archive) as VERSION and writes the\n"
    "                     pointer that names it\n"
    "  forget-failed [VERSION]\n"
    "                     forget that releases (all, or those of VERSION) failed to start\n"
    "                     here, so that checks offer them again\n"
    "  prune [--dry-run]  remove installed versions that current.json does not name, and\n"
    "                     downloaded archives of releases that are unpacked already\n"
    "  log [--lines N]    the last N lines (default 50) of the launcher's log file, kept\n"
    "                     in the state directory with the life of updates and of the app\n"
    "  help, --help       this text\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

int usage(std::ostream& err, const std::string& why) {
  err << "kestrilo-ctl: " << why << " (see kestrilo-ctl --help)\n";
  return kExitUsage;
}

}  // namespace

Result<platform::AppPaths> LayoutPaths() {
  // A variable set to the empty string counts as unset and leads to the default layout.
  if (const char* base = std::getenv(platform::kBaseDirEnv); base != nullptr && *base != '\0') {
    return platform::AppPathsFromBase(base);
  }
  return platform::DefaultAppPaths("");
}

// Each command takes the flags it knows out of `opts` and runs its job only when nothing
// unexpected is left; a leftover becomes a usage error at the end. For "status --json --yaml",
// --json is taken out, --yaml stays, no job runs and the error names --yaml.
int Run(const std::vector<std::string>& args, const platform::AppPaths& paths, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "a command is required");
  const std::string& cmd = args[0];
  std::vector<std::string> opts(args.begin() + 1, args.end());
  // Takes `flag` out of the options; true when it was there.
  auto flag = [&](const char* f) {
    // Only the first occurrence goes, so a flag given twice leaves one behind and is refused as an
    // unexpected argument.
    auto it = std::find(opts.begin(), opts.end(), f);
    if (it == opts.end()) return false;
    opts.erase(it);
    return true;
  };
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out << kUsage;
    return kExitOK;
  }
  // Tested before the dispatch, so "prune --help" prints the text and removes nothing. It also
  // answers for a command that does not exist.
  if (flag("--help") || flag("-h")) {
    out << kUsage;
    return kExitOK;
  }
  // Stays -1 while no job has run; the last lines of the function rely on that.
  int status = -1;
  if (cmd == "status") {
    // The flag must be taken out before the test for leftovers, or --json itself would count as
    // one.
    bool as_json = flag("--json");
    if (opts.empty()) status = Command(paths, ipc::kCommandGetStatus, kStatusDeadline, as_json, out, err);
  } else if (cmd == "check") {
    // An operator's check is a person's: it is offered a release whatever its rollout share.
    if (opts.empty()) {
      // The `true` makes a status in the state "error" a failure: the launcher did answer, but the
      // check could not be made.
      status = Command(paths, ipc::kCommandCheckNow, kCheckDeadline, false, out, err, true,
                       json::Value::Object({{"userInitiated", json::Value(true)}}));
    }
  } else if (cmd == "apply") {
    bool now = flag("--now");
    if (opts.empty()) {
      status = Command(paths, now ? ipc::kCommandRestartAndApply : ipc::kCommandApplyOnRestart, kApplyDeadline, false,
                       out, err);
    }
  } else if (cmd == "channel") {
    // A leading "-" is read as a mistyped option, not as a name, so "channel --json" is a usage
    // error and never reaches the launcher. No name goes on as an empty string, which asks for the
    // current channel.
    if (opts.size() <= 1 && (opts.empty() || !opts[0].starts_with("-"))) {
      status = Channel(paths, opts.empty() ? "" : opts[0], out, err);
    } else {
      return usage(err, "channel takes at most one channel name");
    }
  } else if (cmd == "doctor") {
    if (opts.empty()) status = Doctor(paths, out);
  } else if (cmd == "install") {
    // A source whose name begins with "-" has to be written as "./-name". Whether the version is a
    // valid name is left to Install, which then fails with status 1, not 2.
    if (opts.size() != 2 || opts[0].starts_with("-") || opts[1].starts_with("-")) {
      return usage(err, "install takes the source (a version directory or a release archive) and its version");
    }
    status = Install(opts, paths, out, err);
  } else if (cmd == "forget-failed") {
    if (opts.size() <= 1 && (opts.empty() || !opts[0].starts_with("-"))) {
      status = ForgetFailed(paths, opts.empty() ? "" : opts[0], out, err);
    } else {
      return usage(err, "forget-failed takes at most one version");
    }
  } else if (cmd == "prune") {
    // A misspelt "--dryrun" stays in `opts` and stops the command, so it cannot turn a rehearsal
    // into a real removal.
    bool dry_run = flag("--dry-run");
    if (opts.empty()) status = Prune(paths, dry_run, out, err);
  } else if (cmd == "log") {
    int64_t lines = 50;
    // Only the exact pair is taken. "log --lines" without a count keeps its option and ends as an
    // unexpected argument.
    if (opts.size() == 2 && opts[0] == "--lines") {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // make a good count look bad.
      errno = 0;
      const long long n = std::strtoll(opts[1].c_str(), &end, 10);
      // "12x" stops at the x, "99999999999999999999" overflows and sets errno, and "0" and "-1"
      // fall below 1.
      if (opts[1].empty() || *end != '\0' || errno != 0 || n < 1) {
        return usage(err, "log --lines takes a count of lines above 0");
      }
      lines = n;
      // The pair is used up; clearing it lets the common test for leftovers below pass.
      opts.clear();
    }
    if (opts.empty()) status = Log(paths, lines, out, err);
  } else {
    return usage(err, "unknown command \"" + cmd + "\"");
  }
  // Still negative means that `opts` was not empty, so front() has an element. This holds only
  // while the jobs return no negative status themselves.
  if (status < 0) return usage(err, "unexpected argument \"" + opts.front() + "\" for " + cmd);
  return status;
}

}  // namespace kestrilo::ctl
