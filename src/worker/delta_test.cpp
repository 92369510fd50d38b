// Applying deltas written entry by entry: every kind of entry, and every way
// a delta, its base or its staging directory can be wrong.
#include "worker/delta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>

#include "base/ascii.h"
#include "base/quote.h"
#include "platform/app_paths.h"
#include "testing/delta.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"

namespace kestrilo::worker {
namespace {

namespace fs = std::filesystem;
using update::testing::DeltaBuilder;
using update::testing::ReadBytes;
using update::testing::Sha256Raw;
using update::testing::WriteBytes;
using update::testing::ZstdFrame;

// The output depends on n and seed alone, as std::mt19937 yields a fixed sequence for a seed.
// Cases rely on this: "patch base changed" calls Noise(kX.size(), 2) once to overwrite the base
// and again to compute the digest it expects in the error.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Fills with repetitive source-like lines, which compress well where Noise does not. The number in
// each line comes from the length so far plus `salt`: with salt 0 the first line is 43 bytes long
// and holds 0, so the second holds 43; with salt 5 they hold 5 and 48. Equal arguments give equal
// text.
std::string Text(size_t n, int salt = 0) {
  std::string out;
  while (out.size() < n) {
    out += "export function kestrilo" + std::to_string(out.size() % 977 + salt) + "(x) { return x; }\n";
  }
  // The loop stops at or past n, usually inside a line's length, so the last line is cut to make
  // the size exact; cases quote such sizes in their expected errors.
  out.resize(n);
  return out;
}

// Turns the raw 32 bytes from Sha256Raw into the 64 digits that the worker's mismatch messages
// carry. The cast is needed because HexEncode takes unsigned char.
std::string Hex(std::string_view raw) {
  return ascii::HexEncode(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

// At 19 bytes this stays under the 40-byte cutoff in Tree and File, so a failed comparison shows
// it literally; kA and kX appear as size and digest.
const std::string kExe = "#!/bin/sh\necho app\n";
// The "base file grown" case spells this size out (got 20001 want 20000), and "base over the
// limit" does the same with the 65536 bytes of kX, so a change of either size must be made there
// too.
const std::string kA = Text(20000);
const std::string kX = Noise(64 * 1024, 1);

// The installed version a delta applies to:
//   Kestrilo (0755), a.txt, lib/x.bin, lib/cur -> x.bin, lnk -> a.txt,
//   dl -> lib, sub/ (empty), fifo (a named pipe)
void MakeBase(const std::string& d) {
  fs::create_directories(d + "/lib");
  fs::create_directories(d + "/sub");
  WriteBytes(d + "/Kestrilo", kExe);
  // chmod is not subject to the umask, so the mode is exactly 0755 whatever WriteBytes created the
  // file with.
  chmod((d + "/Kestrilo").c_str(), 0755);
  WriteBytes(d + "/a.txt", kA);
  WriteBytes(d + "/lib/x.bin", kX);
  fs::create_symlink("x.bin", d + "/lib/cur");
  // Following this link would reach content that matches the kA recorded by "base file is a link",
  // and `dl` below likewise leads to the real kX. Those cases can therefore fail only because the
  // worker refuses to go through links, not through a size or digest mismatch.
  fs::create_symlink("a.txt", d + "/lnk");
  fs::create_symlink("lib", d + "/dl");
  // The fatal assertion returns from MakeBase alone, which is why it must return void; the caller
  // carries on, with the test marked as failed. A plain blocking open of this pipe for reading
  // would wait for a writer, so a worker that opened it like a file would hang instead of
  // reporting it.
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
}

// Everything under `dir`, links not followed: relative path -> kind,
// permission bits and content or link text.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A missing directory gives the same empty map as an empty one, so a comparison cannot tell the
  // two apart.
  if (!fs::exists(dir)) return out;
  for (const auto& ent : fs::recursive_directory_iterator(dir)) {
    const std::string p = ent.path().string();
    // Drops `dir` and the slash after it: with dir "/t/stage", "/t/stage/lib/cur" becomes
    // "lib/cur". `dir` must not end in a slash, or the first letter of each name would be lost.
    const std::string rel = p.substr(dir.size() + 1);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      // An entry that cannot be examined still gets a place in the map, so it shows up as a
      // difference instead of vanishing from the comparison.
      out[rel] = "?";
      continue;
    }
    // The mask leaves at most four octal digits, so with the terminating NUL five of the eight
    // bytes are used.
    char perm[8];
    snprintf(perm, sizeof perm, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + perm;
    } else if (S_ISFIFO(st.st_mode)) {
      // This branch has to come before the one that reads content, since reading a pipe without a
      // writer could block the test.
      out[rel] = "fifo";
    } else {
      // Short content is kept as it is so that a failure can be read directly; longer content is
      // reduced to size and digest. File builds the same string, so cutoff and spacing must be
      // changed in both.
      const std::string content = ReadBytes(p);
      out[rel] =
          std::string("file ") + perm + " " +
          (content.size() <= 40 ? content : std::to_string(content.size()) + " bytes " + Hex(Sha256Raw(content)));
    }
  }
  return out;
}

// Gives the value Tree records for a regular file, for use in expected maps: File("0644", "y") is
// "file 0644 y". Empty content leaves the final space, hence "file 0644 " for lib/empty.
std::string File(std::string_view perm, const std::string& content) {
  return "file " + std::string(perm) + " " +
         (content.size() <= 40 ? content : std::to_string(content.size()) + " bytes " + Hex(Sha256Raw(content)));
}

// GoogleTest makes a new fixture object for each test, so the temporary directory and the case
// counter start afresh, while the umask belongs to the process and has to be put back.
class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker creates files with the recorded mode less the umask, so the expected permissions
    // hold only under a known one: 022 leaves 0755, 0750 and 0600 as they are, while 077 would
    // turn 0755 into 0700. It is saved before the first assertion because TearDown runs even when
    // SetUp fails.
    old_umask_ = umask(022);
    // With an empty path the case directories would be made at the root of the file system, as
    // "/case0".
    ASSERT_FALSE(dir_.path().empty());
    tmp_ = dir_.path();
  }
  void TearDown() override { umask(old_umask_); }

