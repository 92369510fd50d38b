#include "update/prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "testing/temp_dir.h"
#include "update/pointer_internal.h"
#include "update/resume_record.h"

namespace kestrilo::update {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const std::string& path, size_t n, char c = 'x') {
  std::ofstream(path, std::ios::binary) << std::string(n, c);
}

// What is under `root`, relative to it, links not followed.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    found.push_back(e.path().string().substr(root.size() + 1));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A layout under a scratch directory: versions installed one file each, and
// downloads, with the pointer written directly.
class PruneLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "/App";
    versions_ = root_ + "/versions";
    downloads_ = root_ + "/downloads";
    fs::create_directories(versions_);
    fs::create_directories(downloads_);
  }

  // versions/<v>/Kestrilo of `bytes` bytes, one more nested file of 10.
  void Install(const std::string& v, size_t bytes) {
    fs::create_directories(versions_ + "/" + v + "/resources");
    WriteBytes(versions_ + "/" + v + "/Kestrilo", bytes);
    WriteBytes(versions_ + "/" + v + "/resources/app.asar", 10);
  }

  // As every writer does, which leaves the layout lock's file beside it.
  void Point(const CurrentPointer& p) {
    ASSERT_FALSE(UpdateCurrentPointer(
        root_ + "/current.json",
        [&](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> { return p; }));
  }

  CurrentPointer Named(const std::string& current, const std::string& previous, const std::string& good,
                       const std::string& pending) {
    CurrentPointer p;
    p.CurrentVersion = current;
    p.CurrentAppPath = "versions/" + current;
    p.PreviousVersion = previous;
    if (!previous.empty()) p.PreviousAppPath = versions_ + "/" + previous;
    p.Channel = "stable";
    p.LastKnownGoodVersion = good;
    p.PendingVersion = pending;
    return p;
  }

  // A download that a later attempt could continue: `have` of `size` bytes.
  void WritePair(const std::string& artifact, int64_t have, int64_t size) {
    WriteBytes(downloads_ + "/" + artifact + ".partial", static_cast<size_t>(have), 'p');
    ASSERT_FALSE(WriteResumeRecord(downloads_ + "/" + artifact + ".resume", {.URL = "https://example.com/" + artifact,
                                                                             .Size = size,
                                                                             .SHA256 = std::string(64, 'a'),
                                                                             .ETag = "\"v1\"",
                                                                             .FlushedBytes = have}));
  }

  PruneOptions Options(std::function<Result<LauncherNames>()> launcher = nullptr, bool dry_run = false) {
    PruneOptions options;
    options.AppRoot = root_;
    options.DryRun = dry_run;
    options.RunningLauncher = std::move(launcher);
    return options;
  }

  uintmax_t Size(const std::string& rel) { return fs::file_size(root_ + "/" + rel); }

  test::TempDir tmp_{"kestrilo-prune"};
  std::string root_, versions_, downloads_;
};

