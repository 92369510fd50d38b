// kestrilo-release pack --delta-from on real trees: what it writes is what
// the update worker's ApplyDelta turns back into the new version's tree.
#include "tools/release/delta.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "fuzz/delta_base.h"
#include "manifest/manifest.h"
#include "testing/temp_dir.h"
#include "testing/tree.h"
#include "testing/zip.h"
#include "tools/release/release.h"
#include "worker/delta.h"
#include "worker/signature.h"
#include "worker/verify.h"

namespace kestrilo::release {
namespace {

namespace fs = std::filesystem;
using update::testing::ReadBytes;
using update::testing::TreeSnapshot;
using worker::DeltaKind;

// Writes the file and then sets its mode with chmod, which ignores the umask, so 0755 or 0600
// arrives exactly as given. The stream is a temporary that closes at the end of its statement, so
// the data is out before the mode changes.
void Put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Makes a symbolic link at `at` whose text is `text`, stored as it stands and not resolved.
// symlink refuses a name that is already taken, so a tree can link a path once and must not Put a
// file there first.
void Link(const std::string& text, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
}

// Bytes that zstd can hardly shrink. The C++ standard fixes mt19937's sequence for a given seed,
// so equal arguments give equal bytes on every run, while two seeds give content that shares
// nothing worth patching.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Text that looks like app code, in which two releases of the same length differ in one line out
// of 40. Of 4000 lines, those numbered 7, 47, 87 and so on up to 3967 carry the release, 100 in
// total, so a patch between two releases is far smaller than the file compressed whole.
std::string Code(size_t lines, int release) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    // Every 40th line differs between releases.
    const int v = i % 40 == 7 ? release : 0;
    out += "export function handler" + std::to_string(i) + "(event) { return route(event, " + std::to_string(i * 31) +
           ", " + std::to_string(v) + "); }\n";
  }
  return out;
}

// The kind of each entry of a delta file, read the way the format lays it out.
std::map<std::string, DeltaKind> Kinds(const std::string& delta_path) {
  // Reads the bytes by hand instead of through the worker's own reader, so that a mistake shared
  // by the packer and the worker would still show here.
  const std::string b = ReadBytes(delta_path);
  size_t at = 0;
  // Takes the next `n` bytes as a little-endian number and moves `at` past them: the bytes 01 02
  // give 0x0201, which is 513. The loop runs from the last byte down, so the first ends up lowest.
  // A delta that is cut short makes b.at throw, which fails the test.
  auto le = [&](int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
    at += n;
    return v;
  };
  std::map<std::string, DeltaKind> out;
  // The header takes 16 bytes: eight of magic, then the format version and the number of entries,
  // four bytes each.
  EXPECT_EQ(b.substr(0, 8), worker::kDeltaMagic);
  at = 8;
  EXPECT_EQ(le(4), worker::kDeltaFormatVersion);
  for (uint64_t count = le(4); count > 0; --count) {
    const auto kind = static_cast<DeltaKind>(le(1));
    // Steps over two bytes that this reader has no use for; they stand between the kind and the
    // path's length.
    le(2);
    const std::string p = b.substr(at, le(2));
    at += p.size();
    out[p] = kind;
    // What follows the path depends on the kind, and a wrong length here would make the next entry
    // start in the middle of this one. A directory has nothing more.
    switch (kind) {
      case DeltaKind::kDirectory:
        break;
      case DeltaKind::kLink:
        // Since C++17 the right side of += is evaluated first, so le has already moved `at` past
        // the length field when the length itself is added. The payload skips below rely on the
        // same order.
        at += le(2);
        break;
      case DeltaKind::kUnchanged:
        at += 8 + 32;
        break;
      case DeltaKind::kPatched:
        // A patched entry has two fixed blocks of 40 bytes, where an unchanged or whole one has a
        // single block. After them come an eight-byte length and that many bytes of payload.
        at += 8 + 32 + 8 + 32;
        at += le(8);
        break;
      case DeltaKind::kWhole:
        at += 8 + 32;
        at += le(8);
        break;
    }
  }
  // The entries must end exactly where the file does, so neither trailing bytes nor a misread
  // length goes unnoticed.
  EXPECT_EQ(at, b.size());
  return out;
}