  // A fresh case directory: base/ (MakeBase), outside/ (empty), stage/.
  std::string NewCase() {
    const std::string c = tmp_ + "/case" + std::to_string(cases_++);
    // This also creates `c` itself. The stage directory is left to ApplyDelta, or to a case's
    // `prepare` that wants something in it beforehand.
    fs::create_directories(c + "/outside");
    MakeBase(c + "/base");
    return c;
  }

  // The name is the same for a given case directory, so a second call replaces the first delta and
  // both returned paths name the new one.
  static std::string Write(const std::string& c, const std::string& bytes) {
    const std::string p = c + "/in.delta";
    WriteBytes(p, bytes);
    return p;
  }

  mode_t old_umask_ = 0;
  test::TempDir dir_{"kestrilo-delta"};
  std::string tmp_;
  int cases_ = 0;
};

TEST_F(DeltaTest, AppliesEveryKindOfEntry) {
  const std::string c = NewCase();
  const std::string a2 = Text(30000, 5);
  std::string x2 = kX;
  // The replacement is 16 bytes for 16, so what follows keeps its offset; with the 8 bytes
  // appended, the new file has 65544 bytes against 65536 in the base. The patch thus covers both a
  // change in place and growth.
  x2.replace(1000, 16, "changed in v2...");
  x2 += "appended";
  // The entries must be added in DeltaPathLess order, parents first. Several differ from the base
  // or from the result on purpose: "lib" records 0700 but is made with 0755, and lib/cur names
  // y.bin where the base's link names x.bin. That target is listed after the link, and
  // "../../a.txt" climbs from new/deeper exactly to the staging root, which is still inside.
  const std::string bytes = DeltaBuilder()
                                .Unchanged("Kestrilo", kExe, 0755)
                                .Whole("a.txt", a2, 0600)
                                .Dir("lib", 0700)
                                .Link("lib/cur", "y.bin")
                                .Whole("lib/empty", "")
                                .Patched("lib/x.bin", kX, x2, 0750)
                                .Whole("lib/y.bin", "y")
                                .Dir("new")
                                .Dir("new/deeper")
                                .Link("new/deeper/up", "../../a.txt")
                                .Bytes();
  const auto baseBefore = Tree(c + "/base");
  Error err = ApplyDelta(Write(c, bytes), c + "/base", c + "/stage");
  ASSERT_FALSE(err) << err.text();
  // Comparing the whole map also shows that what the delta leaves out (sub, fifo, lnk and dl of
  // the base) is not carried over.
  EXPECT_EQ(Tree(c + "/stage"), (std::map<std::string, std::string>{
                                    {"Kestrilo", File("0755", kExe)},
                                    {"a.txt", File("0600", a2)},
                                    {"lib", "dir 0755"},
                                    {"lib/cur", "link y.bin"},
                                    {"lib/empty", "file 0644 "},
                                    {"lib/x.bin", File("0750", x2)},
                                    {"lib/y.bin", "file 0644 y"},
                                    {"new", "dir 0755"},
                                    {"new/deeper", "dir 0755"},
                                    {"new/deeper/up", "link ../../a.txt"},
                                }));
  // The base is only read.
  EXPECT_EQ(Tree(c + "/base"), baseBefore);
  EXPECT_TRUE(fs::is_empty(c + "/outside"));
}