// Five updates' worth of versions and downloads, and one failed release:
// what remains is what the pointer records, what no prune may take (a
// staging directory, a download not known to be resumable, a temporary),
// and, while a release waits to be unpacked, every download.
TEST_F(PruneLayoutTest, KeepsWhatThePointerRecordsAndTheDownloadsAReleaseWaitsFor) {
  size_t bytes = 1000;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.3.1", "1.4.0", "1.5.0", "1.6.0"}) {
    Install(v, bytes += 100);
    WriteBytes(downloads_ + "/kestrilo-" + std::string(v) + ".zip", bytes / 2);
  }
  WriteBytes(downloads_ + "/kestrilo-1.5.0-from-1.4.0.delta", 77);
  // 1.3.1 failed to start: rolled back, it is named by nothing.
  Point(Named("1.5.0", "1.4.0", "1.5.0", "1.6.0"));
  fs::create_directories(versions_ + "/1.7.0.staging/resources");
  WritePair("kestrilo-1.7.0.zip", 600, 1000);
  WriteBytes(downloads_ + "/kestrilo-1.8.0.zip.partial", 5);  // no record: the start-time clean-up's
  WriteBytes(downloads_ + "/kestrilo-1.7.0.zip.resume.tmp-a1B2c3", 5);
  const std::vector<std::string> before = Tree(root_);

  std::vector<PrunedEntry> all;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.3.1"}) {
    all.push_back({versions_ + "/" + v, Size("versions/" + std::string(v) + "/Kestrilo") + 10});
  }
  const std::vector<PrunedEntry> versions_only = all;
  for (const std::string name :
       {"kestrilo-1.0.0.zip", "kestrilo-1.1.0.zip", "kestrilo-1.2.0.zip", "kestrilo-1.3.0.zip", "kestrilo-1.3.1.zip",
        "kestrilo-1.4.0.zip", "kestrilo-1.5.0-from-1.4.0.delta", "kestrilo-1.5.0.zip", "kestrilo-1.6.0.zip"}) {
    all.push_back({downloads_ + "/" + name, Size("downloads/" + name)});
  }
  all.push_back({downloads_ + "/kestrilo-1.7.0.zip.resume", Size("downloads/kestrilo-1.7.0.zip.resume")});
  all.push_back({downloads_ + "/kestrilo-1.7.0.zip.partial", 600});

  std::vector<std::string> after = {"current.json",
                                    "current.json.lock",
                                    "downloads",
                                    "downloads/kestrilo-1.7.0.zip.resume.tmp-a1B2c3",
                                    "downloads/kestrilo-1.8.0.zip.partial",
                                    "versions",
                                    "versions/1.7.0.staging",
                                    "versions/1.7.0.staging/resources"};
  for (const char* v : {"1.4.0", "1.5.0", "1.6.0"}) {
    for (const char* f : {"", "/Kestrilo", "/resources", "/resources/app.asar"}) {
      after.push_back("versions/" + std::string(v) + f);
    }
  }
  std::sort(after.begin(), after.end());
  std::vector<std::string> downloads_kept = after;
  for (const std::string& p : before) {
    if (p.starts_with("downloads/")) downloads_kept.push_back(p);
  }
  std::sort(downloads_kept.begin(), downloads_kept.end());
  downloads_kept.erase(std::unique(downloads_kept.begin(), downloads_kept.end()), downloads_kept.end());

  struct Row {
    const char* what;
    bool dry_run;
    // Not set: the launcher's own call, which names nothing beyond the
    // pointer; set: kestrilo-ctl's, with what the running launcher names.
    std::optional<LauncherNames> launcher;
    std::vector<PrunedEntry> removed;
    std::vector<std::string> left;
  };
  const std::vector<Row> rows = {
      {"a dry run removes nothing", true, std::nullopt, all, before},
      {"a release offered and not installed may be staged from a download", false,
       LauncherNames{.Versions = {"1.5.0", "", "1.8.0", ""}, .AvailableVersion = "1.8.0"}, versions_only,
       downloads_kept},
      {"the launcher's own call: every download no recorded version needs goes", false, std::nullopt,
       std::vector<PrunedEntry>(all.begin() + static_cast<long>(versions_only.size()), all.end()), after},
      {"once pruned, nothing more, the release offered being installed",
       false,
       LauncherNames{.Versions = {"1.5.0", "1.6.0", "1.6.0", ""}, .AvailableVersion = "1.6.0"},
       {},
       after},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PruneOptions options = Options(nullptr, row.dry_run);
    if (row.launcher) options.RunningLauncher = [&]() -> Result<LauncherNames> { return *row.launcher; };
    Result<PruneReport> report = PruneLayout(options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->Removed, row.removed);
    for (const Error& e : report->Failures) ADD_FAILURE() << e.text();
    uintmax_t sum = 0;
    for (const PrunedEntry& e : row.removed) sum += e.Bytes;
    EXPECT_EQ(report->BytesFreed(), sum);
    EXPECT_EQ(Tree(root_), row.left);
  }
}