// Gives each test a fresh directory with the old version under versions/1.0.0 and the new one in
// new. The trees are built so that their differences call for each DeltaKind, and the tests pack
// them through Options.
class DeltaPack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Directories are made without a chmod, so their modes follow the umask. Fixing it at 022
    // gives them 0755 whatever the developer's shell has set, and the old value goes back in
    // TearDown.
    old_umask_ = umask(022);
    base_ = tmp_.path();
    // The pack command reads this variable for its dates, so a value from the surrounding build
    // would otherwise reach the test that goes through Run.
    unsetenv("SOURCE_DATE_EPOCH");
    MakeOld(base_ + "/versions/1.0.0");
    MakeNew(base_ + "/new");
  }
  void TearDown() override { umask(old_umask_); }

  // Version 1.0.0.
  static void MakeOld(const std::string& d) {
    Put(d + "/Kestrilo", "#!/bin/sh\necho 1.0.0\n", 0755);
    Put(d + "/same.txt", "the same in both\n");
    Put(d + "/mode.sh", "#!/bin/sh\n", 0644);
    Put(d + "/app/main.js", Code(4000, 1));
    Put(d + "/app/gone.js", "removed in 1.1.0\n");
    Put(d + "/app/empty", "");
    Put(d + "/noise.bin", Noise(40000, 1));
    Put(d + "/to-link", "a file that becomes a link\n");
    Link("same.txt", d + "/to-file");
    Put(d + "/to-dir", "a file that becomes a directory\n");
    Put(d + "/from-dir/inner.txt", "a directory that becomes a file\n");
    Link("A", d + "/Framework/Versions/Current");
    // The same size and seed as in MakeNew, so this file is unchanged although it sits behind a
    // framework's links and directories.
    Put(d + "/Framework/Versions/A/Core", Noise(30000, 9), 0755);
    // An empty directory: no file's path implies it, so it survives only if the delta records
    // directories as entries of their own.
    fs::create_directories(d + "/cache");
  }

  // Version 1.1.0: a changed executable and app code, a new file, a mode
  // changed, each kind turned into another, the rest as it was.
  static void MakeNew(const std::string& d) {
    Put(d + "/Kestrilo", "#!/bin/sh\necho 1.1.0\n", 0755);
    Put(d + "/same.txt", "the same in both\n");
    // The content is that of 1.0.0 and only the mode differs, 0755 instead of 0644.
    Put(d + "/mode.sh", "#!/bin/sh\n", 0755);
    // One hundred lines longer than the old file, and with another release number in every 40th
    // line, so the patch has to both change and append.
    Put(d + "/app/main.js", Code(4100, 2));
    Put(d + "/app/added.js", "new in 1.1.0\n", 0600);
    Put(d + "/app/empty", "");
    // Another seed than in MakeOld, so the two files have the same length but unrelated content.
    Put(d + "/noise.bin", Noise(40000, 2));
    Link("same.txt", d + "/to-link");
    Put(d + "/to-file", "a link that became a file\n");
    Put(d + "/to-dir/inside.txt", "now a directory\n");
    Put(d + "/from-dir", "now a file\n");
    Link("A", d + "/Framework/Versions/Current");
    Put(d + "/Framework/Versions/A/Core", Noise(30000, 9), 0755);
    fs::create_directories(d + "/cache");
  }

  // The options that the tests share. They name no signing key, so manifests made from them are
  // unsigned unless a test adds one.
  PackOptions Options(std::string out, std::vector<std::string> from) const {
    PackOptions o;
    o.Version = "1.1.0";
    o.Channel = "stable";
    o.Platform = "darwin-arm64";
    o.URLBase = "https://downloads.example.test/desktop/mac";
    o.Dir = base_ + "/new";
    o.Out = std::move(out);
    o.DeltaFrom = std::move(from);
    // A fixed time keeps the manifest the same from run to run. That it lies in the past does no
    // harm, since Pack compares it with the clock only when ExpiresIn is set.
    o.PublishedAt = Time::FromUnix(1718107200);
    return o;
  }

  // The archive of the old version, packed as a release.
  std::string OldArchive() {
    // Starts from the shared options and replaces what makes it the old release. Its own output
    // directory keeps base_ + "/out" absent, which RefusalsWriteNothing depends on.
    PackOptions o = Options(base_ + "/old-out", {});
    o.Version = "1.0.0";
    o.Dir = base_ + "/versions/1.0.0";
    Result<Packed> packed = Pack(o);
    EXPECT_TRUE(packed) << packed.error().text();
    // An empty path stands for failure, as a value-returning helper cannot use ASSERT; callers
    // check for it before they go on.
    return packed ? packed->ArchivePath : "";
  }

  mode_t old_umask_ = 0;
  test::TempDir tmp_{"kestrilo-delta-pack"};
  std::string base_;
};

