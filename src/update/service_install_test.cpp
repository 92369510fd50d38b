// Downloading and staging a release, marking it pending and rolling back.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/install_record.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"
#include "update/resume_record.h"
#include "update/service.h"
#include "worker/http_client.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using testing::LoopbackServer;

// The digest comes back as lowercase hex, two characters a byte, so a SHA-256 is 64 characters.
// The tests compare it with the digest in the worker's error text and with the one in the release
// record, so the case has to stay as it is.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, then the low four: a byte of 0x5a is written as "5" and then "a".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Each test runs against its own temporary directory, a clock that the test moves by hand and a
// loopback server that holds one archive. Unless a test gives a worker, the service downloads that
// archive for real. State directories are made beside root_, not inside it, so a test can clear
// one without touching the other.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("App");
    ASSERT_TRUE(files::MakeDirs(root_, 0755).ok());
    // WriteZip answers with an empty text when it succeeds. The mode 0100755 marks a regular file
    // that may be executed; Tree compares such modes after an install.
    ASSERT_EQ(testing::WriteZip(dir_.Sub("release.zip"), {testing::ZipFile("Kestrilo", "#!/bin/sh\n", 0100755),
                                                          testing::ZipFile("resources/app.js", "ok")}),
              "");
    zip_ = testing::ReadBytes(dir_.Sub("release.zip"));
    // The body is looked up anew for each request, so a call to Serve between two attempts changes
    // what the second one receives. It is copied under the lock and sent after the lock is
    // released, so a slow transfer never holds up Serve.
    server_.Handle("/app-2.0.0.zip", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      std::string body;
      {
        MutexLock lock(mu_);
        body = served_;
      }
      c.Respond(200, body);
    });
    Serve(zip_);
  }

  // This changes the bytes sent, not the manifest: Release() still describes zip_. Serving
  // anything else therefore ends in a digest mismatch.
  void Serve(const std::string& body) {
    MutexLock lock(mu_);
    served_ = body;
  }

  // Digest and size are computed from zip_, and the URL names the 2.0.0 archive whatever version
  // is asked for. Another version is thus good for staging or checking, where only the manifest
  // matters. MinimumVersion is left unset, so the release is not a required one until a test sets
  // it.
  manifest::Manifest Release(const std::string& version = "2.0.0") {
    manifest::Manifest m;
    m.SchemaVersion = 1;
    m.Channel = "stable";
    m.Platform = "darwin-arm64";
    m.Version = version;
    m.URL = server_.URL("/app-2.0.0.zip");
    m.SHA256 = Sha256Hex(zip_);
    m.Size = static_cast<int64_t>(zip_.size());
    m.PackageKind = "zip";
    m.ArtifactType = "zip";
    return m;
  }

  // The running version is 1.0.0 in every service made here. An empty app_root makes
  // DownloadAndStage refuse, and an empty state_dir means that no release record is kept. A
  // manifest URL is set only along with a worker, for the tests that call ManualCheck.
  std::shared_ptr<Service> NewInstaller(const std::string& app_root, const std::string& state_dir = "",
                                        std::shared_ptr<Worker> worker = nullptr) {
    Config c;
    c.AppRoot = app_root;
    c.CurrentVersion = "1.0.0";
    c.StateDir = state_dir;
    if (worker) {
      c.Worker = std::move(worker);
      c.ManifestURL = "https://releases.example.test/m.json";
    }
    return NewService(c, clock_);
  }

  void WritePointer(const CurrentPointer& p) { ASSERT_TRUE(WriteCurrentPointer(root_ + "/current.json", p).ok()); }
  // The result is dereferenced without a test, so a readable pointer file must be there before
  // this is called.
  CurrentPointer ReadPointer() { return *ReadCurrentPointer(root_ + "/current.json"); }

  // Counts requests for the fixture's own archive path. Tests that register another path on the
  // server count through their ServedFile instead.
  int Hits() { return server_.Hits("/app-2.0.0.zip"); }

  // Time stands still until a test advances it, which is why recorded times can be compared for
  // equality with WallNow().
  FakeClock clock_;
  TempDir dir_;
  // The application root: versions/, downloads/ and current.json are looked for directly under it.
  std::string root_;
  std::string zip_;
  Mutex mu_;
  std::string served_ GUARDED_BY(mu_);
  // Declared after mu_ and served_, which its handler uses, so it is destroyed before them. Moving
  // it up would turn that order round.
  LoopbackServer server_;
};

// One whole install, then a second service on the same root. The second has nothing in memory from
// the first, so whatever it reuses it must have found on disk.
TEST_F(InstallTest, DownloadsVerifiesAndStagesThenReusesTheArtifact) {
  auto service = NewInstaller(root_);
  Result<std::string> installed = service->DownloadAndStage(Context::Background(), Release());
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(*installed, root_ + "/versions/2.0.0");
  EXPECT_EQ(testing::ReadBytes(*installed + "/resources/app.js"), "ok");
  EXPECT_EQ(service->State().state, "staged");
  // DownloadAndStage calls Stage once the install has succeeded, and that is what puts the
  // manifest into the state as pending.
  ASSERT_NE(service->State().pending, nullptr);
  EXPECT_EQ(service->State().pending->Version, "2.0.0");
  EXPECT_EQ(service->DownloadProgress().downloaded, static_cast<int64_t>(zip_.size()));
  EXPECT_EQ(service->DownloadProgress().total, static_cast<int64_t>(zip_.size()));
  EXPECT_EQ(Hits(), 1);
  EXPECT_TRUE(testing::Exists(root_ + "/downloads/app-2.0.0.zip"));

  // A later run finds the verified artifact and makes no request.
  auto again = NewInstaller(root_);
  ASSERT_TRUE(again->DownloadAndStage(Context::Background(), Release()).has_value());
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(again->State().state, "staged");
  // Progress reaches the full size although no byte was transferred, so a reader of the progress
  // sees a finished download in both cases.
  EXPECT_EQ(again->DownloadProgress().downloaded, static_cast<int64_t>(zip_.size()));
}

