// A scratch directory for a test, removed with its content when destroyed.
#pragma once

#include <string>
#include <string_view>

namespace kestrilo::test {

// Removes a tree that may hold read-only directories (a copied bundle does).
void RemoveTree(const std::string& path);

class TempDir {
 public:
  // Made under /tmp with a short name, since Unix socket paths inside it
  // must stay short. `prefix` names the test in a listing of /tmp; the
  // directory is resolved, so paths built from it compare equal to what
  // the system reports.
  explicit TempDir(std::string_view prefix = "kestrilo");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made; the constructor has then
  // recorded a test failure.
  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kestrilo::test