// Checks the delta from both ends: first the kind chosen for each path, then that the worker turns
// the old tree and the delta into the new tree.
TEST_F(DeltaPack, DeltaRebuildsTheNewTreeFromTheOld) {
  Result<Packed> packed = Pack(Options(base_ + "/out", {base_ + "/versions/1.0.0"}));
  ASSERT_TRUE(packed) << packed.error().text();
  const std::string delta = base_ + "/out/kestrilo-1.1.0-from-1.0.0-darwin-arm64.delta";
  EXPECT_EQ(packed->DeltaPaths, std::vector<std::string>{delta});

  const std::map<std::string, DeltaKind> kinds = Kinds(delta);
  // Only regular files of the base count as something to start from. That is why "to-file", a link
  // in 1.0.0, and "from-dir", a directory there, are expected whole.
  const std::map<std::string, DeltaKind> expected = {
      {"same.txt", DeltaKind::kUnchanged},
      {"mode.sh", DeltaKind::kUnchanged},  // the mode travels with every entry
      {"app", DeltaKind::kDirectory},
      {"app/main.js", DeltaKind::kPatched},
      {"app/added.js", DeltaKind::kWhole},
      {"app/empty", DeltaKind::kUnchanged},
      {"to-link", DeltaKind::kLink},
      {"to-file", DeltaKind::kWhole},
      {"to-dir", DeltaKind::kDirectory},
      {"to-dir/inside.txt", DeltaKind::kWhole},
      {"from-dir", DeltaKind::kWhole},
      {"Framework", DeltaKind::kDirectory},
      {"Framework/Versions", DeltaKind::kDirectory},
      {"Framework/Versions/Current", DeltaKind::kLink},
      {"Framework/Versions/A", DeltaKind::kDirectory},
      {"Framework/Versions/A/Core", DeltaKind::kUnchanged},
      {"cache", DeltaKind::kDirectory},
  };
  for (const auto& [p, kind] : expected) {
    SCOPED_TRACE(p);
    // Must stop the test when the path is missing, since kinds.at would throw.
    ASSERT_TRUE(kinds.contains(p));
    EXPECT_EQ(static_cast<int>(kinds.at(p)), static_cast<int>(kind));
  }
  // Changed files too small or too different for the kind to be certain: a
  // patch or the whole, whichever is smaller. Nothing of the old version
  // that 1.1.0 lacks.
  for (const char* either : {"Kestrilo", "noise.bin"}) {
    ASSERT_TRUE(kinds.contains(either)) << either;
    EXPECT_TRUE(kinds.at(either) == DeltaKind::kPatched || kinds.at(either) == DeltaKind::kWhole) << either;
  }
  // The 17 expected entries and the two checked just above make 19. An extra one, such as
  // app/gone.js from the old version, would raise the count.
  EXPECT_EQ(kinds.size(), expected.size() + 2);

  Result<std::string> staged = worker::StageDelta(base_ + "/root", "1.1.0", delta, base_ + "/versions/1.0.0");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(TreeSnapshot(*staged), TreeSnapshot(base_ + "/new"));
}