// A FIFO where the archive is kept holds nothing up: the worker never opens
// it to read (it would wait for a writer), and the download takes its place.
TEST_F(InstallTest, AFifoWhereTheArchiveIsKeptIsReplacedByTheDownload) {
  // No install has run yet under this root, so the directory must be made before the FIFO can be
  // put in it.
  ASSERT_TRUE(files::MakeDirs(root_ + "/downloads", 0755).ok());
  ASSERT_EQ(mkfifo((root_ + "/downloads/app-2.0.0.zip").c_str(), 0600), 0);
  auto service = NewInstaller(root_);
  Result<std::string> installed = service->DownloadAndStage(Context::Background(), Release());
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(*installed, root_ + "/versions/2.0.0");
  // One request shows that the FIFO was not taken for a finished archive; the bytes read back
  // below show that a regular file now stands under that name.
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(testing::ReadBytes(root_ + "/downloads/app-2.0.0.zip"), zip_);
}

TEST_F(InstallTest, ArtifactWithWrongDigestIsFetchedAgainAndKeptWhenStillWrong) {
  auto service = NewInstaller(root_);
  std::string bad = zip_;
  // XOR with a value other than zero is certain to change the byte and leaves the length alone.
  // The size therefore still matches the manifest, and only the digest can tell the two archives
  // apart.
  bad[bad.size() / 2] ^= 0x5a;
  ASSERT_TRUE(files::MakeDirs(root_ + "/downloads", 0755).ok());
  testing::WriteBytes(root_ + "/downloads/app-2.0.0.zip", bad);
  // The stored copy and the served one are now both bad: the first forces a request, the second
  // makes that request fail too.
  Serve(bad);

  Result<std::string> installed = service->DownloadAndStage(Context::Background(), Release());
  ASSERT_FALSE(installed.has_value());
  // A single request: the bad copy on disk was not accepted, and the bad answer was not asked for
  // again within the same call.
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(installed.error().text(), "sha256 mismatch: got " + Sha256Hex(bad));
  EXPECT_EQ(service->State().state, "error");
  EXPECT_EQ(service->State().lastError, installed.error().text());
  // The rejected archive stays in downloads/, but nothing was unpacked from it. That it lies there
  // must not stop the next attempt, which is tried below.
  EXPECT_TRUE(testing::Exists(root_ + "/downloads/app-2.0.0.zip"));
  EXPECT_FALSE(testing::Exists(root_ + "/versions/2.0.0"));

  // The next attempt downloads it again, and this time it is right.
  Serve(zip_);
  ASSERT_TRUE(service->DownloadAndStage(Context::Background(), Release()).has_value());
  EXPECT_EQ(Hits(), 2);
}

// Every entry under `dir`: relative path, kind and mode, and a file's bytes
// or a link's text.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Only the length of `dir` is cut off, so the keys keep their leading slash, as in
    // "/resources/app.js". Trees under different roots can then be compared directly.
    const std::string rel = e.path().string().substr(dir.size());
    struct stat st;
    // lstat describes a link itself and not what it points to; with stat the link branch below
    // could not be reached.
    if (lstat(e.path().c_str(), &st) != 0) continue;
    // st_mode carries the file type as well as the permission bits, so a file that lost its
    // execute bit makes two trees differ even when the bytes agree. A directory is described by
    // its mode alone.
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += testing::ReadBytes(e.path().string());
    }
    out[rel] = what;
  }
  return out;
}

