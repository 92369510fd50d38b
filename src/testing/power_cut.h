// The states a power cut may leave behind, built from the steps that the
// programs' recording seam logged (base/crash_point.h).
//
// The model: whatever was written to a file before a completed flush of it is
// there after the cut; what was written after it may be lost, cut short or
// zeroed. A create, rename, unlink, mkdir or symlink in a directory is there
// once the directory (or a tree above it) was flushed; before that the
// directory's changes since its last flush may have happened up to any one of
// them, each directory on its own. A rename within one directory happens
// whole or not at all; one between two directories is a change in each.
//
// PowerCutModel replays the steps over a snapshot of a tree and, after each
// step, lists the distinct states a cut there may leave: the state as it
// stands (what a kill leaves), the state as last flushed, each directory on
// its own either way, each unflushed file zeroed or lost, and seeded random
// mixtures. A state is a flat map of relative paths to entries; Write puts one
// on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kestrilo::test {

// One line of the recording seam's log.
struct DiskStep {
  std::string op;
  std::string path;
  std::string arg;
  int64_t number = 0;
};
// The steps logged in `log`, in order; a line that does not parse is skipped.
std::vector<DiskStep> ReadDiskSteps(const std::string& log);
std::string Describe(const DiskStep& step);

// One entry of a state: a directory, a file with its bytes and mode, or a
// link with its text.
struct CutEntry {
  char kind = 'f';  // 'd', 'f' or 'l'
  mode_t mode = 0;
  std::shared_ptr<const std::string> data;  // a file's bytes, a link's text
};
// Directories compare by kind alone: their modes follow the umask.
bool operator==(const CutEntry& a, const CutEntry& b);
using CutState = std::map<std::string, CutEntry>;  // relative path -> entry

// A digest of the state, to tell distinct states apart.
std::string Fingerprint(const CutState& state);
// Writes `state` under `dest`, which must not exist yet (its parents must).
// Empty on success, else what failed.
std::string Write(const CutState& state, const std::string& dest);
// The entries of `state` under `prefix` ("App/versions/1.1.0"), with paths
// relative to it.
CutState Subtree(const CutState& state, const std::string& prefix);
// The tree under `root` on disk as a state; names for which `skip` holds
// (relative paths) are left out.
CutState ReadTree(const std::string& root, bool (*skip)(const std::string& rel) = nullptr);

class PowerCutModel {
 public:
  // The tree under `root` (absolute, as the steps name it) as `initial`
  // holds it, all of it durable.
  PowerCutModel(std::string root, const CutState& initial);
  ~PowerCutModel();
  PowerCutModel(const PowerCutModel&) = delete;
  PowerCutModel& operator=(const PowerCutModel&) = delete;

  // Applies one step. Steps outside the root, and steps on names the model
  // does not know (the state was made outside the seam), change nothing and
  // are counted in ignored().
  void Apply(const DiskStep& step);
  size_t ignored() const { return ignored_; }

  // The states a cut now may leave, each with a short label of how it was
  // chosen; `random` seeded mixtures are added to the fixed ones. Duplicates
  // are not removed here.
  struct Labelled {
    std::string label;
    CutState state;
  };
  std::vector<Labelled> States(std::mt19937_64& rng, size_t random) const;

  // The state as it stands, everything written and renamed (what a kill
  // leaves).
  CutState Live() const;
  // The state as last flushed: every unflushed change lost.
  CutState Durable() const;

 private:
  struct Node;
  struct Choice;
  int lookup(const std::string& rel) const;
  int parentOf(const std::string& rel, std::string& name) const;
  int add(Node node);
  void change(int dir, std::vector<std::pair<std::string, int>> ops);
  void flushTree(int node, int depth);
  CutState materialize(const Choice& choice) const;
  void walk(const Choice& choice, int dir, const std::string& prefix, int depth, CutState& out) const;

  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;  // 0 is the root
  size_t ignored_ = 0;
};

}  // namespace kestrilo::test
