/*
 * Models what a directory tree may look like after the power fails partway through a series of
 * disk operations. Steps parsed from a log go to Apply in log order, which updates a graph of
 * nodes holding both flushed and current names and bytes. States then picks, per directory and per
 * file, how much of the unflushed work survived, and walk turns each pick into a CutState, a map
 * from relative path to entry. The free functions carry such maps to and from a real disk, compare
 * them and reduce them to a short text. Byte buffers are shared by pointer between nodes and
 * states, so a buffer is changed only while nothing else holds it.
 */
#include "testing/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

namespace kestrilo::test {

namespace {

// Expects lower-case digits: "2f61" gives 2*16+15 = 47 and 6*16+1 = 97, which is "/a". A lone "-"
// stands for the empty string, because an empty field would vanish when the log line is split on
// blanks. An odd last digit is dropped.
std::string unhex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  out.reserve(hex.size() / 2);
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

// The holder is allocated once and not deleted, so it outlives the destructors of other static
// objects. Returning the same pointer each time lets new nodes compare equal by pointer and count
// as having nothing unflushed.
const std::shared_ptr<const std::string>& emptyData() {
  static const auto* empty = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *empty;
}

}  // namespace

std::vector<DiskStep> ReadDiskSteps(const std::string& log) {
  std::vector<DiskStep> steps;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string op, path, arg;
    int64_t number = 0;
    // A line with too few fields or a non-numeric last one is skipped, such as a last line cut off
    // early. A log that can't be opened gives an empty list.
    if (!(fields >> op >> path >> arg >> number)) continue;
    steps.push_back({op, unhex(path), unhex(arg), number});
  }
  return steps;
}

std::string Describe(const DiskStep& step) {
  std::string out = step.op + " " + step.path;
  if (step.op == "rename" || step.op == "symlink") out += " " + step.arg;
  if (step.op == "write") out += " @" + std::to_string(step.number) + "+" + std::to_string(step.arg.size());
  return out;
}

namespace {

// A large file (a launcher binary in a bundle) is hashed from its size, its
// end and 64 samples spread over it: the states of one run tell such files
// apart by how much was written and whether its tail was zeroed, and hashing
// every byte of every state would cost more than the rest of the replay.
size_t dataHash(const std::string& data) {
  constexpr size_t kWhole = 1 << 20, kSample = 1024, kSamples = 64;
  if (data.size() <= kWhole) return std::hash<std::string>{}(data);
  std::string picked;
  // The spacing is divided first and then multiplied, so samples sit at whole multiples of it. For
  // 2 MiB it is (2097152 - 1024) / 64 = 32752, and the last sample starts at 63 * 32752 = 2063376,
  // well inside the data. The size check above keeps the subtractions from wrapping.
  for (size_t i = 0; i < kSamples; ++i) picked.append(data, (data.size() - kSample) / kSamples * i, kSample);
  picked.append(data, data.size() - 4 * kSample, 4 * kSample);
  return std::hash<std::string>{}(picked);
}

}  // namespace

// Entries are taken in map order, so equal states give equal text. Directory modes count here
// although operator== ignores them, so two states that compare equal can still have different
// fingerprints. Beyond 1 MiB a difference that falls between the samples doesn't show.
std::string Fingerprint(const CutState& state) {
  std::string text;
  for (const auto& [path, e] : state) {
    text += path;
    text += '\0';
    text += e.kind;
    text += std::to_string(e.mode);
    text += '\0';
    if (e.data) text += std::to_string(dataHash(*e.data)) + ":" + std::to_string(e.data->size());
    text += '\n';
  }
  return std::to_string(std::hash<std::string>{}(text)) + "/" + std::to_string(text.size());
}

// Returns an empty string on success, else a message for the first failure, leaving what was
// already written in place. dest must not exist yet, and each file or link entry must have data.
std::string Write(const CutState& state, const std::string& dest) {
  if (mkdir(dest.c_str(), 0755) != 0) return "mkdir " + dest + ": " + std::strerror(errno);
  // The map's order puts every directory before what it holds.
  for (const auto& [rel, e] : state) {
    const std::string p = dest + "/" + rel;
    if (e.kind == 'd') {
      if (mkdir(p.c_str(), 0755) != 0) return "mkdir " + p + ": " + std::strerror(errno);
    } else if (e.kind == 'l') {
      if (symlink(e.data->c_str(), p.c_str()) != 0) return "symlink " + p + ": " + std::strerror(errno);
    } else {
      // Opened as 0600 whatever the entry's mode; the real mode is set by fchmod after the bytes
      // are in, which the umask doesn't trim.
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return "open " + p + ": " + std::strerror(errno);
      const std::string& data = *e.data;
      size_t done = 0;
      // write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
      // file skips it.
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
          close(fd);
          return "write " + p + ": " + std::strerror(errno);
        }
        done += static_cast<size_t>(n);
      }
      fchmod(fd, e.mode & 07777);
      close(fd);
    }
  }
  // Directory modes last, so that a read-only one could still be filled.
  for (const auto& [rel, e] : state) {
    // The owner's bits are added so that the tree can still be entered and removed: 0555 becomes
    // 0755.
    if (e.kind == 'd') chmod((dest + "/" + rel).c_str(), (e.mode & 07777) | 0700);
  }
  return "";
}

