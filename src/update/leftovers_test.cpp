#include "update/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace kestrilo::update {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadBytes(const std::string& path) { return files::ReadFile(path).value_or("<unreadable>"); }

TEST(RemoveLeftovers, TakesUnfinishedWorkAndNothingElse) {
  test::TempDir dir("kestrilo-leftovers");
  const std::string tmp_ = dir.path();
  const std::string root_ = tmp_ + "/root";
  const std::string versions = root_ + "/versions", downloads = root_ + "/downloads";
  fs::create_directories(versions + "/1.1.0.staging/lib");
  WriteBytes(versions + "/1.1.0.staging/lib/x", "x");
  // A bootstrap killed while it copied a bundle.
  fs::create_directories(versions + "/1.2.0.bootstrap-staging/Kestrilo.app/Contents");
  WriteBytes(versions + "/1.2.0.bootstrap-staging/Kestrilo.app/Contents/Info.plist", "x");
  // A staging name that is a link to a directory outside: the link goes, the
  // directory and what it holds stay.
  fs::create_directories(tmp_ + "/outside");
  WriteBytes(tmp_ + "/outside/keep", "mine");
  fs::create_directory_symlink(tmp_ + "/outside", versions + "/1.3.0.staging");
  fs::create_directories(versions + "/1.0.0");
  // A version the pointer names keeps its directory whatever its name says.
  fs::create_directories(versions + "/9.staging");
  fs::create_directories(downloads);
  WriteBytes(downloads + "/kestrilo-1.1.0.zip.partial", "half");
  WriteBytes(downloads + "/kestrilo-1.0.0.zip", "whole");
  WriteBytes(downloads + "/.partial", "not a download's");

  ASSERT_FALSE(RemoveLeftovers(root_, {"1.0.0", "9.staging", ""}));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root_)) left.push_back(e.path().string().substr(root_.size()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/downloads", "/downloads/.partial", "/downloads/kestrilo-1.0.0.zip",
                                            "/versions", "/versions/1.0.0", "/versions/9.staging"}));
  EXPECT_EQ(ReadBytes(tmp_ + "/outside/keep"), "mine");
  // Nothing there at all is fine too.
  EXPECT_FALSE(RemoveLeftovers(tmp_ + "/none", {}));
}

}  // namespace
}  // namespace kestrilo::update