// Whatever the pointer names stays, however oddly it names it: the same
// version in several places, a version in a directory of another name, one
// recorded only by its path, one whose name looks like a companion file.
TEST_F(PruneLayoutTest, NeverRemovesWhatThePointerNames) {
  struct Row {
    const char* what;
    CurrentPointer pointer;
    std::vector<std::string> installed;
    std::vector<std::string> kept;
  };
  CurrentPointer custom = Named("3.0.0", "1.0.0", "", "");
  custom.CurrentAppPath = "versions/custom/3.0.0";
  CurrentPointer by_path = Named("2.0.0", "", "2.0.0", "");
  by_path.PreviousAppPath = versions_ + "/old-build";
  CurrentPointer absolute = Named("2.0.0", "", "", "");
  absolute.CurrentAppPath = versions_ + "/2.0.0";
  const std::vector<Row> rows = {
      {"pending is the previous version",
       Named("2.0.0", "1.0.0", "2.0.0", "1.0.0"),
       {"0.9.0", "1.0.0", "2.0.0"},
       {"1.0.0", "2.0.0"}},
      {"all four the same", Named("2.0.0", "2.0.0", "2.0.0", "2.0.0"), {"1.0.0", "2.0.0"}, {"2.0.0"}},
      {"last known good is the previous, pending the current",
       Named("2.0.0", "1.0.0", "1.0.0", "2.0.0"),
       {"0.9.0", "1.0.0", "2.0.0"},
       {"1.0.0", "2.0.0"}},
      {"last known good and pending alone",
       Named("2.0.0", "", "1.5.0", "2.1.0"),
       {"1.0.0", "1.5.0", "2.0.0", "2.1.0"},
       {"1.5.0", "2.0.0", "2.1.0"}},
      {"the current version in a directory of another name",
       custom,
       {"1.0.0", "2.0.0", "custom/3.0.0"},
       {"1.0.0", "custom"}},
      {"the previous version recorded by its path alone",
       by_path,
       {"1.0.0", "2.0.0", "old-build"},
       {"2.0.0", "old-build"}},
      {"the current version's absolute path", absolute, {"1.0.0", "2.0.0"}, {"2.0.0"}},
      {"names that look like a companion's or a staging directory's",
       Named("2.0.0.tmp-a1B2c3", "1.0.0.partial", "1.1.0.resume", "2.1.0.staging"),
       {"0.9.0", "1.0.0.partial", "1.1.0.resume", "2.0.0.tmp-a1B2c3", "2.1.0.staging"},
       {"1.0.0.partial", "1.1.0.resume", "2.0.0.tmp-a1B2c3", "2.1.0.staging"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(versions_);
    for (const std::string& v : row.installed) Install(v, 10);
    Point(row.pointer);
    Result<PruneReport> report = PruneLayout(Options());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->Failures.empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(versions_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.kept);
  }
}

// A link or a FIFO where a version or a download should be is removed as
// that entry, and what a link leads to stays; a versions or downloads
// directory that is itself a link is never listed. Nothing waits on a FIFO.
TEST_F(PruneLayoutTest, RemovesLinksAndFifosAsEntriesAndNeverFollowsThem) {
  const std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside + "/deep");
  WriteBytes(outside + "/deep/big", 4096);
  WriteBytes(outside + "/kestrilo-9.0.0.zip", 4096);
  Install("2.0.0", 10);
  Point(Named("2.0.0", "", "", ""));
  fs::create_directory_symlink(outside, versions_ + "/1.0.0");
  ASSERT_EQ(mkfifo((versions_ + "/1.1.0").c_str(), 0600), 0);
  WriteBytes(versions_ + "/notes.txt", 3);
  fs::create_symlink(outside + "/kestrilo-9.0.0.zip", downloads_ + "/kestrilo-9.0.0.zip");
  ASSERT_EQ(mkfifo((downloads_ + "/kestrilo-1.1.0.zip").c_str(), 0600), 0);
  // Under a download's names: a link to a whole partial with its record
  // (no resumable download: the start-time clean-up's), and a directory
  // (nothing a download makes).
  WriteBytes(outside + "/kestrilo-3.0.0.zip.partial", 600);
  fs::create_symlink(outside + "/kestrilo-3.0.0.zip.partial", downloads_ + "/kestrilo-3.0.0.zip.partial");
  ASSERT_FALSE(WriteResumeRecord(downloads_ + "/kestrilo-3.0.0.zip.resume", {.URL = "https://example.com/a.zip",
                                                                             .Size = 1000,
                                                                             .SHA256 = std::string(64, 'a'),
                                                                             .ETag = "\"v1\"",
                                                                             .FlushedBytes = 600}));
  fs::create_directories(downloads_ + "/kestrilo-4.0.0.zip/inside");

  Result<PruneReport> report = PruneLayout(Options());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->Failures.empty());
  EXPECT_EQ(report->Removed, (std::vector<PrunedEntry>{{versions_ + "/1.0.0", 0},
                                                       {versions_ + "/1.1.0", 0},
                                                       {versions_ + "/notes.txt", 3},
                                                       {downloads_ + "/kestrilo-1.1.0.zip", 0},
                                                       {downloads_ + "/kestrilo-9.0.0.zip", 0}}));
  EXPECT_EQ(Tree(root_),
            (std::vector<std::string>{"current.json", "current.json.lock", "downloads",
                                      "downloads/kestrilo-3.0.0.zip.partial", "downloads/kestrilo-3.0.0.zip.resume",
                                      "downloads/kestrilo-4.0.0.zip", "downloads/kestrilo-4.0.0.zip/inside", "versions",
                                      "versions/2.0.0", "versions/2.0.0/Kestrilo", "versions/2.0.0/resources",
                                      "versions/2.0.0/resources/app.asar"}));
  EXPECT_EQ(Tree(outside),
            (std::vector<std::string>{"deep", "deep/big", "kestrilo-3.0.0.zip.partial", "kestrilo-9.0.0.zip"}));

  // versions/ and downloads/ as links: listed through neither, each a failure
  // of its own, and nothing removed where they lead.
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  fs::create_directories(elsewhere + "/versions/0.1.0");
  fs::create_directories(elsewhere + "/downloads");
  WriteBytes(elsewhere + "/downloads/kestrilo-0.1.0.zip", 5);
  fs::remove_all(versions_);
  fs::remove_all(downloads_);
  fs::create_directory_symlink(elsewhere + "/versions", versions_);
  fs::create_directory_symlink(elsewhere + "/downloads", downloads_);
  report = PruneLayout(Options());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->Removed.empty());
  std::vector<std::string> failures;
  for (const Error& e : report->Failures) failures.push_back(e.text());
  EXPECT_EQ(failures, (std::vector<std::string>{"open " + versions_ + ": too many levels of symbolic links",
                                                "open " + downloads_ + ": too many levels of symbolic links"}));
  EXPECT_EQ(Tree(elsewhere),
            (std::vector<std::string>{"downloads", "downloads/kestrilo-0.1.0.zip", "versions", "versions/0.1.0"}));
}