// Directories match on kind alone, since Write may have widened their modes. For the rest, equal
// pointers settle the matter without reading the bytes.
bool operator==(const CutEntry& a, const CutEntry& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == 'd') return true;
  return a.mode == b.mode && (a.data == b.data || (a.data && b.data && *a.data == *b.data));
}

// The slash added to the prefix keeps "ab/x" out of the subtree of "a", and leaves out the entry
// for "a" itself. Keys that share a prefix are adjacent in the map, so the loop can stop at the
// first mismatch. "a/b" comes out as "b".
CutState Subtree(const CutState& state, const std::string& prefix) {
  CutState out;
  const std::string under = prefix + "/";
  for (auto it = state.lower_bound(under); it != state.end() && it->first.starts_with(under); ++it) {
    out[it->first.substr(under.size())] = it->second;
  }
  return out;
}

namespace {

// Adds to out rather than replacing it. What can't be opened or examined is left out without an
// error, as are sockets, pipes and devices.
void readTreeInto(const std::string& dir, const std::string& rel, bool (*skip)(const std::string&), CutState& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closed before the recursion, so a deep tree doesn't hold one descriptor open per level.
  closedir(d);
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    // Skipping a directory also skips all beneath it, as the recursion comes later.
    if (skip != nullptr && skip(r)) continue;
    const std::string p = dir + "/" + name;
    struct stat st;
    // lstat describes a link itself, so links are recorded as links and not followed.
    if (lstat(p.c_str(), &st) != 0) continue;
    CutEntry e;
    e.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
      out[r] = e;
      readTreeInto(p, r, skip, out);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      std::string text(4096, '\0');
      ssize_t n = readlink(p.c_str(), text.data(), text.size());
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
      e.data = std::make_shared<const std::string>(std::move(text));
      out[r] = e;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream data;
      // For an empty file this sets the stream's fail bit, but str() still gives the empty string
      // that is wanted.
      data << in.rdbuf();
      e.data = std::make_shared<const std::string>(data.str());
      out[r] = e;
    }
  }
}

}  // namespace

CutState ReadTree(const std::string& root, bool (*skip)(const std::string& rel)) {
  CutState out;
  readTreeInto(root, "", skip, out);
  return out;
}

// ---- the model

struct PowerCutModel::Node {
  char kind = 'f';
  mode_t mode = 0;
  // A file's bytes as last flushed and as they stand; a link's text in both.
  // What stands is changed in place while nothing else shares it.
  std::shared_ptr<const std::string> durable = emptyData();
  // A file has unflushed writes exactly when this pointer differs from durable; the bytes aren't
  // compared.
  std::shared_ptr<const std::string> current = emptyData();
  // A directory's names as last flushed, its changes since (each a set of
  // names that change together: a name to a node, or -1 for none), and its
  // names as they stand.
  std::map<std::string, int> flushed;
  // Order matters: flushed with all these sets applied in turn gives names. Each step that touches
  // one of the three must keep that true.
  std::vector<std::vector<std::pair<std::string, int>>> pending;
  std::map<std::string, int> names;
};

// Per directory, how many of its pending changes happened; per file, what
// its bytes are: 0 as flushed, 1 as they stand, 2 cut short, 3 the
// unflushed part zeroed.
struct PowerCutModel::Choice {
  // A count of changes from the start of pending, not a selection among them. A directory missing
  // here keeps none, and a file missing below has its flushed bytes.
  std::map<int, size_t> kept;
  std::map<int, int> content;
  // While these two flags are true the maps above are not consulted, so a default Choice means the
  // tree as it stands.
  bool all_kept = true;
  bool all_current = true;
};

