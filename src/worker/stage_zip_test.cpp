/*
 * Stages real zip archives in a temporary directory and compares the returned path or error text,
 * and the tree left on disk, with exact expectations. The fixture fixes the umask, writes archives
 * under `zips`, and flattens a directory into a map, so that a stray or missing entry shows up as
 * a difference. Broken archives are first written whole and then have bytes patched, which lets a
 * single defect reach the code under test. Most tests go through StageZip; extractZipSafe is
 * called where the partly written tree must stay visible, and readZipEntry on an archive opened
 * here. Expected modes depend on the umask that SetUp installs before a test body runs.
 */
#include "worker/stage_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/quote.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"

namespace kestrilo::worker {
namespace {

namespace fs = std::filesystem;
using update::testing::PatchRecordedSize;
using update::testing::ReadBytes;
using update::testing::WriteBytes;
using update::testing::WriteZip;
using update::testing::ZipDir;
using update::testing::ZipEntry;
using update::testing::ZipFile;
using update::testing::ZipHostEntry;
using update::testing::ZipLink;

// Some expected trees spell "versions/1.2.3" out, so a change here must be made there too.
constexpr const char* kVersion = "1.2.3";

// Deterministic bytes that deflate cannot shrink, so that libzip keeps them
// verbatim inside stored deflate blocks.
std::string NoiseBytes(size_t n, unsigned seed) {
  // The C++ standard fixes the sequence mt19937 gives for a seed, so a slice of these bytes can be
  // searched for in the written archive and found again on each run.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Repetitive text that deflate does shrink. Each line carries the length so far, so neighbouring
// lines differ: the first adds 0 and is 46 bytes long, the second adds 46, the third 93. The loop
// overshoots `n` and the final resize cuts the last line.
std::string TextBytes(size_t n) {
  std::string out;
  while (out.size() < n)
    out += "export function kestrilo(x) { return x + " + std::to_string(out.size() % 977) + "; }\n";
  out.resize(n);
  return out;
}

// File contents as the tree listings show them: large ones by length and hash,
// so that a failure stays readable.
std::string Content(const std::string& bytes) {
  // std::hash may differ between standard libraries, so its value must not be written into a test
  // as a literal. Expected and actual contents both go through this function in the same process.
  if (bytes.size() <= 64) return bytes;
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
}

// "d/" repeated `levels` times.
std::string Nested(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += "d/";
  return out;
}

// The highest descriptor open in this process.
int HighestOpenFd() {
  // Open descriptors can have gaps between them, so the scan does not stop at the first closed
  // number. fcntl with F_GETFD fails on a closed one and changes nothing on an open one.
  int highest = 2;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

// Lowers the soft descriptor limit for a scope.
class FdLimit {
 public:
  // Only the soft limit changes. The hard limit stays as it was, so the destructor can raise the
  // soft one back without privileges. A failed getrlimit skips setrlimit and leaves ok_ false,
  // which the test must check before relying on the limit.
  explicit FdLimit(rlim_t soft) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // When lowering failed there is nothing to put back, and saved_ may not hold a limit that was
  // read.
  ~FdLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would restore the limit at the end of its own scope, while the original still counts on
  // the lowered one.
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_{};
  bool ok_ = false;
};

// Gives each test an empty sandbox: `root_` is the update root handed to StageZip, `zips_` holds
// the archives. Keeping archives outside `root_` lets Sandbox() leave them out and show whatever
// else an extraction wrote, including beside the update root.
class StageZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 022 masked out, a recorded 0666 arrives as 0644 and 0755 stays 0755, whatever the
    // caller's umask is. This comes before the assertion because googletest runs TearDown even
    // after a fatal failure in SetUp, and TearDown needs the saved value.
    old_umask_ = umask(022);
    ASSERT_FALSE(dir_.path().empty());
    tmp_ = dir_.path();
    // The update root is named but not created: StageZip has to make it, and the version test
    // takes its absence as proof that nothing was written.
    root_ = tmp_ + "/root";
    zips_ = tmp_ + "/zips";
    fs::create_directory(zips_);
  }
  void TearDown() override { umask(old_umask_); }

  // The layout is spelled out here instead of being asked from platform::StagingDir, so a change
  // of the layout there makes these tests fail.
  std::string Staging() const { return root_ + "/versions/" + kVersion + ".staging"; }
  std::string Final() const { return root_ + "/versions/" + kVersion; }

  std::string Zip(const std::vector<ZipEntry>& entries, const std::string& name = "a.zip") {
    std::string p = zips_ + "/" + name;
    std::string err = WriteZip(p, entries);
    // ASSERT_EQ returns without a value and so cannot be used in a function that returns a string;
    // a failed write is recorded and the test goes on.
    EXPECT_EQ(err, "");
    return p;
  }

  // Everything under `dir` (links not followed): relative path -> kind,
  // permission bits and content or link text.
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    // The iterator lists links to directories but does not descend into them by default. It throws
    // when `dir` does not exist, so callers pass directories that must be there.
    for (const auto& ent : fs::recursive_directory_iterator(dir)) {
      std::string p = ent.path().string();
      // Drops `dir` and the slash after it, so `dir` must not end in a slash itself: with
      // "/t/root", the path "/t/root/versions" becomes "versions".
      std::string rel = p.substr(dir.size() + 1);
      struct stat st;
      // lstat describes the link itself; stat would report what it points at, and would fail on
      // links such as "lib/cur" whose target does not exist.
      if (lstat(p.c_str(), &st) != 0) {
        out[rel] = "?";
        continue;
      }
      char perm[8];
      snprintf(perm, sizeof perm, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      if (S_ISLNK(st.st_mode)) {
        out[rel] = "link " + fs::read_symlink(p).string();
      } else if (S_ISDIR(st.st_mode)) {
        out[rel] = std::string("dir ") + perm;
      } else if (st.st_mode & S_IRUSR) {
        out[rel] = std::string("file ") + perm + " " + Content(ReadBytes(p));
      } else {
        out[rel] = std::string("file ") + perm;  // unreadable unless root
      }
    }
    return out;
  }

  // The whole temporary directory but the archives.
  std::map<std::string, std::string> Sandbox() const {
    auto tree = Tree(tmp_);
    for (auto it = tree.begin(); it != tree.end();) {
      // erase invalidates the erased iterator and returns the following one, so the loop advances
      // through the assignment. The slash in "zips/" keeps a sibling whose name merely begins with
      // "zips" in the result.
      it = it->first == "zips" || it->first.starts_with("zips/") ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  mode_t old_umask_ = 0;
  test::TempDir dir_{"kestrilo-stage-zip"};
  std::string tmp_, root_, zips_;
};

TEST_F(StageZipTest, GoodArchiveUnpacksExactly) {
  // 900 KiB is more than three of copyEntry's 256 KiB buffers, so the copy loop needs at least
  // four reads, across both compressible and incompressible data.
  const std::string big = TextBytes(600 * 1024) + NoiseBytes(300 * 1024, 7);
  const std::string fw = "Kestrilo.app/Contents/Frameworks/Kestrilo Framework.framework/";
  // "x/.." cleans to ".", the destination itself: extractDirectory's mkdirat on "." reports an
  // existing name, and the check that it is a directory accepts it. "dup" and "./dup" differ as
  // stored names, so libzip's duplicate check passes them, and the second truncates the first.
  // "device" has a type that entryMode does not single out, so it is written as a regular file.
  std::string zip = Zip({
      ZipDir("Kestrilo.app/"),
      ZipFile("Kestrilo.app/Contents/MacOS/Kestrilo", "#!bin", 0100755),
      ZipFile("Kestrilo.app/Contents/Info.plist", "<plist/>", 0100644, true),
      // A framework's links, some made before what they point at exists.
      ZipLink(fw + "Kestrilo Framework", "Versions/Current/Kestrilo Framework"),
      ZipLink(fw + "Resources", "Versions/Current/Resources"),
      ZipDir(fw + "Versions/"),
      ZipDir(fw + "Versions/A/"),
      ZipFile(fw + "Versions/A/Kestrilo Framework", big, 0100755, true),
      ZipFile(fw + "Versions/A/Resources/app.pak", "pak", 0100644),
      ZipLink(fw + "Versions/Current", "A"),
      ZipLink("lib/cur", "next"),
      // Names that clean to something inside.
      ZipFile("./a", "a"),
      ZipFile("x//b", "b"),
      ZipFile("x/./c", "c"),
      ZipFile("x/../d", "d"),
      ZipDir("x/.."),
      // Later entries with the same clean name replace earlier ones.
      ZipFile("dup", "first"),
      ZipFile("./dup", "second"),
      // Modes.
      ZipDir("private/", 040700),
      // Empty: a write by an unprivileged process clears the set-user-ID bit.
      ZipFile("suid", "", 0104755),
      ZipFile("untyped", "u", 0755),
      ZipFile("device", "dev", 0020644),
      ZipHostEntry("dos/rw.txt", "rw", ZIP_OPSYS_DOS, 0x20),
      ZipHostEntry("dos/ro.txt", "ro", ZIP_OPSYS_WINDOWS_NTFS, 0x01),
      ZipHostEntry("dos/sub", "", ZIP_OPSYS_VFAT, 0x10),
      ZipHostEntry("other", "o", ZIP_OPSYS_AMIGA, 0xffffffff),
  });

  Result<std::string> dir = StageZip(root_, kVersion, zip);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, Final());

  // Modes follow from entryMode and the umask: the DOS file without the read-only bit gets 0666,
  // less 022, which is 0644; the read-only one gets 0444. "private" records 0700 but directories
  // are created with 0755. The Amiga host yields no permission bits, hence 0000. "lib" and "dos"
  // have no entries of their own and appear as parents of other entries.
  const std::map<std::string, std::string> want = {
      {"Kestrilo.app", "dir 0755"},
      {"Kestrilo.app/Contents", "dir 0755"},
      {"Kestrilo.app/Contents/MacOS", "dir 0755"},
      {"Kestrilo.app/Contents/MacOS/Kestrilo", "file 0755 #!bin"},
      {"Kestrilo.app/Contents/Info.plist", "file 0644 <plist/>"},
      {"Kestrilo.app/Contents/Frameworks", "dir 0755"},
      {fw.substr(0, fw.size() - 1), "dir 0755"},
      {fw + "Kestrilo Framework", "link Versions/Current/Kestrilo Framework"},
      {fw + "Resources", "link Versions/Current/Resources"},
      {fw + "Versions", "dir 0755"},
      {fw + "Versions/A", "dir 0755"},
      {fw + "Versions/A/Kestrilo Framework", "file 0755 " + Content(big)},
      {fw + "Versions/A/Resources", "dir 0755"},
      {fw + "Versions/A/Resources/app.pak", "file 0644 pak"},
      {fw + "Versions/Current", "link A"},
      {"lib", "dir 0755"},
      {"lib/cur", "link next"},
      {"a", "file 0644 a"},
      {"x", "dir 0755"},
      {"x/b", "file 0644 b"},
      {"x/c", "file 0644 c"},
      {"d", "file 0644 d"},
      {"dup", "file 0644 second"},
      {"private", "dir 0755"},
      {"suid", "file 4755 "},
      {"untyped", "file 0755 u"},
      {"device", "file 0644 dev"},
      {"dos", "dir 0755"},
      {"dos/rw.txt", "file 0644 rw"},
      {"dos/ro.txt", "file 0444 ro"},
      {"dos/sub", "dir 0755"},
      {"other", "file 0000"},
  };
  auto got = Tree(*dir);
  // Root reads files without read permission; compare the bits only.
  if (got.count("other") && got["other"].starts_with("file 0000")) got["other"] = "file 0000";
  EXPECT_EQ(got, want);

  // The bundle's links resolve through the real directories.
  EXPECT_EQ(ReadBytes(*dir + "/" + fw + "Kestrilo Framework"), big);
  EXPECT_EQ(ReadBytes(*dir + "/" + fw + "Resources/app.pak"), "pak");

  // Only the installed version is left.
  EXPECT_EQ(Tree(root_ + "/versions").count(std::string(kVersion) + ".staging"), 0u);
  EXPECT_FALSE(fs::exists(Staging()));
}

TEST_F(StageZipTest, ReplacesOldVersionAndStaleStaging) {
  // Both leftovers hold something. A surviving "junk" would end up in the new version, and rename
  // cannot replace a directory that is not empty, so StageVersion has to remove the old version
  // first.
  fs::create_directories(Final() + "/old");
  WriteBytes(Final() + "/old/file", "old");
  fs::create_directories(Staging() + "/junk");
  std::string zip = Zip({ZipFile("new", "new")});

  Result<std::string> dir = StageZip(root_, kVersion, zip);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(Tree(root_), (std::map<std::string, std::string>{
                             {"versions", "dir 0755"},
                             {"versions/1.2.3", "dir 0755"},
                             {"versions/1.2.3/new", "file 0644 new"},
                         }));
}

TEST_F(StageZipTest, RefusesVersionThatIsNotOneDirectoryName) {
  std::string zip = Zip({ZipFile("a", "a")});
  struct Case {
    std::string root, version, want;
  };
  // The version with a NUL byte passes its length, 7, because a string built from the bare literal
  // would end at the NUL and be the acceptable "1.0".
  const std::vector<Case> cases = {
      {"", kVersion, "app root and version are required"},
      {root_, "", "app root and version are required"},
      {root_, ".", "version \".\" is not a single directory name"},
      {root_, "..", "version \"..\" is not a single directory name"},
      {root_, "1.0/x", "version \"1.0/x\" is not a single directory name"},
      {root_, "..\\x", "version \"..\\\\x\" is not a single directory name"},
      {root_, std::string("1.0\0/..", 7), "version \"1.0\\x00/..\" is not a single directory name"},
      // A version name is what the layout can tell back as one.
      {root_, "1.0\n", "version \"1.0\\n\" is not a single directory name"},
      {root_, "1.0.staging", "version \"1.0.staging\" is not a single directory name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.version));
    // The archive is a good one, so a refusal can come only from the root or the version.
    Result<std::string> dir = StageZip(c.root, c.version, zip);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), c.want);
    EXPECT_FALSE(fs::exists(root_)) << "the disk was touched";
  }
}

// Hostile and broken archives: each is refused with its text, leaves nothing
// outside the staging directory, and no staging or version directory.
TEST_F(StageZipTest, RefusesHostileArchives) {
  const std::string D = Staging();
  const std::string zipPath = zips_ + "/hostile.zip";
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string want;  // "{D}" stands for the staging directory, "{zip}" for the archive
    // Changes the finished archive's bytes before staging, for defects that are made after the
    // archive has been written.
    std::function<void(std::string&)> patch = nullptr;
  };
  const std::string noise = NoiseBytes(64 * 1024, 3);
  // Depth counts the cleaned names: 256 times "d/" plus "f" makes 257, and "./" or "x/.." adds
  // none. In "text through link", a/b/x points at the destination. The text of a/y,
  // "b/x/../../../y", read from "a", cleans to "y", which is inside, so the first check passes.
  // Followed for real, b/x lands on the destination and the three ".." climb above it. Without a
  // third entry that walks through a/y, only the pass after the last entry finds this.
  const std::vector<Case> cases = {
      {"empty name", {ZipFile("", "x")}, "unsafe zip path \"\""},
      {"absolute", {ZipFile("/etc/x", "x")}, "unsafe zip path \"/etc/x\""},
      {"dot dot", {ZipFile("..", "x")}, "unsafe zip path \"..\""},
      {"parent", {ZipFile("../x", "x")}, "unsafe zip path \"../x\""},
      {"cleans to parent", {ZipFile("ok", "x"), ZipFile("a/../../x", "x")}, "unsafe zip path \"a/../../x\""},
      {"backslashes", {ZipFile("a\\..\\..\\x", "x")}, "unsafe zip path \"a\\\\..\\\\..\\\\x\""},
      {"drive", {ZipFile("C:/x", "x")}, "unsafe zip path \"C:/x\""},
      {"colon", {ZipFile("a/b:c", "x")}, "unsafe zip path \"a/b:c\""},
      {"absolute directory", {ZipDir("/tmp/")}, "unsafe zip path \"/tmp/\""},
      {"too deep",
       {ZipFile(Nested(kMaxZipDepth) + "f", "x")},
       "zip entry " + QuoteShort(Nested(kMaxZipDepth) + "f") + " is nested deeper than 256 levels"},
      {"too deep directory",
       {ZipDir(Nested(kMaxZipDepth + 1))},
       "zip entry " + QuoteShort(Nested(kMaxZipDepth + 1)) + " is nested deeper than 256 levels"},
      {"too deep after dots",
       {ZipFile("./" + Nested(kMaxZipDepth) + "x/../f", "x")},
       "zip entry " + QuoteShort("./" + Nested(kMaxZipDepth) + "x/../f") + " is nested deeper than 256 levels"},
      {"link absolute", {ZipLink("lib/cur", "/usr/lib")}, "unsafe zip symlink \"lib/cur\""},
      {"link empty", {ZipLink("lib/cur", "")}, "unsafe zip symlink \"lib/cur\""},
      {"link nul", {ZipLink("lib/cur", std::string("..\0", 3))}, "unsafe zip symlink \"lib/cur\""},
      {"link outside", {ZipLink("lib/cur", "../../x")}, "zip symlink escapes staging dir"},
      {"link too long", {ZipLink("lib/cur", std::string(4097, 'a'))}, "zip entry exceeds allowed size"},
      // Links made through links the archive made itself.
      {"link through link", {ZipLink("d/l", ".."), ZipLink("d/l/m", "../y")}, "zip path escapes staging dir"},
      {"file through link", {ZipLink("d/l", ".."), ZipFile("d/l/x", "x")}, "zip path escapes staging dir"},
      {"directory through link", {ZipLink("a/b/c", "../.."), ZipDir("a/b/c/d/")}, "zip path escapes staging dir"},
      {"through a link to its own directory",
       {ZipLink("up", "."), ZipLink("up/up2", ".."), ZipFile("up/up2/x", "x")},
       "zip path escapes staging dir"},
      // A text that cleans to inside but leads outside through another link.
      {"text through link",
       {ZipLink("a/b/x", "../.."), ZipLink("a/y", "b/x/../../../y"), ZipFile("a/y/z", "z")},
       "zip path escapes staging dir"},
      {"text through link, alone",
       {ZipLink("a/b/x", "../.."), ZipLink("a/y", "b/x/../../../y")},
       "zip symlink escapes staging dir"},
      {"text through a later link",
       {ZipLink("a/y", "b/x/../../../y"), ZipLink("a/b/x", "../..")},
       "zip symlink escapes staging dir"},
      // An existing link at an entry's own path is never followed.
      {"file over link",
       {ZipLink("l", "sub"), ZipDir("sub/"), ZipFile("./l", "x")},
       "open {D}/l: too many levels of symbolic links"},
      {"directory over link", {ZipLink("l", "sub"), ZipDir("l/")}, "mkdir {D}/l: file exists"},
      {"link over link", {ZipLink("l", "a"), ZipLink("./l", "b")}, "symlink b {D}/l: file exists"},
      {"file under file", {ZipFile("a", "x"), ZipFile("a/b", "x")}, "mkdir {D}/a: not a directory"},
      {"file as destination", {ZipFile("a/..", "x")}, "open {D}: is a directory"},
      // Broken data and archives.
      {"corrupt stored",
       {ZipFile("s.txt", "STORED-PAYLOAD-" + std::string(500, 'x'))},
       "zip entry \"s.txt\": crc error",
       [](std::string& b) { b[b.find("STORED-PAYLOAD-") + 100] ^= 0x55; }},
      {"corrupt deflated",
       {ZipFile("ok.txt", "fine"), ZipFile("d.bin", noise, 0100644, true)},
       "zip entry \"d.bin\": crc error",
       [&noise](std::string& b) { b[b.find(noise.substr(30000, 32)) + 7] ^= 0x55; }},
      {"more data than recorded",
       {ZipFile("t.txt", TextBytes(5000), 0100644, true)},
       "zip entry \"t.txt\": size mismatch",
       [](std::string& b) { ASSERT_EQ(PatchRecordedSize(b, "t.txt", 4999), 2); }},
      {"less data than recorded",
       {ZipFile("t.txt", TextBytes(5000), 0100644, true)},
       "zip entry \"t.txt\": size mismatch",
       [](std::string& b) { ASSERT_EQ(PatchRecordedSize(b, "t.txt", 5001), 2); }},
      {"link with more data than recorded",
       {ZipEntry{"l.lnk", "target", ZIP_OPSYS_UNIX, 0120777u << 16, true}},
       "zip entry \"l.lnk\": size mismatch",
       [](std::string& b) { ASSERT_EQ(PatchRecordedSize(b, "l.lnk", 5), 2); }},
      {"truncated",
       {ZipFile("a", TextBytes(4000))},
       "open {zip}: not a zip archive",
       [](std::string& b) { b.resize(b.size() / 2); }},
      {"same stored name twice",
       {ZipFile("dup-one", "1"), ZipFile("dup-two", "2")},
       "open {zip}: zip archive holds two entries with the same name",
       [](std::string& b) {
         // The name stands in both the local header and the central directory, and both must
         // change or the two would disagree. The new name is equally long, so no offset or length
         // field moves, and it does not contain the old one, so the loop ends.
         for (size_t at = b.find("dup-two"); at != std::string::npos; at = b.find("dup-two"))
           b.replace(at, 7, "dup-one");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(WriteZip(zipPath, c.entries), "");
    if (c.patch) {
      std::string bytes = ReadBytes(zipPath);
      // An ASSERT that fails inside a patch leaves just that lambda; the failure is recorded and
      // the rest of the case still runs.
      c.patch(bytes);
      WriteBytes(zipPath, bytes);
    }
    Result<std::string> dir = StageZip(root_, kVersion, zipPath);
    std::string want = c.want;
    // Replaces the first occurrence of each placeholder, which is enough because an expected text
    // holds each at most once.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{D}", D}, {"{zip}", zipPath}}) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    // An archive staged by mistake shows up as "staged to ..." in the comparison, and error() is
    // asked for only on a failure.
    EXPECT_EQ(dir ? "staged to " + *dir : dir.error().text(), want);
    // StageVersion creates the staging directory with its parents before `unpack` opens the
    // archive, and removes only the staging directory on failure. So "root/versions" remains even
    // for an archive that cannot be opened.
    EXPECT_EQ(Sandbox(), (std::map<std::string, std::string>{{"root", "dir 0755"}, {"root/versions", "dir 0755"}}));
    // Each case starts without an update root, so leftovers of one cannot make the next fail. The
    // archive directory stays because the next archive is written there.
    for (const auto& ent : fs::directory_iterator(tmp_)) {
      if (ent.path() != zips_) fs::remove_all(ent.path());
    }
  }
}

TEST_F(StageZipTest, MissingArchive) {
  const std::string missing = zips_ + "/missing.zip";
  Result<std::string> dir = StageZip(root_, kVersion, missing);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "open " + missing + ": no such file or directory");
  // StageZip puts the disk code on an error that has none; the cause must still be recognisable
  // afterwards.
  EXPECT_TRUE(IsNotExist(dir.error()));
  EXPECT_FALSE(fs::exists(Staging()));
}

// The refused entry itself is never created: a link whose text leads outside
// is refused before it exists, not only by the pass after the last entry.
TEST_F(StageZipTest, ExtractZipSafeLeavesWrittenEntriesOnFailure) {
  struct Case {
    std::string label;
    ZipEntry refused;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsafe path", ZipFile("../b", "b"), "unsafe zip path \"../b\""},
      {"link outside", ZipLink("cur", "../x"), "zip symlink escapes staging dir"},
      {"link outside, nested", ZipLink("lib/cur", "../../x"), "zip symlink escapes staging dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // `c` refers to the element inside the vector, so the difference of addresses is its index.
    // Each case needs its own destination, since a failed extraction leaves "a" behind.
    const std::string dest = tmp_ + "/dest-" + std::to_string(&c - cases.data());
    std::string zip = Zip({ZipFile("a", "a"), c.refused});
    Error err = extractZipSafe(zip, dest);
    EXPECT_EQ(err.text(), c.want);
    // In the nested case even "lib" is absent: extractLink checks the link's text before it lets
    // the walker enter, and thereby create, the parent directories.
    EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{{"a", "file 0644 a"}}));
  }
}