// The decision and the removal are made in one hold of the layout lock: the
// running launcher is asked with it held, and the pointer is read after
// that, within the hold. What cannot be known refuses the prune whole.
TEST_F(PruneLayoutTest, DecidesAndRemovesUnderOneHoldOfTheLayoutLock) {
  Install("1.0.0", 10);
  Install("2.0.0", 10);
  Install("3.0.0", 10);
  WriteBytes(downloads_ + "/kestrilo-2.0.0.zip", 5);
  Point(Named("2.0.0", "", "", ""));
  const std::string lock = files::LockFileName(root_ + "/current.json");

  // A version named pending while the launcher is asked is read with the
  // pointer, and kept.
  bool held = false;
  Result<PruneReport> report = PruneLayout(Options([&]() -> Result<LauncherNames> {
    Result<files::LockFile> other = files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait);
    held = !other && Is(other.error(), files::ErrLockHeld);
    if (Error err = WriteCurrentPointer(root_ + "/current.json", Named("2.0.0", "", "", "3.0.0")))
      return std::unexpected(err);
    return LauncherNames{};
  }));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(held);
  EXPECT_EQ(report->Removed,
            (std::vector<PrunedEntry>{{versions_ + "/1.0.0", 20}, {downloads_ + "/kestrilo-2.0.0.zip", 5}}));
  EXPECT_TRUE(fs::exists(versions_ + "/3.0.0"));

  // What cannot be known refuses the prune, with nothing removed.
  Install("1.0.0", 10);
  const Error refusal = Error::New("the running launcher is downloading an update");
  std::optional<files::LockFile> other;
  struct Row {
    const char* what;
    std::function<void()> arrange;
    PruneOptions options;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"the layout lock held elsewhere",
       [&] {
         Result<files::LockFile> l = files::LockFile::Acquire(lock, files::LockFile::Wait::kBlock);
         ASSERT_TRUE(l) << l.error().text();
         other = std::move(*l);
       },
       [&] {
         PruneOptions o = Options();
         o.Lock.LockWait = std::chrono::milliseconds(50);
         return o;
       }(),
       "lock " + lock + ": still held elsewhere after 50ms"},
      {"the running launcher refuses, its error returned as it is", [&] { other.reset(); },
       Options([&]() -> Result<LauncherNames> { return std::unexpected(refusal); }),
       "the running launcher is downloading an update"},
      {"no readable pointer: nothing is known to be live",
       [&] {
         fs::remove(root_ + "/current.json");
         fs::remove(files::BackupFileName(root_ + "/current.json"));
       },
       Options(), "open " + root_ + "/current.json: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange();
    report = PruneLayout(row.options);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), row.error);
    EXPECT_TRUE(fs::exists(versions_ + "/1.0.0"));
    EXPECT_TRUE(fs::exists(versions_ + "/3.0.0"));
  }
}

}  // namespace
}  // namespace kestrilo::update