// Node 0 is the root, which lookup and materialize rely on. The initial entries count as flushed,
// and an entry whose parent isn't there is skipped.
PowerCutModel::PowerCutModel(std::string root, const CutState& initial) : root_(std::move(root)) {
  Node top;
  top.kind = 'd';
  top.mode = 0755;
  nodes_.push_back(std::make_unique<Node>(std::move(top)));
  for (const auto& [rel, e] : initial) {
    std::string name;
    const int parent = parentOf(rel, name);
    if (parent < 0) continue;
    Node n;
    n.kind = e.kind;
    n.mode = e.mode;
    if (e.data) n.durable = n.current = e.data;
    const int id = add(std::move(n));
    nodes_[parent]->flushed[name] = id;
    nodes_[parent]->names[name] = id;
  }
}

PowerCutModel::~PowerCutModel() = default;

// The returned index is the node's lasting id. Nodes aren't removed after an unlink, since flushed
// names or pending changes may still refer to them. Each is allocated on its own, so a Node
// reference survives growth of the vector.
int PowerCutModel::add(Node node) {
  nodes_.push_back(std::make_unique<Node>(std::move(node)));
  return static_cast<int>(nodes_.size() - 1);
}

// Follows the names as they stand, not the flushed ones, and doesn't follow links. For "a/b" it
// finds "a" in node 0, then "b" in that node; -1 means a part is missing or a middle part isn't a
// directory.
int PowerCutModel::lookup(const std::string& rel) const {
  if (rel.empty()) return 0;
  int at = 0;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(start, slash - start);
    const Node& dir = *nodes_[at];
    if (dir.kind != 'd') return -1;
    auto it = dir.names.find(name);
    if (it == dir.names.end()) return -1;
    at = it->second;
    start = slash + 1;
  }
  return at;
}

// Only the parent has to exist; the last name need not. The empty path gives -1, so the root can't
// be created, removed or renamed.
int PowerCutModel::parentOf(const std::string& rel, std::string& name) const {
  const size_t slash = rel.rfind('/');
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int parent = lookup(slash == std::string::npos ? "" : rel.substr(0, slash));
  if (parent < 0 || nodes_[parent]->kind != 'd' || name.empty()) return -1;
  return parent;
}

// The ops become one pending entry, so they survive or are lost together. They are applied in
// order, which is why a rename lists the removal first: renaming a name to itself then keeps it.
void PowerCutModel::change(int dir, std::vector<std::pair<std::string, int>> ops) {
  Node& d = *nodes_[dir];
  for (const auto& [name, id] : ops) {
    if (id < 0) {
      d.names.erase(name);
    } else {
      d.names[name] = id;
    }
  }
  d.pending.push_back(std::move(ops));
}

// Flushes bytes and names of the whole live subtree. The depth limit bounds the recursion.
void PowerCutModel::flushTree(int node, int depth) {
  Node& n = *nodes_[node];
  n.durable = n.current;
  if (n.kind != 'd' || depth > 64) return;
  n.flushed = n.names;
  n.pending.clear();
  for (const auto& [name, id] : n.names) flushTree(id, depth + 1);
}