// A download cut at 60%, and one whose worker process is killed there (the
// launcher kills the worker's group with SIGKILL when the work is
// cancelled), leave a partial file and its record; the next install asks
// only for the remaining 40% and stages the tree that a whole download gives.
TEST_F(InstallTest, AnInterruptedDownloadIsContinued) {
  std::string filler(1 << 20, '\0');
  // The filler is the same on each run but varies from byte to byte, so a piece written at the
  // wrong offset would show. Index 1, for example, gives 2654435761 >> 13 = 324027, whose low byte
  // is 187.
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_EQ(testing::WriteZip(dir_.Sub("big.zip"), {testing::ZipFile("Kestrilo", "#!/bin/sh\n", 0100755),
                                                    testing::ZipFile("resources/app.js", "ok"),
                                                    testing::ZipFile("resources/filler.bin", filler)}),
            "");
  const std::string zip = testing::ReadBytes(dir_.Sub("big.zip"));
  const int64_t n = static_cast<int64_t>(zip.size());
  // Multiplied before it is divided, to lose less to rounding: 1005 bytes give 6030 / 10 = 603,
  // where dividing first would give 600.
  const int64_t cut = n * 6 / 10;
  testing::ServedFile file({.body = zip, .etag = "\"r2\""});
  server_.Handle("/big/app-2.0.0.zip", file.Handler());
  // Release() describes the small archive, so URL, digest and size must all be replaced to match
  // the big one.
  manifest::Manifest release = Release();
  release.URL = server_.URL("/big/app-2.0.0.zip");
  release.SHA256 = Sha256Hex(zip);
  release.Size = n;

  // The reference install goes to a root of its own. Neither interrupted case can then find its
  // archive or its unpacked version.
  const std::string whole_root = dir_.Sub("whole/App");
  Result<std::string> whole = NewInstaller(whole_root)->DownloadAndStage(Context::Background(), release);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(file.BodyBytesSent(), n);
  const std::map<std::string, std::string> want = Tree(*whole);
  // Four entries: three files and the resources directory. The check keeps the later comparison
  // from passing on two empty trees.
  ASSERT_EQ(want.size(), 4u);

  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "worker killed" : "connection cut");
    const std::string root = dir_.Sub(killed ? "killed/App" : "cut/App");
    const std::string downloads = root + "/downloads";
    // A killed worker leaves only what it flushed, and it flushes when bytes
    // arrive two seconds after its last flush: the server waits longer than
    // that before the cut's last byte.
    file.Set({.body = zip,
              .etag = "\"r2\"",
              .cut_at = cut,
              .stall_at_cut = killed,
              .pause_at = killed ? cut - 1 : -1,
              .pause = 2100ms});
    // The count is cleared before each attempt, so that BodyBytesSent speaks of that attempt
    // alone.
    file.ResetCount();
    auto service = NewInstaller(root);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread killer;
    if (killed) {
      // DownloadAndStage blocks the test's own thread, so the cancel has to come from another one.
      // It waits until the record and the partial file agree on exactly `cut` bytes; a cancel
      // before that could leave fewer on disk, and the checks on the partial would fail.
      killer = std::thread([&, stop = cancel] {
        // EXPECT and not ASSERT: a fatal assertion would leave the lambda before stop(), and the
        // install would go on waiting at a server that stalls.
        EXPECT_TRUE(test::Eventually([&] {
          Result<ResumablePartial> pair = ReadResumablePartial(downloads + "/app-2.0.0.zip");
          return pair && pair->Have == cut;
        }));
        stop();
      });
    }
    Result<std::string> first = service->DownloadAndStage(ctx, release);
    // Joined before the first assertion that can leave the test. Destroying a thread that is still
    // joinable ends the whole process, and the thread uses locals of this loop by reference.
    if (killer.joinable()) killer.join();
    ASSERT_FALSE(first.has_value());
    // The two cases fail with different texts. With 1000 bytes cut at 600 the closed connection
    // would report 400 bytes remaining, while the cancelled one gives just the context's error.
    EXPECT_EQ(
        first.error().text(),
        killed ? "context canceled" : "transfer closed with " + std::to_string(n - cut) + " bytes remaining to read");
    // The partial must be an exact prefix of the archive: continuing appends from its end, so one
    // wrong or missing byte here would spoil the whole file.
    EXPECT_EQ(testing::ReadBytes(downloads + "/app-2.0.0.zip.partial"), zip.substr(0, static_cast<size_t>(cut)));
    EXPECT_TRUE(testing::Exists(downloads + "/app-2.0.0.zip.resume"));
    EXPECT_FALSE(testing::Exists(root + "/versions/2.0.0"));
    // The handler of the first attempt may still be busy after the client has gone. Waiting for it
    // keeps its last bytes out of the count that is reset below.
    ASSERT_TRUE(server_.WaitForIdle(10s));

    // Same bytes and same entity tag as before, now without a cut, so the resume record still fits
    // what the server offers.
    file.Set({.body = zip, .etag = "\"r2\""});
    file.ResetCount();
    Result<std::string> installed = service->DownloadAndStage(Context::Background(), release);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    // Together with the equal tree below, this shows that the first part was really taken from
    // disk and not quietly sent again.
    EXPECT_EQ(file.BodyBytesSent(), n - cut);
    EXPECT_EQ(Tree(*installed), want);
    EXPECT_EQ(service->State().state, "staged");
    // Progress counts the whole file, including the part that was already there, and not just the
    // bytes of this attempt.
    EXPECT_EQ(service->DownloadProgress().downloaded, n);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(downloads)) left.push_back(e.path().filename().string());
    // Only the finished archive remains. A partial or a resume record left behind would make the
    // next install start from stale files.
    EXPECT_EQ(left, std::vector<std::string>{"app-2.0.0.zip"});
  }
}

// What was continued is checked whole; a file that fails its digest is not
// continued again: the next attempt asks for all of it, as a first one does.
TEST_F(InstallTest, AContinuedFileThatFailsItsDigestIsFetchedWhole) {
  const int64_t n = static_cast<int64_t>(zip_.size()), cut = n / 2;
  testing::ServedFile file({.body = zip_, .etag = "\"r2\""});
  server_.Handle("/r/app-2.0.0.zip", file.Handler());
  manifest::Manifest release = Release();
  release.URL = server_.URL("/r/app-2.0.0.zip");
  // A partial whose bytes went bad on disk, with the record of this release.
  const std::string downloads = root_ + "/downloads";
  ASSERT_TRUE(files::MakeDirs(downloads, 0755).ok());
  // The length is right and the content is not, so nothing short of a digest over the finished
  // file can notice.
  testing::WriteBytes(downloads + "/app-2.0.0.zip.partial", std::string(static_cast<size_t>(cut), 'x'));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the record was
  // written. FlushedBytes equals the length of the partial, and the other fields match the release
  // and the server's tag.
  ASSERT_FALSE(WriteResumeRecord(
      downloads + "/app-2.0.0.zip.resume",
      {.URL = release.URL, .Size = n, .SHA256 = release.SHA256, .ETag = "\"r2\"", .FlushedBytes = cut}));

  auto service = NewInstaller(root_);
  Result<std::string> installed = service->DownloadAndStage(Context::Background(), release);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().text().starts_with("sha256 mismatch: got ")) << installed.error().text();
  // The server sent only the second half, so the bad first half was indeed continued and then
  // caught by the digest.
  EXPECT_EQ(file.BodyBytesSent(), n - cut);
  // With the record gone, the next attempt has nothing that tells it where to continue, which is
  // what makes it ask for the whole file.
  EXPECT_FALSE(testing::Exists(downloads + "/app-2.0.0.zip.resume"));

  file.ResetCount();
  installed = service->DownloadAndStage(Context::Background(), release);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(file.BodyBytesSent(), n);
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  // Request 0 is the one that continued, request 1 the full download examined here.
  ASSERT_EQ(reqs.size(), 2u);
  // As a first attempt asks: nothing of its own but the launcher's name, with
  // the platform of the release, which the worker process was given.
  std::vector<std::pair<std::string, std::string>> own;
  // Host and Accept are left out as part of any ordinary request. A Range header, or a condition
  // on the entity tag, would stay in the list and fail the comparison below.
  for (const auto& [k, v] : reqs[1].headers) {
    if (k != "Host" && k != "Accept") own.emplace_back(k, v);
  }
  EXPECT_EQ(
      own,
      (std::vector<std::pair<std::string, std::string>>{{"User-Agent", worker::LauncherUserAgent("darwin-arm64")}}));
}

