#include "platform/tree_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/path.h"

namespace kestrilo::platform {

namespace {

// Following a link's text through the links of the tree: Linux gives up
// after 40 links (macOS after 32), and nothing past that can be reached.
constexpr int kMaxLinkHops = 40;
// A bound on the work of following one link's text; a text that needs more
// is refused rather than proven.
constexpr size_t kMaxResolveSteps = 8192;

void pushNames(std::vector<std::string>& pending, std::string_view text) {
  const std::vector<std::string_view> names = path::Names(text);
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_back(*it);
}

}  // namespace

// The lexical check of each link alone is not enough: with "a/b/x" -> "../.."
// (the root itself), the text "b/x/../../../y" of "a/y" cleans to the root's
// "y" but leads three levels above the root.
Result<bool> LinkStaysInside(int root_fd, std::vector<std::string> at, std::string_view text) {
  std::vector<std::string> pending;  // names still to follow, the next one last
  pushNames(pending, text);
  int hops = 0;
  size_t steps = 0;
  std::string link_text(PATH_MAX, '\0');
  while (!pending.empty()) {
    if (++steps > kMaxResolveSteps) return false;
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(name));
    std::string rel;
    for (const std::string& part : at) {
      if (!rel.empty()) rel += '/';
      rel += part;
    }
    // A missing name, or one below a file, ends the system's resolution; the
    // rest is then followed lexically, which is stricter.
    struct stat st;
    if (fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return true;
    ssize_t n = readlinkat(root_fd, rel.c_str(), link_text.data(), link_text.size());
    if (n < 0) return Fail(Error::FromErrno("readlink", rel, errno));
    std::string_view target(link_text.data(), static_cast<size_t>(n));
    if (target.empty() || target[0] == '/') return false;
    at.pop_back();
    pushNames(pending, target);
  }
  return true;
}

}  // namespace kestrilo::platform