void PowerCutModel::Apply(const DiskStep& step) {
  const std::string under = root_ + "/";
  auto relOf = [&](const std::string& p, std::string& rel) {
    if (p == root_) {
      rel.clear();
      return true;
    }
    // Comparing with the slash included keeps "/r2/x" from counting as inside a root of "/r".
    if (!p.starts_with(under)) return false;
    rel = p.substr(under.size());
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    return true;
  };
  std::string rel;
  if (!relOf(step.path, rel)) {
    ++ignored_;
    return;
  }
  const std::string& op = step.op;
  if (op == "fsync" || op == "write" || op == "truncate" || op == "chmod" || op == "dirsync" || op == "treesync") {
    const int id = lookup(rel);
    if (id < 0) {
      ++ignored_;
      return;
    }
    Node& n = *nodes_[id];
    if (op == "fsync") {
      // Only the bytes become durable. A new file's name stays pending in its parent, so after
      // this the file can still be absent from a state until the parent is flushed.
      n.durable = n.current;
    } else if (op == "write" && n.kind == 'f') {
      // Written in place when nothing shares the bytes (a file of many
      // writes would otherwise be copied whole for each).
      std::shared_ptr<std::string> next = n.current.use_count() == 1 && n.current != emptyData()
                                              ? std::const_pointer_cast<std::string>(n.current)
                                              : std::make_shared<std::string>(*n.current);
      const size_t at = static_cast<size_t>(step.number);
      // A write past the end fills the gap with zeros: 3 bytes at offset 6 of a 4-byte file grow
      // it to 9, with bytes 4 and 5 zero.
      if (next->size() < at + step.arg.size()) next->resize(at + step.arg.size(), '\0');
      next->replace(at, step.arg.size(), step.arg);
      // A buffer held only by current can't be durable's, so the file still shows as dirty after a
      // write in place. Once flushed, or held by a returned state, the buffer is shared and the
      // next write copies it.
      n.current = std::move(next);
    } else if (op == "truncate" && n.kind == 'f') {
      auto next = std::make_shared<std::string>(*n.current);
      next->resize(static_cast<size_t>(step.number), '\0');
      n.current = std::move(next);
    } else if (op == "chmod") {
      // Modes have no flushed counterpart, so the new one shows in every state built from now on
      // that includes the node.
      n.mode = static_cast<mode_t>(step.number);
    } else if (op == "dirsync" && n.kind == 'd') {
      // Fixes which names exist here, but neither the bytes of the files they lead to nor the
      // names in subdirectories.
      n.flushed = n.names;
      n.pending.clear();
    } else if (op == "treesync") {
      flushTree(id, 0);
    }
    return;
  }
  std::string name;
  const int parent = parentOf(rel, name);
  if (parent < 0) {
    ++ignored_;
    return;
  }
  Node& dir = *nodes_[parent];
  if (op == "mkdir" || op == "create" || op == "open" || op == "symlink") {
    // "open" of an existing name keeps its node and bytes, while "create" puts a new empty node
    // under the name. If that change is lost, the old node comes back with its own bytes.
    if ((op == "mkdir" || op == "open") && dir.names.count(name)) return;
    Node n;
    n.kind = op == "mkdir" ? 'd' : op == "symlink" ? 'l' : 'f';
    n.mode = op == "symlink" ? 0777 : static_cast<mode_t>(step.number) & 07777;
    if (op == "symlink") n.durable = n.current = std::make_shared<const std::string>(step.arg);
    change(parent, {{name, add(std::move(n))}});
  } else if (op == "unlink" || op == "rmdir") {
    if (!dir.names.count(name)) return;
    change(parent, {{name, -1}});
  } else if (op == "rename") {
    std::string to_rel, to_name;
    const int id = dir.names.count(name) ? dir.names.at(name) : -1;
    if (id < 0 || !relOf(step.arg, to_rel)) {
      ++ignored_;
      return;
    }
    const int to_parent = parentOf(to_rel, to_name);
    if (to_parent < 0) {
      ++ignored_;
      return;
    }
    if (to_parent == parent) {
      // One set for both names, so no state shows the rename half done.
      change(parent, {{name, -1}, {to_name, id}});
    } else {
      // Two directories have separate pending lists, so either half can be lost alone: a state may
      // show the node under both names or under neither.
      change(parent, {{name, -1}});
      change(to_parent, {{to_name, id}});
    }
  } else {
    ++ignored_;
  }
}

void PowerCutModel::walk(const Choice& choice, int dir, const std::string& prefix, int depth, CutState& out) const {
  // Changes kept in some directories and lost in others can form a loop. Rename b to a/b, a/b to
  // c, then a to c/a: if the root keeps nothing while the other two keep their first change, a
  // holds b and b holds a. The limit ends that descent.
  if (depth > 64) return;
  const Node& d = *nodes_[dir];
  std::map<std::string, int> names;
  if (choice.all_kept) {
    names = d.names;
  } else {
    names = d.flushed;
    auto it = choice.kept.find(dir);
    const size_t kept = it == choice.kept.end() ? 0 : std::min(it->second, d.pending.size());
    // Replays the oldest changes over the flushed names. With "a" flushed and pending "add tmp"
    // then "rename tmp to a", keeping 1 gives both names, and keeping 2 gives "a" alone with the
    // new node.
    for (size_t i = 0; i < kept; ++i) {
      for (const auto& [name, id] : d.pending[i]) {
        if (id < 0) {
          names.erase(name);
        } else {
          names[name] = id;
        }
      }
    }
  }
  for (const auto& [name, id] : names) {
    const Node& n = *nodes_[id];
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    CutEntry e;
    e.kind = n.kind;
    e.mode = n.mode;
    if (n.kind == 'd') {
      out[rel] = e;
      walk(choice, id, rel, depth + 1, out);
      continue;
    }
    e.data = n.current;
    if (n.kind == 'f' && n.durable != n.current) {
      int how = 1;
      if (!choice.all_current) {
        auto c = choice.content.find(id);
        how = c == choice.content.end() ? 0 : c->second;
      }
      const std::string& now = *n.current;
      // What counts as unflushed is only the part beyond the flushed length. With 4 bytes flushed
      // and 10 now, cutting short leaves 4 + 6/2 = 7 bytes, and zeroing leaves 10 with the last 6
      // zero. If the file hasn't grown, both leave the current bytes.
      const size_t keep = std::min(n.durable->size(), now.size());
      if (how == 0) {
        e.data = n.durable;
      } else if (how == 2 && now.size() > keep) {
        e.data = std::make_shared<const std::string>(now.substr(0, keep + (now.size() - keep) / 2));
      } else if (how == 3 && now.size() > keep) {
        std::string zeroed = now;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(keep), zeroed.end(), '\0');
        e.data = std::make_shared<const std::string>(std::move(zeroed));
      }
    }
    out[rel] = e;
  }
}

