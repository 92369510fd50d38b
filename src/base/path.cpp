/*
 * Reduces slash-separated paths to one normal form and takes them apart. CleanWith does the main
 * work: it splits the text into elements, folds them on a stack and writes them back with one
 * separator. Clean fixes that separator to "/", and Join, Dir, Abs and IsWithin rely on it, while
 * Base and Names slice the text as given. Symbolic links are not resolved, so folding "link/.."
 * can name another directory than the kernel would reach.
 */
#include "base/path.h"

#include <unistd.h>

#include <vector>

namespace kestrilo::path {

std::string CleanWith(std::string_view p, std::string_view separators, char out_sep) {
  if (p.empty()) return ".";
  auto is_sep = [&](char c) { return separators.find(c) != std::string_view::npos; };
  const bool rooted = is_sep(p[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels a name but never another "..": "a/../../b" pops "a", keeps the second ".."
      // and gives "../b". Above a root there is nothing, so "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? std::string(1, out_sep) : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += out_sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Clean(std::string_view p) { return CleanWith(p, "/", '/'); }

std::string Concat(std::initializer_list<std::string_view> parts, char sep) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += sep;
    joined += part;
  }
  return joined;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined = Concat(parts, '/');
  return joined.empty() ? joined : Clean(joined);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the slice so that "/a" gives "/"; without it the slice would be empty and
  // clean to ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::vector<std::string_view> Names(std::string_view p) {
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) names.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return names;
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd(4096, '\0');
  // On failure, such as a working directory too long for the buffer, a relative path stays
  // relative.
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return Clean(p);
  cwd.resize(cwd.find('\0'));
  return Join({cwd, p});
}

bool IsWithin(std::string_view root, std::string_view target) {
  std::string r = Clean(root);
  std::string t = Clean(target);
  if (t == r) return true;
  // This root already ends in the separator, so the test below would want a second slash and
  // reject "/etc".
  if (r == "/") return IsAbs(t);
  // The byte after the prefix must be a slash: "/a/b" holds "/a/b/c" but not "/a/bc". The size
  // test keeps that index in range.
  return t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/';
}

}  // namespace kestrilo::path