// The refusal comes before the first setState, so the state remains idle, whereas a failed install
// would have set it to error.
TEST_F(InstallTest, WithoutAppRootNothingChanges) {
  auto service = NewInstaller("");
  Result<std::string> r = service->DownloadAndStage(Context::Background(), Release());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "app root is required");
  EXPECT_EQ(service->State().state, "idle");
  EXPECT_EQ(Hits(), 0);
}

TEST_F(InstallTest, MarkPendingRestart) {
  auto service = NewInstaller(root_);
  Error missing = service->MarkPendingRestart("2.0.0");
  // A pointer that cannot be read is handed back as it is and the state is not touched. Rollback
  // treats the same failure differently and sets the error state.
  EXPECT_TRUE(IsNotExist(missing)) << missing.text();
  EXPECT_EQ(service->State().state, "idle");

  CurrentPointer p;
  p.CurrentVersion = "1.0.0";
  p.CurrentAppPath = "versions/1.0.0";
  p.Channel = "stable";
  WritePointer(p);
  // Nothing is pending yet, so the version is compared with the current one alone: 2.0.0 is newer
  // than 1.0.0 and is written. The checks below show that the rest of the record is copied over
  // unchanged.
  ASSERT_TRUE(service->MarkPendingRestart("2.0.0").ok());
  CurrentPointer after = ReadPointer();
  EXPECT_EQ(after.PendingVersion, "2.0.0");
  EXPECT_EQ(after.CurrentVersion, "1.0.0");
  EXPECT_EQ(after.CurrentAppPath, "versions/1.0.0");
  EXPECT_TRUE(after.UpdatedAt.Equal(clock_.WallNow())) << after.UpdatedAt.Format();
  EXPECT_EQ(service->State().state, "staged");
}

