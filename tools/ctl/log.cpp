// kestrilo-ctl log: the end of the launcher's log file, the older file's
// lines first when the newer one holds fewer than asked for.
#include <string_view>
#include <vector>

#include "base/files.h"
#include "tools/ctl/ctl_internal.h"

namespace kestrilo::ctl {

namespace {

// The lines of `text`, each without its line feed; a last line without one
// (a write under way) is left out.
void appendLines(std::string_view text, std::vector<std::string_view>& lines) {
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    lines.push_back(text.substr(0, nl));
  }
}

}  // namespace

int Log(const platform::AppPaths& paths, int64_t count, std::ostream& out, std::ostream& err) {
  const std::string path = platform::LauncherLogPathIn(paths.StateDir);
  // Each file stays near 1 MiB; more than this is no log of ours.
  constexpr size_t kMaxBytes = 16 << 20;
  Result<std::string> newer = files::ReadRegularFile(path, kMaxBytes);
  if (!newer) {
    err << "kestrilo-ctl: no launcher log: " << newer.error().text() << "\n";
    return kExitFailure;
  }
  std::string older = files::ReadRegularFile(path + ".1", kMaxBytes).value_or("");
  std::vector<std::string_view> lines;
  appendLines(older, lines);
  appendLines(*newer, lines);
  const size_t from = lines.size() > static_cast<size_t>(count) ? lines.size() - static_cast<size_t>(count) : 0;
  for (size_t i = from; i < lines.size(); ++i) out << lines[i] << "\n";
  return kExitOK;
}

}  // namespace kestrilo::ctl