CutState PowerCutModel::materialize(const Choice& choice) const {
  CutState out;
  walk(choice, 0, "", 0, out);
  return out;
}

CutState PowerCutModel::Live() const { return materialize(Choice{}); }

CutState PowerCutModel::Durable() const {
  Choice none;
  none.all_kept = false;
  none.all_current = false;
  return materialize(none);
}

// The live tree comes first, and alone if nothing is unflushed. With one changed directory, one
// small dirty file and random = 5 there are 2 + 2 + 3 + 5 = 12 states. Some may be alike, as
// repeats aren't removed.
std::vector<PowerCutModel::Labelled> PowerCutModel::States(std::mt19937_64& rng, size_t random) const {
  std::vector<int> dirs, dirty;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Goes over all nodes, even unlinked ones, because a state that loses the unlink shows them
    // again.
    const Node& n = *nodes_[i];
    if (n.kind == 'd' && !n.pending.empty()) dirs.push_back(static_cast<int>(i));
    if (n.kind == 'f' && n.durable != n.current) dirty.push_back(static_cast<int>(i));
  }
  std::vector<Labelled> out;
  out.push_back({"as it stands", Live()});
  if (dirs.empty() && dirty.empty()) return out;
  out.push_back({"as last flushed", Durable()});
  // Describes the same tree as Live(), but spelled out per node so that a single entry can then be
  // changed.
  auto allKept = [&] {
    Choice c;
    c.all_kept = false;
    c.all_current = false;
    for (int d : dirs) c.kept[d] = nodes_[d]->pending.size();
    for (int f : dirty) c.content[f] = 1;
    return c;
  };
  for (int d : dirs) {
    Choice lost = allKept();
    lost.kept[d] = 0;
    out.push_back({"one directory's changes lost", materialize(lost)});
    Choice partly = allKept();
    // Can't wrap below zero, as dirs lists only directories with pending changes. With just one,
    // this equals the state before it.
    partly.kept[d] = nodes_[d]->pending.size() - 1;
    out.push_back({"one directory's last change lost", materialize(partly)});
  }
  for (int f : dirty) {
    // A large file's unflushed bytes cut or zeroed cost a copy of it a
    // state; lost whole (below, and in the mixtures) stands for them.
    if (nodes_[f]->current->size() > (8 << 20)) {
      Choice c = allKept();
      c.content[f] = 0;
      out.push_back({"one file's writes lost", materialize(c)});
      continue;
    }
    // 1 is left out because it would repeat the live tree.
    for (int how : {0, 2, 3}) {
      Choice c = allKept();
      c.content[f] = how;
      out.push_back({how == 0   ? "one file's writes lost"
                     : how == 2 ? "one file cut short"
                                : "one file zeroed",
                     materialize(c)});
    }
  }
  for (size_t r = 0; r < random; ++r) {
    Choice c;
    c.all_kept = false;
    c.all_current = false;
    // Both bounds are included, so a directory may lose everything or keep everything.
    for (int d : dirs) c.kept[d] = std::uniform_int_distribution<size_t>(0, nodes_[d]->pending.size())(rng);
    for (int f : dirty) {
      // Large files draw only 0 or 1, which share an existing buffer, while 2 and 3 could need a
      // new one.
      c.content[f] = nodes_[f]->current->size() > (8 << 20) ? std::uniform_int_distribution<int>(0, 1)(rng)
                                                             : std::uniform_int_distribution<int>(0, 3)(rng);
    }
    out.push_back({"a mixture", materialize(c)});
  }
  return out;
}

}  // namespace kestrilo::test
