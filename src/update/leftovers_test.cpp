#include "update/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "update/resume_record.h"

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
  EXPECT_FALSE(RemoveLeftovers(tmp_ + "/none", platform::LiveSet{}));
}

// A download that a later attempt may continue is work in progress, not a
// leftover: its partial file and record stay. A record that makes no pair
// with its partial goes with it, and so does a killed record write.
TEST(RemoveLeftovers, KeepsADownloadThatCanBeContinued) {
  test::TempDir dir("kestrilo-leftovers");
  const std::string root = dir.path() + "/root", downloads = root + "/downloads";
  fs::create_directories(downloads);
  auto record = [](int64_t size) {
    return EncodeResumeRecord({.URL = "https://example.com/a.zip",
                               .Size = size,
                               .SHA256 = std::string(64, 'a'),
                               .ETag = "\"v1\"",
                               .FlushedBytes = 600});
  };
  WriteBytes(downloads + "/a.zip.partial", std::string(600, 'a'));
  WriteBytes(downloads + "/a.zip.resume", record(1000));
  WriteBytes(downloads + "/b.zip.partial", std::string(600, 'b'));
  WriteBytes(downloads + "/b.zip.resume", "{\"url\": \"garbage\"}");
  WriteBytes(downloads + "/c.zip.resume", record(1000));
  WriteBytes(downloads + "/d.zip.partial", std::string(1001, 'd'));
  WriteBytes(downloads + "/d.zip.resume", record(1000));
  WriteBytes(downloads + "/e.zip.resume.tmp-a1B2c3", record(1000));
  WriteBytes(downloads + "/f.zip.partial", "no record");
  WriteBytes(downloads + "/g.zip", "whole");

  ASSERT_FALSE(RemoveLeftovers(root, platform::LiveSet{}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.zip.partial", "a.zip.resume", "g.zip"}));
  EXPECT_EQ(ReadBytes(downloads + "/a.zip.partial"), std::string(600, 'a'));
}

}  // namespace
}  // namespace kestrilo::update