// Directories deeper than the walk keeps open, and paths longer than the
// system's limit.
TEST_F(StageZipTest, DeepPaths) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "d" + std::to_string(i) + "/";
  // `mid` keeps the 66 names d0 to d65 of the 70. The entries go down 70 levels, stay there, climb
  // back four for "g" and descend again for "f3", so the walker has to return to directories it
  // has left.
  const std::string mid = deep.substr(0, deep.find("d66/"));
  std::string zip = Zip({
      ZipFile(deep + "f1", "1"),
      ZipFile(deep + "f2", "2"),
      ZipFile(mid + "g", "g"),
      ZipFile(deep + "f3", "3"),
      ZipLink(mid + "l", "."),
  });
  const std::string dest = tmp_ + "/dest";
  ASSERT_EQ(extractZipSafe(zip, dest).text(), "");
  EXPECT_EQ(ReadBytes(dest + "/" + deep + "f1"), "1");
  EXPECT_EQ(ReadBytes(dest + "/" + deep + "f2"), "2");
  EXPECT_EQ(ReadBytes(dest + "/" + deep + "f3"), "3");
  EXPECT_EQ(ReadBytes(dest + "/" + mid + "g"), "g");

  // The link points at its own directory, so "l/x" would not even leave the destination; it is
  // refused because a link is on the way.
  std::string through = Zip({ZipFile(deep + "f1", "1"), ZipLink(mid + "l", "."), ZipFile(mid + "l/x", "x")}, "b.zip");
  EXPECT_EQ(extractZipSafe(through, tmp_ + "/dest2").text(), "zip path escapes staging dir");

  // Long names, so that the path outgrows the system's limit before the depth does.
  std::string longName;
  while (longName.size() < 4200) longName += std::string(200, 'a') + "/";
  // The loop stops at 21 names of 201 bytes with their slashes, 4221 in all. That is only 22
  // levels with this last name, so the depth check passes and the PATH_MAX check refuses the
  // entry.
  longName += "f";
  std::string tooLong = Zip({ZipFile(longName, "x")}, "c.zip");
  EXPECT_EQ(extractZipSafe(tooLong, tmp_ + "/dest3").text(),
            "open " + tmp_ + "/dest3/" + longName + ": file name too long");
}