// A download that ends after a newer version was recorded (a bootstrap of a
// newer bundle) leaves that version pending: the pointer is not written and
// the caller learns that its release was superseded.
TEST_F(InstallTest, MarkPendingRestartNeverReplacesANewerVersion) {
  struct Case {
    const char* name;
    std::string current, pending, mark;
    std::string want_error;  // empty: marked (or already pending)
    std::string want_pending;
    const char* want_state;
  };
  // Marking 1.1.0 while 2.0.0 is pending finds no update from 2.0.0 to 1.1.0, so the call reports
  // it superseded; something is still waiting for a restart, and the state is staged. With 2.0.0
  // current and nothing pending the same mark is refused too, but the state falls back to idle.
  const std::vector<Case> cases = {
      {"newer than both", "1.0.0", "1.1.0", "2.0.0", "", "2.0.0", "staged"},
      {"older than the pending one", "1.0.0", "2.0.0", "1.1.0",
       "staged release 1.1.0 is superseded by pending version 2.0.0", "2.0.0", "staged"},
      {"already pending", "1.0.0", "1.1.0", "1.1.0", "", "1.1.0", "staged"},
      {"not newer than the current one", "2.0.0", "", "1.1.0",
       "staged release 1.1.0 is superseded by current version 2.0.0", "", "idle"},
      {"the current one", "2.0.0", "", "2.0.0", "staged release 2.0.0 is superseded by current version 2.0.0", "",
       "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentPointer p;
    p.CurrentVersion = c.current;
    p.CurrentAppPath = "versions/" + c.current;
    p.PendingVersion = c.pending;
    p.Channel = "stable";
    WritePointer(p);
    const std::string before = testing::ReadBytes(root_ + "/current.json");
    auto service = NewInstaller(root_);
    Error err = service->MarkPendingRestart(c.mark);
    EXPECT_EQ(err.text(), c.want_error);
    // The text differs from case to case, so callers recognise the refusal by the wrapped
    // ErrReleaseSuperseded. It must be found in the refused cases and be absent from the others.
    EXPECT_EQ(Is(err, ErrReleaseSuperseded), !c.want_error.empty());
    EXPECT_EQ(ReadPointer().PendingVersion, c.want_pending);
    // True for each case in which the file must stay untouched: the mark was refused, or it was
    // already pending. Only the first case skips this, since 2.0.0 replaces 1.1.0 there. Comparing
    // bytes also catches a rewrite that changes no more than UpdatedAt.
    if (c.want_pending != c.mark || c.pending == c.mark) {
      EXPECT_EQ(testing::ReadBytes(root_ + "/current.json"), before) << "the pointer was written";
    }
    EXPECT_EQ(service->State().state, c.want_state);
  }
}

TEST_F(InstallTest, RollbackTargets) {
  struct Case {
    const char* name;
    CurrentPointer before;
    std::string want_error;
    std::string want_version, want_path;
    RollbackOptions options{};
  };
  // The current path lies outside the root, so a target path under versions/ can only have been
  // built from the version. The pending version and the channel are there to show what a rollback
  // clears and what it keeps.
  auto pointer = [](std::string cur, std::string prev, std::string prev_path, std::string good) {
    CurrentPointer p;
    p.CurrentVersion = cur;
    p.CurrentAppPath = "/elsewhere/" + cur;
    p.PreviousVersion = prev;
    p.PreviousAppPath = prev_path;
    p.LastKnownGoodVersion = good;
    p.PendingVersion = "3.0.0";
    p.Channel = "beta";
    return p;
  };
  // The last known good version has no path in the pointer, so its path is built under the root;
  // the previous version uses the path that was recorded with it and is no target without one. No
  // check has run in these services, so no minimum version plays a part.
  const std::vector<Case> cases = {
      {"last known good wins", pointer("2.0.0", "1.5.0", "/old/1.5.0", "1.0.0"), "", "1.0.0",
       root_ + "/versions/1.0.0"},
      {"previous when no last known good", pointer("2.0.0", "1.5.0", "/old/1.5.0", ""), "", "1.5.0", "/old/1.5.0"},
      {"last known good is current", pointer("2.0.0", "1.5.0", "/old/1.5.0", "2.0.0"), "", "2.0.0",
       root_ + "/versions/2.0.0"},
      {"nothing to go back to", pointer("2.0.0", "", "", ""), "rollback unavailable: app not ready", "", ""},
      {"previous without its path", pointer("2.0.0", "1.5.0", "", ""), "rollback unavailable: app not ready", "", ""},
      // Back to the version the update replaced, even when the new one has
      // become the last known good one.
      {"to previous, last known good is current",
       pointer("2.0.0", "1.5.0", "/old/1.5.0", "2.0.0"),
       "",
       "1.5.0",
       "/old/1.5.0",
       {.toPrevious = true}},
      {"to previous, not last known good",
       pointer("2.0.0", "1.5.0", "/old/1.5.0", "1.0.0"),
       "",
       "1.5.0",
       "/old/1.5.0",
       {.toPrevious = true}},
      {"to previous without one",
       pointer("2.0.0", "", "", "1.0.0"),
       "rollback unavailable: app not ready",
       "",
       "",
       {.toPrevious = true}},
      {"to previous without its path",
       pointer("2.0.0", "1.5.0", "", "1.0.0"),
       "rollback unavailable: app not ready",
       "",
       "",
       {.toPrevious = true}},
      {"to previous that is current",
       pointer("2.0.0", "2.0.0", "/old/2.0.0", "1.0.0"),
       "rollback unavailable: app not ready",
       "",
       "",
       {.toPrevious = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePointer(c.before);
    auto service = NewInstaller(root_);
    Error err = service->Rollback("app not ready", nullptr, c.options);
    CurrentPointer after = ReadPointer();
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.text(), c.want_error);
      EXPECT_EQ(service->State().state, "error");
      EXPECT_EQ(service->State().lastError, c.want_error);
      // When there is no target the update function fails before it returns a new record, so the
      // pointer must equal the old one in each field.
      EXPECT_EQ(after, c.before);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(service->State().state, "idle");
    EXPECT_EQ(after.CurrentVersion, c.want_version);
    EXPECT_EQ(after.CurrentAppPath, c.want_path);
    EXPECT_EQ(after.PendingVersion, "");
    // The previous and last known good versions are carried over. The version being left is not
    // made the previous one, so a rollback cannot be undone by a second one.
    EXPECT_EQ(after.PreviousVersion, c.before.PreviousVersion);
    EXPECT_EQ(after.PreviousAppPath, c.before.PreviousAppPath);
    EXPECT_EQ(after.LastKnownGoodVersion, c.before.LastKnownGoodVersion);
    EXPECT_EQ(after.Channel, "beta");
  }
}

TEST_F(InstallTest, RollbackKeepsANewerPendingRelease) {
  CurrentPointer p;
  p.CurrentVersion = "2.0.0";
  p.CurrentAppPath = "versions/2.0.0";
  p.LastKnownGoodVersion = "1.0.0";
  WritePointer(p);
  auto service = NewInstaller(root_);
  // Staged directly, without a download. This sets the pending release that the service holds in
  // memory, which is separate from PendingVersion in the pointer file.
  service->Stage(Release("3.0.0"));
  ASSERT_TRUE(service->Rollback("crashed").ok());
  EXPECT_EQ(ReadPointer().CurrentVersion, "1.0.0");
  // The rollback clears the pending version in the file, while the release staged in memory
  // survives it, as the next lines show.
  EXPECT_EQ(ReadPointer().PendingVersion, "");
  ASSERT_NE(service->State().pending, nullptr);
  EXPECT_EQ(service->State().pending->Version, "3.0.0");
  // Rollback also tells the running service which version it is now on, so later checks compare
  // against 1.0.0.
  EXPECT_EQ(service->config().CurrentVersion, "1.0.0");

  // Without a pointer file the rollback fails with the read error.
  std::filesystem::remove(root_ + "/current.json");
  // The backup goes as well, so that no copy of the pointer is left to read.
  std::filesystem::remove(root_ + "/current.json.bak");
  Error err = service->Rollback("crashed");
  EXPECT_TRUE(IsNotExist(err)) << err.text();
  EXPECT_EQ(service->State().state, "error");
}

TEST_F(InstallTest, ReleaseThatFailedHereIsNotFetchedAndAnInstallRecordsItsDigest) {
  const std::string state = dir_.Sub("State");
  auto service = NewInstaller(root_, state);
  ASSERT_TRUE(service->DownloadAndStage(Context::Background(), Release()).has_value());
  EXPECT_EQ(InstalledDigest(*ReadReleaseRecord(state), "2.0.0"), Sha256Hex(zip_));
  EXPECT_EQ(Hits(), 1);

  // The entry is written by hand with the version and digest of the release, as a rollback after a
  // failed start would leave it.
  ASSERT_TRUE(ChangeReleaseRecord(state, [&](ReleaseRecord& r) {
                r.Failed.push_back({"2.0.0", Sha256Hex(zip_), Time::FromUnix(1), "app exited before ready"});
                return true;
              }).ok());
  // Without these files an install could only succeed by downloading again, so the unchanged
  // request count proves that the refusal came first.
  std::filesystem::remove_all(root_ + "/versions");
  std::filesystem::remove_all(root_ + "/downloads");
  // A new service, so the refusal must come from the record on disk and not from anything the
  // first one remembers.
  Result<std::string> refused = NewInstaller(root_, state)->DownloadAndStage(Context::Background(), Release());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "release \"2.0.0\" failed to start here (app exited before ready) and is not tried again; "
            "kestrilo-ctl forget-failed lets it be tried");
  EXPECT_EQ(Hits(), 1);
  EXPECT_FALSE(testing::Exists(root_ + "/versions/2.0.0"));
}

// A worker whose every check finds one release, for what the service keeps
// of it.
class OneReleaseWorker final : public Worker {
 public:
  explicit OneReleaseWorker(manifest::Manifest release) : release_(std::move(release)) {}
  Result<manifest::Manifest> Check(const Context&, const CheckRequest&) override { return release_; }
  // Tests with this worker check and roll back but never install; a call that got here by mistake
  // would show up as an error.
  Result<std::string> Install(const Context&, const InstallRequest&, const InstallEvents&) override {
    return Fail(Error::New("nothing is installed here"));
  }

 private:
  const manifest::Manifest release_;
};

TEST_F(InstallTest, RollbackMeetsTheMinimumVersionWhenItCanAndRecordsTheFailure) {
  struct Case {
    std::string minimum;
    std::string want;
  };
  const Case cases[] = {
      {"", "1.0.0"},       // the last known good version, as always
      {"1.0.0", "1.0.0"},  // it meets the minimum
      {"2.0.0", "2.0.0"},  // the previous version does and the last known good does not
      {"2.5.0", "1.0.0"},  // none does: the usual target, an update required
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("minimum " + c.minimum);
    // A directory for each case, since a failure left by an earlier one would upset the count of
    // one below.
    const std::string state = dir_.Sub("State-" + c.minimum);
    CurrentPointer p;
    p.CurrentVersion = "3.0.0";
    p.CurrentAppPath = root_ + "/versions/3.0.0";
    p.PreviousVersion = "2.0.0";
    p.PreviousAppPath = root_ + "/versions/2.0.0";
    p.LastKnownGoodVersion = "1.0.0";
    WritePointer(p);
    // Rollback learns a version's digest from its Installed entry. The value checked at the end,
    // "feed", can come only from here.
    ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                  r.Installed.push_back({"3.0.0", "feed"});
                  return true;
                }).ok());
    manifest::Manifest latest = Release("3.0.0");
    latest.MinimumVersion = c.minimum;
    auto service = NewInstaller(root_, state, std::make_shared<OneReleaseWorker>(latest));
    // Rollback takes the minimum version from the latest release the service has seen. Without
    // this check there would be none, and every case would go back to 1.0.0.
    ASSERT_TRUE(service->ManualCheck(Context::Background()).has_value());
    // No options are given, so the failure is recorded at once although the reason speaks of a
    // timeout: the missedReady flag decides, not the text.
    ASSERT_TRUE(service->Rollback("app-ready timeout").ok());
    // With a minimum of 2.0.0 the usual target 1.0.0 is below it, so the candidates are searched
    // and 2.0.0 is taken. With 2.5.0 the search finds none, and the choice falls back to the first
    // candidate, 1.0.0.
    EXPECT_EQ(ReadPointer().CurrentVersion, c.want);

    Result<ReleaseRecord> record = ReadReleaseRecord(state);
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->Failed.size(), 1u);
    EXPECT_EQ(record->Failed[0].Version, "3.0.0");
    EXPECT_EQ(record->Failed[0].SHA256, "feed");
    EXPECT_EQ(record->Failed[0].Reason, "app-ready timeout");
    EXPECT_TRUE(record->Failed[0].FailedAt.Equal(clock_.WallNow()));
  }
}