TEST_F(DeltaTest, RefusesWhatIsWrong) {
  const std::string x2 = kX.substr(0, 60000) + "v2";
  // Has the size of kX and differs from it only within bytes 5000 to 5099, so a patch made against
  // it decodes to the recorded size and is caught by the digest alone.
  const std::string other = kX.substr(0, 5000) + Noise(100, 4) + kX.substr(5100);
  const std::string deep = [] {
    std::string p = "d";
    // One name plus 256 more makes 257, one past the depth limit. The path is 513 bytes long, well
    // below kMaxDeltaPathBytes, so the length check cannot be what refuses it.
    for (int i = 0; i < 256; ++i) p += "/d";
    return p;
  }();
  const std::string longPath(kMaxDeltaPathBytes + 1, 'p');
  struct Case {
    std::string name;
    std::function<std::string()> delta;
    // The exact text expected, with two exceptions handled in the loop below: "%STAGE%" stands for
    // the case's staging directory, and a text ending in "got " is followed by a digest that is
    // not spelled out.
    std::string error;
    bool base = false;  // a failure about the base: ErrDeltaBaseChanged is its cause
    // Runs after MakeBase and before the base is recorded, so its changes to the base count as the
    // state that must survive.
    std::function<void(const std::string& c)> prepare = nullptr;
    DeltaLimits limits = {};
  };
  // Both the parameter and the capture are copies, so the returned function owns its builder and
  // outlives the temporary it was given.
  auto bytes = [](DeltaBuilder b) { return [b] { return b.Bytes(); }; };
  const std::vector<Case> cases = {
      // The file itself.
      {"empty file", [] { return std::string(); }, "not a delta file"},
      {"another magic", [] { return std::string("KESTDLTB") + std::string(8, '\0'); }, "not a delta file"},
      {"header cut short", [] { return DeltaBuilder().Bytes().substr(0, 10); }, "delta is truncated"},
      {"format 2", [] { return DeltaBuilder().Bytes(-1, 2); }, "unsupported delta format version 2"},
      {"too many entries", [] { return DeltaBuilder().Whole("a", "a").Whole("b", "b").Whole("c", "c").Bytes(); },
       "delta declares 3 entries, more than 2", false, nullptr, {.MaxEntries = 2}},
      {"fewer entries than declared", [] { return DeltaBuilder().Whole("a", "a").Bytes(2); }, "delta is truncated"},
      {"data cut short",
       [] {
         std::string b = DeltaBuilder().Whole("a", Text(5000)).Bytes();
         // The entry still declares the full data length, so the file now ends three bytes before
         // the data does.
         b.resize(b.size() - 3);
         return b;
       },
       "delta is truncated"},
      {"data after the last entry", [] { return DeltaBuilder().Whole("a", "a").Bytes() + "x"; },
       "delta holds data after its last entry"},
      {"unknown kind", [] { return DeltaBuilder{{DeltaBuilder::Head(DeltaKind{9}, 0644, "a")}}.Bytes(); },
       "delta entry #0 has unknown kind 9"},
      {"mode with type bits", bytes(DeltaBuilder().Whole("a", "a", 0100644)), "delta entry \"a\" has mode 100644"},
      // Paths.
      {"empty path", bytes(DeltaBuilder().Whole("", "a")), "unsafe delta path \"\""},
      {"absolute path", bytes(DeltaBuilder().Whole("/etc/x", "a")), "unsafe delta path \"/etc/x\""},
      {"dot-dot", bytes(DeltaBuilder().Whole("..", "a")), "unsafe delta path \"..\""},
      {"dot-dot inside", bytes(DeltaBuilder().Dir("a").Whole("a/../b", "a")), "unsafe delta path \"a/../b\""},
      {"dot", bytes(DeltaBuilder().Whole("./a", "a")), "unsafe delta path \"./a\""},
      {"empty name", bytes(DeltaBuilder().Dir("a").Whole("a//b", "a")), "unsafe delta path \"a//b\""},
      {"final slash", bytes(DeltaBuilder().Dir("a/")), "unsafe delta path \"a/\""},
      {"backslash", bytes(DeltaBuilder().Whole("a\\..\\b", "a")), "unsafe delta path \"a\\\\..\\\\b\""},
      {"colon", bytes(DeltaBuilder().Whole("C:x", "a")), "unsafe delta path \"C:x\""},
      {"NUL", bytes(DeltaBuilder().Whole(std::string("a\0b", 3), "a")), "unsafe delta path \"a\\x00b\""},
      {"too long", bytes(DeltaBuilder().Whole(longPath, "a")), "unsafe delta path " + QuoteShort(longPath)},
      {"too deep", bytes(DeltaBuilder().Whole(deep, "a")),
       "delta entry " + QuoteShort(deep) + " is nested deeper than 256 levels"},
      {"out of order", bytes(DeltaBuilder().Whole("b", "b").Whole("a", "a")), "delta entry \"a\" is out of order"},
      {"twice", bytes(DeltaBuilder().Whole("a", "a").Whole("a", "a")), "delta entry \"a\" is out of order"},
      {"after a sibling that extends the name",
       bytes(DeltaBuilder().Dir("a").Whole("a-b", "b").Whole("a/x", "x")), "delta entry \"a/x\" is out of order"},
      {"directory not listed", bytes(DeltaBuilder().Whole("d/x", "x")),
       "delta entry \"d/x\" lies in \"d\", which the delta does not list as a directory"},
      {"only the grandparent listed", bytes(DeltaBuilder().Dir("d").Whole("d/e/x", "x")),
       "delta entry \"d/e/x\" lies in \"d/e\", which the delta does not list as a directory"},
      {"under a link", bytes(DeltaBuilder().Link("l", "lib").Whole("l/x", "x")),
       "delta entry \"l/x\" lies in \"l\", which the delta does not list as a directory"},
      {"under a file", bytes(DeltaBuilder().Whole("f", "f").Whole("f/x", "x")),
       "delta entry \"f/x\" lies in \"f\", which the delta does not list as a directory"},
      // Links.
      {"empty link", bytes(DeltaBuilder().Link("l", "")), "unsafe delta symlink \"l\""},
      {"absolute link", bytes(DeltaBuilder().Link("l", "/etc/passwd")), "unsafe delta symlink \"l\""},
      {"link with NUL", bytes(DeltaBuilder().Link("l", std::string("a\0/../../x", 10))), "unsafe delta symlink \"l\""},
      {"link too long", bytes(DeltaBuilder().Link("l", std::string(kMaxZipSymlinkBytes + 1, 'l'))),
       "unsafe delta symlink \"l\""},
      {"link leading out", bytes(DeltaBuilder().Dir("d").Link("d/l", "../../outside")),
       "delta symlink escapes staging dir"},
      {"link leading out through another",
       bytes(DeltaBuilder().Dir("d").Link("d/up", "..").Link("e", "d/up/..")), "delta symlink escapes staging dir"},
      // The base.
      {"base file missing", bytes(DeltaBuilder().Unchanged("gone", "x")), "delta base file \"gone\" is missing", true},
      {"base file changed", bytes(DeltaBuilder().Unchanged("a.txt", kA)),
       "delta base file \"a.txt\" has changed: sha256 mismatch: got " + Hex(Sha256Raw("X" + kA.substr(1))), true,
       [](const std::string& c) { WriteBytes(c + "/base/a.txt", "X" + kA.substr(1)); }},
      {"base file grown", bytes(DeltaBuilder().Unchanged("a.txt", kA)),
       "delta base file \"a.txt\" has changed: size mismatch: got 20001 want 20000", true,
       [](const std::string& c) { WriteBytes(c + "/base/a.txt", kA + "!"); }},
      {"patch base changed", bytes(DeltaBuilder().Dir("lib").Patched("lib/x.bin", kX, x2)),
       "delta base file \"lib/x.bin\" has changed: sha256 mismatch: got " + Hex(Sha256Raw(Noise(kX.size(), 2))), true,
       [](const std::string& c) { WriteBytes(c + "/base/lib/x.bin", Noise(kX.size(), 2)); }},
      {"patch base missing", bytes(DeltaBuilder().Dir("lib").Patched("lib/x.bin", kX, x2)),
       "delta base file \"lib/x.bin\" is missing", true,
       [](const std::string& c) { fs::remove(c + "/base/lib/x.bin"); }},
      {"base file is a link", bytes(DeltaBuilder().Unchanged("lnk", kA)), "delta base file \"lnk\" is not a regular file",
       true},
      {"base file behind a link", bytes(DeltaBuilder().Dir("dl").Unchanged("dl/x.bin", kX)),
       "delta base file \"dl/x.bin\" lies behind a symbolic link", true},
      {"base file is a directory", bytes(DeltaBuilder().Unchanged("sub", "")),
       "delta base file \"sub\" is not a regular file", true},
      {"base file is a pipe", bytes(DeltaBuilder().Unchanged("fifo", "")),
       "delta base file \"fifo\" is not a regular file", true},
      // Data.
      {"not zstd", bytes(DeltaBuilder().WholeData("w", "right", "hello")),
       "delta entry \"w\": bad data: unknown frame descriptor"},
      {"no data", bytes(DeltaBuilder().WholeData("w", "", "")), "delta entry \"w\": bad data: no frame"},
      {"two frames", bytes(DeltaBuilder().WholeData("w", "ab", ZstdFrame("ab") + ZstdFrame("cd"))),
       "delta entry \"w\": bad data: data after its frame"},
      {"frame cut short", bytes(DeltaBuilder().WholeData("w", Text(9000), ZstdFrame(Text(9000)).substr(0, 40))),
       "delta entry \"w\": bad data: its frame is cut short"},
      {"other content", bytes(DeltaBuilder().WholeData("w", "right", ZstdFrame("wrong"))),
       "delta entry \"w\": sha256 mismatch: got " + Hex(Sha256Raw("wrong"))},
      {"shorter content", bytes(DeltaBuilder().WholeData("w", "abcdef", ZstdFrame("abcde"))),
       "delta entry \"w\": size mismatch: got 5 want 6"},
      {"longer content", bytes(DeltaBuilder().WholeData("w", "abcd", ZstdFrame("abcde"))),
       "delta entry \"w\": bad data: more than the 4 bytes recorded"},
      // Made against a base that differs from the one recorded in the middle
      // (a copy: zstd ignores a prefix that is the data's own memory), so its
      // matches there bring other bytes.
      {"patch made against another base",
       bytes(DeltaBuilder().Dir("lib").PatchedData("lib/x.bin", kX, other, ZstdFrame(other, std::string(other)))),
       "delta entry \"lib/x.bin\": sha256 mismatch: got "},
      // Limits.
      {"file over the limit", bytes(DeltaBuilder().Whole("big", Text(2000))),
       "delta entry \"big\" is 2000 bytes, more than the limit of 1000", false, nullptr, {.MaxBytes = 1000}},
      {"base over the limit", bytes(DeltaBuilder().Dir("lib").Patched("lib/x.bin", kX, "x")),
       "delta entry \"lib/x.bin\" is 65536 bytes, more than the limit of 1000", false, nullptr, {.MaxBytes = 1000}},
      {"all data over the limit", bytes(DeltaBuilder().Whole("a", Text(600)).Whole("b", Text(600))),
       "delta decompresses to more than 1000 bytes", false, nullptr, {.MaxBytes = 1000}},
      // The staging directory.
      {"a link in the staging directory",
       bytes(DeltaBuilder().Whole("f", "x")), "open %STAGE%/f: file exists", false,
       [](const std::string& c) {
         fs::create_directories(c + "/stage");
         // The target outside/f does not exist, so creating "f" through the link would put a file
         // into outside/, which the loop checks is still empty. The expected error shows that the
         // existing name is refused instead.
         fs::create_symlink(c + "/outside/f", c + "/stage/f");
       }},
      {"something else in the staging directory", bytes(DeltaBuilder().Whole("f", "x")),
       "staged tree differs from the delta's listing", false,
       [](const std::string& c) {
         fs::create_directories(c + "/stage");
         // The delta's own entry "f" does not collide with this file, so the failure can come only
         // from the final listing of the staging tree.
         WriteBytes(c + "/stage/extra", "");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new directory for each case keeps one case's staged files and altered base from affecting
    // the next.
    const std::string c = NewCase();
    if (tc.prepare) tc.prepare(c);
    const auto baseBefore = Tree(c + "/base");
    Error err = ApplyDelta(Write(c, tc.delta()), c + "/base", c + "/stage", tc.limits);
    // Ends the whole test, not just this case, when a bad delta is accepted; the checks after it
    // let the remaining cases run.
    ASSERT_TRUE(err);
    std::string want = tc.error;
    // The table is built before any case directory exists, so the path, which the error quotes,
    // can be filled in only here. The 7 is the length of "%STAGE%".
    if (size_t at = want.find("%STAGE%"); at != std::string::npos) want.replace(at, 7, c + "/stage");
    if (want.ends_with("got ")) {
      EXPECT_TRUE(err.text().starts_with(want)) << err.text();
      // A SHA-256 digest takes 64 hex digits, so the exact length shows that one follows the
      // prefix and nothing comes after it.
      EXPECT_EQ(err.text().size(), want.size() + 64) << err.text();
    } else {
      EXPECT_EQ(err.text(), want);
    }
    // Checked in both directions: a failure about the base must carry this cause, and one about
    // the delta or the staging directory must not, or a caller could not tell a changed
    // installation from a bad delta.
    EXPECT_EQ(Is(err, ErrDeltaBaseChanged), tc.base);
    EXPECT_EQ(Tree(c + "/base"), baseBefore);
    EXPECT_TRUE(fs::is_empty(c + "/outside"));
    // Nothing beside the case's own files and the staging directory.
    for (const auto& e : fs::directory_iterator(c)) {
      // The staging directory may be present or not after a failure, as ApplyDelta leaves what it
      // wrote and the caller removes it.
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "base" || n == "outside" || n == "stage" || n == "in.delta") << n;
    }
  }
}

TEST_F(DeltaTest, StageDeltaRenamesIntoPlaceAndRemovesAFailure) {
  const std::string c = NewCase();
  const std::string root = c + "/root";
  const std::string good = Write(c, DeltaBuilder().Unchanged("Kestrilo", kExe, 0755).Whole("b", "b").Bytes());
  Result<std::string> staged = StageDelta(root, "2.0.0", good, c + "/base");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, platform::VersionDir(root, "2.0.0"));
  // Listing the parent directory shows that the rename left no staging directory beside the new
  // version.
  EXPECT_EQ(Tree(root + "/versions"), (std::map<std::string, std::string>{
                                          {"2.0.0", "dir 0755"},
                                          {"2.0.0/Kestrilo", File("0755", kExe)},
                                          {"2.0.0/b", "file 0644 b"},
                                      }));

  // A failure halfway leaves neither a staging directory nor a new version.
  const std::string bad = Write(c, DeltaBuilder().Unchanged("Kestrilo", kExe, 0755).Unchanged("gone", "").Bytes());
  // The first entry of this delta can be applied and the second cannot, so the failure comes when
  // the staging directory already has content to remove.
  Result<std::string> failed = StageDelta(root, "2.1.0", bad, c + "/base");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "delta base file \"gone\" is missing");
  EXPECT_FALSE(fs::exists(platform::StagingDir(root, "2.1.0")));
  EXPECT_FALSE(fs::exists(platform::VersionDir(root, "2.1.0")));

  // The same refusals as StageZip before anything is touched.
  EXPECT_EQ(StageDelta(root, "..", good, c + "/base").error().text(), "version \"..\" is not a single directory name");
  // By now `good` names the file that holds the second delta, which would fail over "gone".
  // Getting the argument errors instead shows that version and root are checked before the delta
  // is applied.
  EXPECT_EQ(StageDelta("", "2.2.0", good, c + "/base").error().text(), "app root and version are required");
}

}  // namespace
}  // namespace kestrilo::worker