// A staging directory left deeper than the descriptor limit (by an older
// release, or an interrupted run) is removed, and the version stages.
TEST_F(StageZipTest, RemovesDeepLeftoversWithFewDescriptors) {
  // The soft limit is one more than the highest number a descriptor may get, so this leaves 31
  // numbers above the highest one in use. A removal that kept a descriptor per level would run out
  // long before `depth`.
  const int limit = HighestOpenFd() + 32;
  const int depth = limit + 1000;
  // Built one level at a time, holding one descriptor.
  fs::create_directories(Staging());
  int fd = open(Staging().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level gets a subdirectory and a file, and every third one also a link to its parent. The
  // removal must delete that link as a name; following it would lead back out of the directory
  // being emptied.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int fileFd = openat(fd, i % 2 ? "f" : "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fileFd, 0);
    close(fileFd);
    if (i % 3 == 0) {
      ASSERT_EQ(symlinkat("..", fd, "up"), 0);
    }
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0);
    close(fd);
    fd = child;
  }
  close(fd);
  const std::string zip = Zip({ZipFile("app", "new")});
  Result<std::string> dir;
  {
    // The block ends the lowered limit right after staging, so the checks below run under the
    // saved one.
    FdLimit lowered(limit);
    ASSERT_TRUE(lowered.ok());
    dir = StageZip(root_, kVersion, zip);
  }
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(Tree(root_), (std::map<std::string, std::string>{
                             {"versions", "dir 0755"},
                             {"versions/1.2.3", "dir 0755"},
                             {"versions/1.2.3/app", "file 0644 new"},
                         }));
}