// A rollback never waits on its bookkeeping: when the failure cannot be
// recorded (a FIFO or a link at the record's lock, the lock held by another
// process for longer than its bound), the pointer still moves and the
// failure to record is reported. A FIFO at the record itself is replaced.
TEST_F(InstallTest, ARollbackNeverWaitsOnItsRecord) {
  namespace fs = std::filesystem;
  const std::string state = dir_.Sub("State");
  const std::string record = ReleaseRecordPath(state);
  const std::string lock = record + ".lock";
  // Lives outside the case so that the lock taken in make() is still held when the rollback runs.
  std::optional<files::LockFile> held;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reported;  // empty: recorded
  };
  // The first case expects no report, because the odd file is at the record itself and is
  // replaced. The others block its lock file, so the record cannot be changed and the expected
  // text names the lock.
  const Case cases[] = {
      {"fifo at releases.json", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, ""},
      {"fifo at releases.json.lock", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       "open " + lock + ": not a regular file"},
      {"link at releases.json.lock", [&] { fs::create_symlink(dir_.Sub("elsewhere"), lock); },
       "open " + lock + ": too many levels of symbolic links"},
      {"record lock held elsewhere",
       [&] {
         // Taken without waiting, since nothing else can hold it in a directory just made. The
         // service then tries for the same lock, gives up after its bound and goes on.
         Result<files::LockFile> other = files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait);
         ASSERT_TRUE(other) << other.error().text();
         held = std::move(*other);
       },
       "lock " + lock + ": still held elsewhere after 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the last case put there, so that each case meets just its own obstacle.
    fs::remove_all(state);
    ASSERT_TRUE(files::MakeDirs(state, 0700).ok());
    c.make();
    CurrentPointer p;
    p.CurrentVersion = "2.0.0";
    p.CurrentAppPath = root_ + "/versions/2.0.0";
    p.LastKnownGoodVersion = "1.0.0";
    WritePointer(p);
    // Declared before the service whose callback refers to it, so it is destroyed after that
    // service.
    std::vector<std::string> reported;
    Config config;
    config.AppRoot = root_;
    config.CurrentVersion = "2.0.0";
    config.StateDir = state;
    config.OnRecordError = [&](const Error& err) { reported.push_back(err.text()); };
    auto service = NewService(config, clock_);

    Service::RolledBack rolled_back;
    ASSERT_TRUE(service->Rollback("app-ready timeout", &rolled_back).ok());
    EXPECT_EQ(rolled_back.to, "1.0.0");
    EXPECT_EQ(ReadPointer().CurrentVersion, "1.0.0");
    EXPECT_EQ(service->State().state, "idle");
    // Let go here so that the next case does not start with a lock left over from this one.
    held.reset();
    Result<ReleaseRecord> kept = ReadReleaseRecord(state);
    if (c.reported.empty()) {
      // The message is evaluated only when the expectation fails, and then the list has a first
      // element.
      EXPECT_TRUE(reported.empty()) << reported.front();
      ASSERT_TRUE(kept) << kept.error().text();
      ASSERT_EQ(kept->Failed.size(), 1u);
      EXPECT_EQ(kept->Failed[0].Version, "2.0.0");
    } else {
      // Exactly one report: the rollback tries the record once and does not repeat the failure.
      EXPECT_EQ(reported, std::vector<std::string>{c.reported});
      EXPECT_FALSE(testing::Exists(record));
    }
  }
}