// Packs against two bases at once, one a directory and one an archive, and follows both through
// paths, manifest and staging. DeltaPaths and Deltas keep the order in which the bases were given,
// and the indexes below rely on it.
TEST_F(DeltaPack, ManifestListsEachDeltaAndTheSameInputsGiveTheSameBytes) {
  const std::string archive = OldArchive();
  ASSERT_FALSE(archive.empty());
  // An older version as a directory, 1.0.0 as its archive.
  MakeOld(base_ + "/versions/0.9");
  // Makes 0.9 differ from 1.0.0, so that the two deltas are not built from equal trees.
  Put(base_ + "/versions/0.9/same.txt", "older\n");
  Result<Packed> packed = Pack(Options(base_ + "/out", {base_ + "/versions/0.9", archive}));
  ASSERT_TRUE(packed) << packed.error().text();
  const manifest::Manifest& m = packed->Manifest;
  ASSERT_EQ(m.Deltas.size(), 2u);
  const std::string names[] = {"kestrilo-1.1.0-from-0.9-darwin-arm64.delta",
                               "kestrilo-1.1.0-from-1.0.0-darwin-arm64.delta"};
  const std::string versions[] = {"0.9", "1.0.0"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string p = base_ + "/out/" + names[i];
    EXPECT_EQ(packed->DeltaPaths[i], p);
    EXPECT_EQ(m.Deltas[i].FromVersion, versions[i]);
    EXPECT_EQ(m.Deltas[i].URL, "https://downloads.example.test/desktop/mac/" + names[i]);
    // VerifyFile returns an Error, which is false on success, so the manifest's size and digest
    // match the file on disk.
    EXPECT_FALSE(worker::VerifyFile(p, m.Deltas[i].Size, m.Deltas[i].SHA256));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // mkstemp creates its file with mode 0600 and a rename keeps the mode, so 0644 here shows that
    // it was widened before publishing.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // What the manifest file says, read back.
  manifest::ParseResult read = manifest::Parse(ReadBytes(packed->ManifestPath));
  ASSERT_FALSE(read.error) << read.error.text();
  // Comparing the encoded text covers all the members that JSON carries, without naming them one
  // by one.
  EXPECT_EQ(json::Encode(read.manifest), json::Encode(m));

  // The same delta from the version's directory, in another run.
  Result<Packed> again = Pack(Options(base_ + "/again", {base_ + "/versions/1.0.0"}));
  ASSERT_TRUE(again) << again.error().text();
  // The first run read 1.0.0 from its archive and had it second; this run read the directory and
  // has it first. Equal bytes mean that the form of the base leaves no trace in the delta.
  EXPECT_EQ(ReadBytes(again->DeltaPaths[0]), ReadBytes(packed->DeltaPaths[1]));
  EXPECT_EQ(again->Manifest.Deltas[0].SHA256, m.Deltas[1].SHA256);

  // Both deltas stage the new tree.
  for (size_t i = 0; i < 2; ++i) {
    // Both bases are applied as directories, including 1.0.0, whose delta was made from the
    // archive.
    const std::string from = base_ + "/versions/" + versions[i];
    Result<std::string> staged = worker::StageDelta(base_ + "/root", "1.1.0", packed->DeltaPaths[i], from);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(TreeSnapshot(*staged), TreeSnapshot(base_ + "/new"));
  }
}

TEST_F(DeltaPack, SignedManifestCoversTheDeltas) {
  const std::string key = base_ + "/release-key.pem";
  std::ostringstream out, err;
  ASSERT_EQ(release::Run({"keygen", key}, out, err), kExitOK) << err.str();
  // 32 bytes in padded base64 take 11 groups of four characters, 44 in total; the rest of the
  // output is the newline.
  const std::string publicKey = out.str().substr(0, 44);
  // Empties the stream, so that the search below looks at pack's output alone.
  out.str("");
  const int status = release::Run({"pack", "--version", "1.1.0", "--channel", "stable", "--platform", "darwin-arm64",
                                   "--url-base", "https://downloads.example.test/desktop/mac", "--signing-key", key,
                                   "--delta-from", base_ + "/versions/1.0.0", base_ + "/new", base_ + "/out"},
                                  out, err);
  ASSERT_EQ(status, kExitOK) << err.str();
  EXPECT_NE(out.str().find("wrote " + base_ + "/out/kestrilo-1.1.0-from-1.0.0-darwin-arm64.delta ("), std::string::npos)
      << out.str();
  manifest::ParseResult parsed = manifest::Parse(ReadBytes(base_ + "/out/manifest.json"));
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  ASSERT_EQ(parsed.manifest.Deltas.size(), 1u);
  EXPECT_FALSE(worker::VerifyReleaseSignature(parsed.manifest, {publicKey}));
  EXPECT_FALSE(worker::VerifyDeltasSignature(parsed.manifest, {publicKey}));
  manifest::Manifest tampered = parsed.manifest;
  tampered.Deltas[0].Size += 1;
  // The release signature covers the release's own fields and not the deltas, so it still verifies
  // after a delta's size has changed; the deltas' signature is the one that must fail.
  EXPECT_FALSE(worker::VerifyReleaseSignature(tampered, {publicKey}));
  EXPECT_EQ(worker::VerifyDeltasSignature(tampered, {publicKey}).text(), "release deltas signature does not match");
}

// Sets up one bad base for each refusal and checks its exact message.
TEST_F(DeltaPack, RefusalsWriteNothing) {
  const std::string archive = OldArchive();
  ASSERT_FALSE(archive.empty());
  const std::string old = base_ + "/versions/1.0.0";
  fs::create_directories(base_ + "/versions/not a version");
  // "1.0" and "1.0.0" are different names that compare as the same version, so giving both is
  // refused as a repeat. copy_symlinks keeps the links as links.
  fs::copy(old, base_ + "/versions/1.0", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(old, base_ + "/versions/1.1.0", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // A good archive under another platform's name: the name decides, whatever the content.
  fs::copy(archive, base_ + "/kestrilo-1.0.0-linux-x64.zip");
  Put(base_ + "/versions/1.0.0.tar", "not an archive");
  // The opposite case: the name is right, so the refusal comes from opening the file as a zip
  // archive.
  Put(base_ + "/kestrilo-0.9.0-darwin-arm64.zip", "not a zip archive");
  const std::string safe = "is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"";
  const struct {
    std::vector<std::string> from;
    std::string error;
  } cases[] = {
      {{base_ + "/missing"},
       "--delta-from \"" + base_ + "/missing\": stat " + base_ + "/missing: no such file or directory"},
      {{base_ + "/versions/not a version"},
       "--delta-from \"" + base_ +
           "/versions/not a version\": a version directory is named after its "
           "version: version \"not a version\" " +
           safe},
      {{base_ + "/versions/1.1.0"},
       "--delta-from \"" + base_ + "/versions/1.1.0\": version \"1.1.0\" is not older than \"1.1.0\""},
      {{old, base_ + "/versions/1.0"}, "--delta-from \"" + base_ + "/versions/1.0\": version \"1.0\" is given twice"},
      {{base_ + "/kestrilo-1.0.0-linux-x64.zip"},
       "--delta-from \"" + base_ +
           "/kestrilo-1.0.0-linux-x64.zip\": a release archive is named "
           "kestrilo-VERSION-darwin-arm64.zip"},
      {{base_ + "/versions/1.0.0.tar"},
       "--delta-from \"" + base_ +
           "/versions/1.0.0.tar\": a release archive is named "
           "kestrilo-VERSION-darwin-arm64.zip"},
      {{base_ + "/kestrilo-0.9.0-darwin-arm64.zip"},
       "--delta-from \"" + base_ + "/kestrilo-0.9.0-darwin-arm64.zip\": not a zip archive"},
  };
  // The cases share one output directory. Its absence after each shows that Pack checks its bases
  // before it creates anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Packed> packed = Pack(Options(base_ + "/out", c.from));
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().text(), c.error);
    EXPECT_FALSE(fs::exists(base_ + "/out"));
  }
  // On the command line: repeatable, and never empty.
  std::ostringstream out, err;
  // "--delta-from=" gives the option an empty value, which is refused while the arguments are
  // checked, before either directory is read.
  EXPECT_EQ(
      release::Run({"pack", "--version", "1.1.0", "--channel", "stable", "--platform", "darwin-arm64", "--url-base",
                    "https://downloads.example.test/desktop/mac", "--delta-from=", base_ + "/new", base_ + "/out"},
                   out, err),
      kExitUsage);
  EXPECT_EQ(err.str(),
            "kestrilo-release: --delta-from needs a version directory or archive (see kestrilo-release --help)\n");
}

// The fuzz target's seeds: deltas that the packer wrote from the fuzz base
// (fuzz/delta_base.h) to a few new trees. Each committed seed must still
// apply to that base and give its tree; with KESTRILO_DELTA_SEEDS_OUT set to
// a directory (fuzz/corpus/delta to refresh them), the seeds are written there.
TEST(DeltaSeeds, CorpusAppliesToTheFuzzBase) {
  test::TempDir tmp("kestrilo-delta-seeds");
  // This test is outside the fixture, so it sets the umask itself and puts it back at the end.
  const mode_t old_umask = umask(022);
  const std::string base = tmp.path() + "/versions/1.0.0";
  fs::create_directories(base);
  ASSERT_TRUE(fuzz::MakeDeltaFuzzBase(base));
  using fuzz::DeltaFuzzBytes;
  using fuzz::DeltaFuzzText;
  // Each function builds one new tree at the path it is given, and its key names both that tree
  // and the seed file, as in "edit.delta".
  const std::map<std::string, std::function<void(const std::string&)>> trees = {
      // The app's code changed, a file added, the rest unchanged.
      {"edit",
       [](const std::string& d) {
         Put(d + "/Kestrilo", "#!/bin/sh\necho fuzz\n", 0755);
         Put(d + "/app/main.js", DeltaFuzzText(130, 2));
         Put(d + "/app/data.bin", DeltaFuzzBytes(3000, 7));
         Put(d + "/app/lib/util.js", DeltaFuzzText(40, 1));
         Put(d + "/app/lib/new.js", DeltaFuzzText(8, 3), 0600);
         Link("lib", d + "/app/current");
       }},
      // Links and directories moved around, files removed and emptied.
      {"shape",
       [](const std::string& d) {
         Put(d + "/Kestrilo", "#!/bin/sh\necho fuzz 2\n", 0755);
         Put(d + "/app/main.js", "");
         Link("../Kestrilo", d + "/app/data.bin");
         Put(d + "/app/current/util.js", DeltaFuzzText(40, 2));
         Link("current", d + "/app/lib");
         fs::create_directories(d + "/app/cache/empty");
       }},
      // New binary content where a patch does not pay.
      {"whole",
       [](const std::string& d) {
         Put(d + "/Kestrilo", "#!/bin/sh\necho fuzz\n", 0755);
         Put(d + "/app/data.bin", DeltaFuzzBytes(3000, 8));
       }},
  };
  const char* out_dir = std::getenv("KESTRILO_DELTA_SEEDS_OUT");
  // Found relative to this source file, so the test needs the source tree at the path the compiler
  // saw.
  const fs::path corpus = fs::path(__FILE__).parent_path() / "../../fuzz/corpus/delta";
  for (const auto& [name, make] : trees) {
    SCOPED_TRACE(name);
    const std::string tree = tmp.path() + "/" + name;
    make(tree);
    PackOptions o;
    o.Version = "2.0.0";
    o.Channel = "stable";
    o.Platform = "linux-x64";
    o.URLBase = "https://downloads.example.test/desktop/linux";
    o.Dir = tree;
    o.Out = tmp.path() + "/out-" + name;
    o.DeltaFrom = {base};
    Result<Packed> packed = Pack(o);
    ASSERT_TRUE(packed) << packed.error().text();
    // An empty variable counts as unset. When refreshing, the directory must already exist, since
    // copy_file does not create it, and the loop goes on without checking the committed seed.
    if (out_dir != nullptr && *out_dir != '\0') {
      fs::copy_file(packed->DeltaPaths[0], fs::path(out_dir) / (name + ".delta"), fs::copy_options::overwrite_existing);
      continue;
    }
    const std::string seed = (corpus / (name + ".delta")).string();
    ASSERT_TRUE(fs::exists(seed)) << seed;
    const std::string staging = tmp.path() + "/stage-" + name;
    // Applies the committed seed and not the delta just packed. The bytes of the two are not
    // compared, so another libzstd that compresses differently does not fail the test.
    Error err = worker::ApplyDelta(seed, base, staging);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(TreeSnapshot(staging), TreeSnapshot(tree));
  }
  umask(old_umask);
}

}  // namespace
}  // namespace kestrilo::release
