#include "platform/copy_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  test::TempDir tmp_{"kestrilo-copy-file"};
  std::string dir_;
};

TEST_F(CopyFileTest, ReplacesWholeWithExactModeLeavingNoTemporary) {
  std::ofstream(dir_ + "/new") << "new launcher";
  const std::string dest = dir_ + "/Launcher/kestrilo-launcher";
  ASSERT_TRUE(files::MakeDirs(dir_ + "/Launcher", 0755).ok());
  std::ofstream(dest) << "old launcher, longer than the new one";
  // An open descriptor stands for a running program executing the old file.
  std::ifstream running(dest);

  mode_t old_mask = umask(077);
  Error err = SyncStableLauncher(dir_ + "/new", dest);
  umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.text();

  EXPECT_EQ(files::ReadFile(dest).value(), "new launcher");
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  std::string old_content;
  std::getline(running, old_content);
  EXPECT_EQ(old_content, "old launcher, longer than the new one");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/Launcher"), fs::directory_iterator()), 1);
}

TEST_F(CopyFileTest, FailuresLeaveTheDestinationAlone) {
  const std::string dest = dir_ + "/dest";
  std::ofstream(dest) << "kept";
  Error err = copyFileAtomic(dir_ + "/missing", dest, 0644);
  EXPECT_EQ(err.text(), "open " + dir_ + "/missing: no such file or directory");
  // A directory as the destination: the rename fails and the temporary goes.
  fs::create_directories(dir_ + "/is-dir/sub");
  std::ofstream(dir_ + "/src") << "x";
  EXPECT_FALSE(copyFileAtomic(dir_ + "/src", dir_ + "/is-dir", 0644).ok());
  EXPECT_EQ(files::ReadFile(dest).value(), "kept");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kestrilo::platform