// A refused deep archive leaves nothing that would stop the next staging of
// the same version; the deepest allowed entry unpacks.
TEST_F(StageZipTest, TooDeepArchiveLeavesTheVersionStageable) {
  // "top" is written before the deep entry is refused, so the staging directory is not empty when
  // it has to be removed.
  const std::string tooDeep = Zip({ZipFile("top", "x"), ZipFile(Nested(kMaxZipDepth) + "f", "x")}, "deep.zip");
  Result<std::string> dir = StageZip(root_, kVersion, tooDeep);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            "zip entry " + QuoteShort(Nested(kMaxZipDepth) + "f") + " is nested deeper than 256 levels");
  EXPECT_FALSE(fs::exists(Staging()));

  // 255 directories and the file make exactly 256 names, which the check lets through because it
  // refuses only more than kMaxZipDepth.
  const std::string deepest = Nested(kMaxZipDepth - 1) + "f";
  dir = StageZip(root_, kVersion, Zip({ZipFile(deepest, "deepest")}, "ok.zip"));
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(ReadBytes(Final() + "/" + deepest), "deepest");
  EXPECT_FALSE(fs::exists(Staging()));
}

TEST_F(StageZipTest, ReadZipEntryLimits) {
  std::string zip = Zip({
      ZipFile("ten", "0123456789"),
      ZipFile("page", std::string(kMaxZipSymlinkBytes, 'p'), 0100644, true),
      ZipFile("bad", "BAD-PAYLOAD-0123456789"),
  });
  std::string bytes = ReadBytes(zip);
  // Only a data byte changes. The headers still agree, so the archive opens with consistency
  // checks on, and the CRC-32 mismatch appears when the entry is read.
  bytes[bytes.find("BAD-PAYLOAD-") + 3] ^= 0x55;
  WriteBytes(zip, bytes);

  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(za, nullptr);
  struct Case {
    uint64_t index;
    size_t limit;
    std::string want;  // content, or "error: " and the text
  };
  // readEntry asks for at most one byte beyond the limit. With limit 10 the ten bytes fit and one
  // further read finds the end; with limit 9 the tenth byte arrives and the entry is refused.
  // Limit 0 still asks for one byte, so it would accept only an empty entry.
  const std::vector<Case> cases = {
      {0, 10, "0123456789"},
      {0, 9, "error: zip entry exceeds allowed size"},
      {0, 0, "error: zip entry exceeds allowed size"},
      {1, kMaxZipSymlinkBytes, std::string(kMaxZipSymlinkBytes, 'p')},
      {1, kMaxZipSymlinkBytes - 1, "error: zip entry exceeds allowed size"},
      {2, 100, "error: zip entry \"bad\": crc error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " limit " + std::to_string(c.limit));
    Result<std::string> got = readZipEntry(za, c.index, c.limit);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want);
  }
  // Closes the archive without writing anything back to the file.
  zip_discard(za);
}

}  // namespace
}  // namespace kestrilo::worker
