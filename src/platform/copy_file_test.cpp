/*
 * Runs SyncStableLauncher, CheckUpdateWorkerBeside and copyFileAtomic against real files in a
 * temporary tree. Each test starts with a new launcher and worker under "new" and longer old ones
 * under "Launcher", and reads the destination back after the call. Success is judged by content,
 * mode and directory listing, failure by the error and by what stayed as it was. The listings
 * matter as much as the contents, since they would show a temporary left behind.
 */
#include "platform/copy_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/app_paths.h"
#include "testing/temp_dir.h"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on paths built
    // from an empty base, such as /new.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    source_ = dir_ + "/new/kestrilo-launcher";
    source_worker_ = dir_ + "/new/kestrilo-update-worker";
    dest_ = dir_ + "/Launcher/kestrilo-launcher";
    dest_worker_ = dir_ + "/Launcher/kestrilo-update-worker";
    ASSERT_TRUE(files::MakeDirs(dir_ + "/new", 0755).ok());
    ASSERT_TRUE(files::MakeDirs(dir_ + "/Launcher", 0755).ok());
    std::ofstream(source_) << "new launcher";
    std::ofstream(source_worker_) << "new worker";
    // The old texts are longer than the new ones, so a copy that wrote over them without
    // truncating would leave a tail that the content checks catch.
    std::ofstream(dest_) << "old launcher, longer than the new one";
    std::ofstream(dest_worker_) << "old worker, longer than the new one";
  }
  std::string Text(const std::string& p) { return files::ReadFile(p).value_or("<unreadable>"); }
  std::vector<std::string> Entries(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets the result be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_{"kestrilo-copy-file"};
  std::string dir_, source_, source_worker_, dest_, dest_worker_;
};

TEST_F(CopyFileTest, ReplacesTheLauncherAndItsWorkerWholeWithExactModeLeavingNoTemporary) {
  // Open descriptors stand for running programs executing the old files.
  std::ifstream running(dest_), running_worker(dest_worker_);

  // Under this mask a file created with 0755 gets only 0700, so the mode checks below pass only if
  // the copy sets the mode itself. The mask belongs to the whole process and is put back before
  // the assertion, which may leave the test early.
  mode_t old_mask = umask(077);
  Error err = SyncStableLauncher(source_, dest_);
  umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.text();

  EXPECT_EQ(Text(dest_), "new launcher");
  EXPECT_EQ(Text(dest_worker_), "new worker");
  EXPECT_EQ(fs::status(dest_).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest_worker_).permissions(), fs::perms(0755));
  // The first read happens only now, after the sync. It still finds the old text because the open
  // descriptor keeps the replaced file alive; writing into the old file would show here.
  std::string old_content;
  std::getline(running, old_content);
  EXPECT_EQ(old_content, "old launcher, longer than the new one");
  std::getline(running_worker, old_content);
  EXPECT_EQ(old_content, "old worker, longer than the new one");
  EXPECT_EQ(Entries(dir_ + "/Launcher"), (std::vector<std::string>{"kestrilo-launcher", "kestrilo-update-worker"}));

  // Into a directory that does not exist yet: both are made there.
  ASSERT_TRUE(SyncStableLauncher(source_, dir_ + "/fresh/Launcher/kestrilo-launcher").ok());
  EXPECT_EQ(Text(dir_ + "/fresh/Launcher/kestrilo-update-worker"), "new worker");
}

// A source pair that is not whole is refused before either destination
// changes.
TEST_F(CopyFileTest, AnIncompleteSourceIsRefusedBeforeAnythingIsCopied) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string want;
    bool worker_missing;
  };
  const std::vector<Case> cases = {
      {"no worker beside the launcher", [&] { fs::remove(source_worker_); },
       "source update worker is missing: " + source_worker_, true},
      {"a directory in the worker's place",
       [&] {
         fs::remove(source_worker_);
         fs::create_directories(source_worker_ + "/sub");
       },
       "source update worker is missing: " + source_worker_, true},
      {"no launcher", [&] { fs::remove(source_); }, "open " + source_ + ": no such file or directory", false},
      {"a directory in the launcher's place",
       [&] {
         fs::remove(source_);
         fs::create_directories(source_);
       },
       "read " + source_ + ": is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, because the one before may have left a directory where a file has to
    // be written.
    fs::remove_all(dir_ + "/new");
    ASSERT_TRUE(files::MakeDirs(dir_ + "/new", 0755).ok());
    std::ofstream(source_) << "new launcher";
    std::ofstream(source_worker_) << "new worker";
    c.spoil();
    Error err = SyncStableLauncher(source_, dest_);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.Is(ErrSourceUpdateWorkerMissing), c.worker_missing);
    // This check looks at the worker alone, so the cases that spoil the launcher expect it to
    // succeed with an empty text.
    EXPECT_EQ(CheckUpdateWorkerBeside(source_).text(), c.worker_missing ? c.want : "");
    EXPECT_EQ(Text(dest_), "old launcher, longer than the new one");
    EXPECT_EQ(Text(dest_worker_), "old worker, longer than the new one");
    EXPECT_EQ(Entries(dir_ + "/Launcher"), (std::vector<std::string>{"kestrilo-launcher", "kestrilo-update-worker"}));
  }
  // Nothing at all was made for a destination in a new directory.
  fs::remove(source_worker_);
  // The last case left a directory in the launcher's place, so both sources are bad here; getting
  // the worker's error shows that the worker is checked first.
  EXPECT_TRUE(SyncStableLauncher(source_, dir_ + "/fresh/kestrilo-launcher").Is(ErrSourceUpdateWorkerMissing));
  EXPECT_FALSE(fs::exists(dir_ + "/fresh"));
}

// The worker is copied first: when the launcher's copy fails after it (as a
// kill between the two would stop it), the new worker sits beside the old
// launcher, never a new launcher beside an old worker.
TEST_F(CopyFileTest, TheWorkerGoesFirst) {
  // The old file has to go before a directory can take its name. A file cannot be renamed over a
  // directory, so the launcher's copy fails at its last step.
  fs::remove(dest_);
  fs::create_directories(dest_ + "/in-the-way");
  Error err = SyncStableLauncher(source_, dest_);
  // "rename <temporary> <launcher>: is a directory", the temporary's suffix
  // being random.
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("rename " + dest_ + ".tmp-")) << text;
  EXPECT_TRUE(text.ends_with(" " + dest_ + ": is a directory")) << text;
  EXPECT_EQ(Text(dest_worker_), "new worker");
  EXPECT_TRUE(fs::is_directory(dest_ + "/in-the-way"));
  EXPECT_EQ(Entries(dir_ + "/Launcher"), (std::vector<std::string>{"kestrilo-launcher", "kestrilo-update-worker"}));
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
  // Temporaries are named after their destination with ".tmp-" added, so those of both copies
  // would lie directly in this directory.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kestrilo::platform