// A start that only missed its ready time (a slow first start) is not
// recorded failed: the release is offered again and that start gets twice
// the ready timeout. A second miss of the build, or an exit, records it
// failed, and then a required release says so in the status at once.
TEST_F(InstallTest, AReleaseThatOnlyMissedItsReadyTimeIsOfferedOnceMore) {
  struct Case {
    const char* name;
    std::vector<bool> missed;  // each start of the release: true missed its ready time, false exited
    bool want_failed;
  };
  // For two misses, the first rollback adds a MissedReady entry; the second finds it, removes it
  // and adds a Failed entry in its place. An exit skips the first step and is recorded failed
  // straight away.
  const Case cases[] = {
      {"one miss", {true}, false},
      {"two misses", {true, true}, true},
      {"an exit", {false}, true},
      {"a miss, then an exit", {true, false}, true},
  };
  // The pointer as it stands after an update from 1.0.0 to 2.0.0 has been applied. It is written
  // again before each start, because the rollback before it moved the pointer back.
  CurrentPointer applied;
  applied.CurrentVersion = "2.0.0";
  applied.CurrentAppPath = root_ + "/versions/2.0.0";
  applied.PreviousVersion = "1.0.0";
  applied.PreviousAppPath = root_ + "/versions/1.0.0";
  applied.LastKnownGoodVersion = "1.0.0";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = dir_.Sub("State-" + std::to_string(n++));
    ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                  r.Installed.push_back({"1.0.0", "cafe"});
                  r.Installed.push_back({"2.0.0", "feed"});
                  return true;
                }).ok());
    manifest::Manifest latest = Release("2.0.0");
    // The record above holds "feed", so the release is recognised as the failed one only if
    // digests are compared without regard to case.
    latest.SHA256 = "FEED";
    // This makes the release required for an install on 1.0.0. Both rollback candidates are then
    // below the minimum, so the usual one, 1.0.0, is still taken.
    latest.MinimumVersion = "2.0.0";
    std::vector<std::string> reported;
    Config config;
    config.AppRoot = root_;
    config.CurrentVersion = "1.0.0";
    config.StateDir = state;
    config.Worker = std::make_shared<OneReleaseWorker>(latest);
    config.ManifestURL = "https://releases.example.test/m.json";
    config.OnRecordError = [&](const Error& err) { reported.push_back(err.text()); };
    auto service = NewService(config, clock_);
    // The release is offered at first, and the service now holds it as the latest. Rollback needs
    // that to match the failure against it and set the status without a new check.
    ASSERT_NE(*service->ManualCheck(Context::Background()), nullptr);

    std::string last_reason;
    for (size_t i = 0; i < c.missed.size(); ++i) {
      // Applied, and started: a start after a miss has its second chance.
      WritePointer(applied);
      service->SetCurrentVersion("2.0.0");
      EXPECT_EQ(service->ReadyTimeoutFactor("2.0.0"), i == 0 ? 1 : 2);
      // Each start gets a time of its own, so the time checked in the record can only be that of
      // the last rollback.
      clock_.Advance(std::chrono::minutes(1));
      last_reason = c.missed[i] ? "app-ready timeout" : "app exited before ready";
      Service::RolledBack rolled_back;
      ASSERT_TRUE(service->Rollback(last_reason, &rolled_back, {.missedReady = c.missed[i]}).ok());
      EXPECT_EQ(rolled_back.from, "2.0.0");
      EXPECT_EQ(rolled_back.to, "1.0.0");
      EXPECT_EQ(ReadPointer().CurrentVersion, "1.0.0");
    }
    EXPECT_TRUE(reported.empty()) << reported.front();

    Result<ReleaseRecord> record = ReadReleaseRecord(state);
    ASSERT_TRUE(record) << record.error().text();
    // The refusal quotes the reason of the last failure: after a miss and then an exit it names
    // the exit, not the timeout.
    const std::string refused = "release \"2.0.0\" failed to start here (" + last_reason +
                                ") and is not tried again; kestrilo-ctl forget-failed lets it be tried";
    if (c.want_failed) {
      ASSERT_EQ(record->Failed.size(), 1u);
      EXPECT_EQ(record->Failed[0].Version, "2.0.0");
      EXPECT_EQ(record->Failed[0].SHA256, "feed");
      EXPECT_EQ(record->Failed[0].Reason, last_reason);
      EXPECT_TRUE(record->Failed[0].FailedAt.Equal(clock_.WallNow()));
      EXPECT_TRUE(record->MissedReady.empty());  // its second chance is spent
      EXPECT_EQ(service->ReadyTimeoutFactor("2.0.0"), 1);
      // The status says so before the next check, and after it.
      EXPECT_EQ(service->State().skippedFailed.text(), refused);
      // The rollback put the service back on 1.0.0, below the minimum of 2.0.0, and the release
      // that would cure that is refused.
      EXPECT_TRUE(service->State().requiredFailed);
      // The check itself succeeds and holds a null pointer: nothing is offered, which is not an
      // error.
      EXPECT_EQ(*service->ManualCheck(Context::Background()), nullptr);
      EXPECT_EQ(service->State().skippedFailed.text(), refused);
      EXPECT_TRUE(service->State().requiredFailed);
    } else {
      EXPECT_TRUE(record->Failed.empty());
      ASSERT_EQ(record->MissedReady.size(), 1u);
      EXPECT_EQ(record->MissedReady[0].Version, "2.0.0");
      EXPECT_EQ(record->MissedReady[0].SHA256, "feed");
      EXPECT_EQ(record->MissedReady[0].Reason, "app-ready timeout");
      EXPECT_TRUE(record->MissedReady[0].MissedAt.Equal(clock_.WallNow()));
      EXPECT_EQ(service->ReadyTimeoutFactor("2.0.0"), 2);
      // A miss counts for its own version alone; the version rolled back to keeps the plain
      // timeout.
      EXPECT_EQ(service->ReadyTimeoutFactor("1.0.0"), 1);
      EXPECT_FALSE(service->State().requiredFailed);
      Result<std::shared_ptr<const manifest::Manifest>> offered = service->ManualCheck(Context::Background());
      // Two questions in one: whether the check succeeded, and whether it offered a release.
      ASSERT_TRUE(offered && *offered);
      EXPECT_EQ((*offered)->Version, "2.0.0");
      EXPECT_TRUE(service->State().skippedFailed.ok());
      EXPECT_FALSE(service->State().requiredFailed);
    }
  }
}

// A version that came up forgets its misses, and writes the record only when
// it has one to forget.
TEST_F(InstallTest, AVersionThatCameUpForgetsItsMissedReadyTime) {
  const std::string state = dir_.Sub("State");
  ASSERT_TRUE(ChangeReleaseRecord(state, [&](ReleaseRecord& r) {
                r.Installed.push_back({"2.0.0", "feed"});
                r.MissedReady.push_back({"2.0.0", "feed", Time::FromUnix(1), "app-ready timeout"});
                r.MissedReady.push_back({"3.0.0", "", Time::FromUnix(2), "app-ready timeout"});
                return true;
              }).ok());
  std::vector<std::string> reported;
  Config config;
  config.AppRoot = root_;
  config.StateDir = state;
  config.OnRecordError = [&](const Error& err) { reported.push_back(err.text()); };
  auto service = NewService(config, clock_);
  EXPECT_EQ(service->ReadyTimeoutFactor("2.0.0"), 2);
  EXPECT_EQ(service->ReadyTimeoutFactor("3.0.0"), 2);

  // Matched by version alone: one entry is removed, so the change reports true and the record is
  // written. The miss of 3.0.0 must survive that.
  service->ForgetMissedReady("2.0.0");
  EXPECT_EQ(service->ReadyTimeoutFactor("2.0.0"), 1);
  EXPECT_EQ(service->ReadyTimeoutFactor("3.0.0"), 2);
  ASSERT_EQ(ReadReleaseRecord(state)->MissedReady.size(), 1u);
  EXPECT_TRUE(reported.empty()) << reported.front();

  // With nothing to forget the lock is not even taken: a FIFO there holds
  // nothing up. With something to forget, it is refused and told.
  const std::string lock = ReleaseRecordPath(state) + ".lock";
  // mkfifo fails on a name that exists, and the changes above may have left a lock file there.
  std::filesystem::remove(lock);
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  service->ForgetMissedReady("2.0.0");
  EXPECT_TRUE(reported.empty()) << reported.front();
  // The entry for 3.0.0 is still present, so this call gets past the early return and has to take
  // the lock, where the FIFO is refused.
  service->ForgetMissedReady("3.0.0");
  EXPECT_EQ(reported, std::vector<std::string>{"open " + lock + ": not a regular file"});
  // The change did not go through, so the miss still stands and the longer timeout with it.
  EXPECT_EQ(service->ReadyTimeoutFactor("3.0.0"), 2);

  // Without a state directory nothing is kept: no miss, nothing to forget.
  auto keeps_nothing = NewInstaller(root_);
  EXPECT_EQ(keeps_nothing->ReadyTimeoutFactor("3.0.0"), 1);
  keeps_nothing->ForgetMissedReady("3.0.0");
}

// The status can tell a required release that this install refuses from one
// that is only required.
TEST_F(InstallTest, RequiredFailedIsARequiredReleaseRefusedHere) {
  struct Case {
    std::string minimum;
    bool failed;
    bool want_offered;
    bool want_required_failed;
  };
  // Required means that the running version, 1.0.0 here, is below the minimum; failed means that
  // the record refuses the release. The flag needs both, and the cases cover each one without the
  // other.
  const Case cases[] = {
      {"2.0.0", true, false, true},
      {"2.0.0", false, true, false},  // required, and offered
      {"", true, false, false},       // refused, but not required
      {"1.0.0", true, false, false},  // the current version meets the minimum
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("minimum " + c.minimum + (c.failed ? ", failed" : ""));
    const std::string state = dir_.Sub("State-" + std::to_string(n++));
    // The change returns true even when it adds nothing, so each case starts with a record on
    // disk, with or without a failure in it.
    ASSERT_TRUE(ChangeReleaseRecord(state, [&](ReleaseRecord& r) {
                  if (c.failed) r.Failed.push_back({"2.0.0", "", Time::FromUnix(1), "app-ready timeout"});
                  return true;
                }).ok());
    manifest::Manifest latest = Release("2.0.0");
    latest.MinimumVersion = c.minimum;
    auto service = NewInstaller(root_, state, std::make_shared<OneReleaseWorker>(latest));
    Result<std::shared_ptr<const manifest::Manifest>> offered = service->ManualCheck(Context::Background());
    ASSERT_TRUE(offered) << offered.error().text();
    EXPECT_EQ(*offered != nullptr, c.want_offered);
    // An Error that is ok stands for no refused release. It follows the failure record alone,
    // whether or not the release is required.
    EXPECT_EQ(service->State().skippedFailed.ok(), !c.failed);
    EXPECT_EQ(service->State().requiredFailed, c.want_required_failed);
  }
}

}  // namespace
}  // namespace kestrilo::update
