// kestrilo-release on real trees: what it packs is what the launcher's own
// verification and staging accept and unpack back into the same tree.
#include "tools/release/release.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "ipc/client.h"
#include "ipc/contract.h"
#include "ipc/session.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/tree.h"
#include "testing/zip.h"
#include "tools/release/keys.h"
#include "tools/release/release_manifest.h"
#include "update/newest_release.h"
#include "update/pointer.h"
#include "update/service.h"
#include "update/worker.h"
#include "worker/signature.h"
#include "worker/stage_zip.h"
#include "worker/verify.h"

extern char** environ;

namespace kestrilo::release {
namespace {

namespace fs = std::filesystem;
using update::testing::ReadBytes;
using update::testing::TreeSnapshot;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void Link(const std::string& text, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("kestrilo-release");
    base_ = tmp_->path();
    dir_ = base_ + "/tree";
    out_ = base_ + "/out";
    old_umask_ = umask(022);
    unsetenv("SOURCE_DATE_EPOCH");
    MakeTree(dir_);
  }
  void TearDown() override {
    umask(old_umask_);
    unsetenv("SOURCE_DATE_EPOCH");
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    tmp_.reset();
  }

  // A small app shaped like a real one: an executable, files of several
  // modes, an empty file and directory, and bundle-style links, one of them
  // leading through another.
  static void MakeTree(const std::string& d) {
    WriteFile(d + "/Kestrilo", "#!/bin/sh\necho app\n", 0755);
    WriteFile(d + "/resources/app.js", std::string(100000, 'x') + "console.log(1)\n", 0644);
    WriteFile(d + "/resources/secret.json", "{}", 0600);
    WriteFile(d + "/resources/empty", "", 0644);
    WriteFile(d + "/bin/helper",
              "\x7f"
              "ELF binary-ish \x01\x02",
              0750);
    WriteFile(d + "/Frameworks/Core.framework/Versions/A/Core", "core", 0755);
    fs::create_directories(d + "/cache");
    Link("A", d + "/Frameworks/Core.framework/Versions/Current");
    Link("Versions/Current/Core", d + "/Frameworks/Core.framework/Core");
    Link("../resources/app.js", d + "/bin/app.js");
    Link("missing-but-inside", d + "/resources/dangling");
  }

  PackOptions Options() const {
    PackOptions o;
    o.Version = "1.2.3";
    o.Channel = "stable";
    o.Platform = "darwin-arm64";
    o.URLBase = "https://downloads.example.test/desktop/mac";
    o.Dir = dir_;
    o.Out = out_;
    o.PublishedAt = Time::FromUnix(1718107200);
    return o;
  }

  std::vector<std::string> PackArgs() const {
    return {"pack",         "--version",  "1.2.3",
            "--channel",    "stable",     "--platform",
            "darwin-arm64", "--url-base", "https://downloads.example.test/desktop/mac",
            dir_,           out_};
  }

  static Outcome Invoke(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = release::Run(args, out, err);
    return {status, out.str(), err.str()};
  }

  // Invoke in a child that holds no privilege, so that permissions bind it:
  // the superuser's child gives its identity up for that of "nobody", to
  // whom the test's files are handed first.
  Outcome InvokeUnprivileged(const std::vector<std::string>& args) {
    const struct passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const bool root = geteuid() == 0;
    if (root) {
      EXPECT_EQ(lchown(base_.c_str(), uid, gid), 0);
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(base_)) {
        EXPECT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
      }
    }
    int fds[2];
    if (pipe(fds) != 0) return {-1, "", "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (root && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(90);
      if (geteuid() == 0) _exit(91);
      Outcome o = Invoke(args);
      const std::string report = std::to_string(o.status) + "\n" + o.err;
      _exit(write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 92);
    }
    close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child: wait status " << status;
    const size_t nl = report.find('\n');
    if (nl == std::string::npos) return {-1, "", report};
    return {std::atoi(report.substr(0, nl).c_str()), "", report.substr(nl + 1)};
  }

  std::optional<test::TempDir> tmp_;
  std::string base_, dir_, out_;
  mode_t old_umask_ = 0;
};

TEST_F(Release, PackedReleaseIsAcceptedAndUnpacksToTheSameTree) {
  Result<Packed> packed = Pack(Options());
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(packed->ArchivePath, out_ + "/kestrilo-1.2.3-darwin-arm64.zip");
  EXPECT_EQ(packed->ManifestPath, out_ + "/manifest.json");
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));
  // Both are published for the web server to read, whatever the umask.
  for (const std::string& published : {packed->ArchivePath, packed->ManifestPath}) {
    struct stat st;
    ASSERT_EQ(stat(published.c_str(), &st), 0) << published;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << published;
  }

  const std::string text = ReadBytes(packed->ManifestPath);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  manifest::ParseResult parsed = manifest::Parse(text);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  const manifest::Manifest& m = parsed.manifest;
  EXPECT_FALSE(m.ValidateFor("stable", "darwin-arm64"));
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_EQ(m.Version, "1.2.3");
  EXPECT_EQ(m.URL, "https://downloads.example.test/desktop/mac/kestrilo-1.2.3-darwin-arm64.zip");
  EXPECT_EQ(m.PublishedAt.Format(), "2024-06-11T12:00:00Z");
  EXPECT_EQ(m.PackageKind, "zip");
  EXPECT_EQ(m.ArtifactType, "zip");
  EXPECT_EQ(m.SHA256.size(), 64u);
  EXPECT_EQ(m.SHA256, ascii::ToLower(m.SHA256));
  EXPECT_TRUE(m.Signature.empty());
  EXPECT_EQ(text.find("signature"), std::string::npos);

  EXPECT_FALSE(worker::VerifyFile(packed->ArchivePath, m.Size, m.SHA256));
  Result<std::string> staged = worker::StageZip(base_ + "/root", m.Version, packed->ArchivePath);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(TreeSnapshot(*staged), TreeSnapshot(dir_));
}

TEST_F(Release, SameTreeGivesTheSameBytesWhateverItsTimes) {
  PackOptions first = Options();
  ASSERT_TRUE(Pack(first));
  const std::string bytes = ReadBytes(out_ + "/kestrilo-1.2.3-darwin-arm64.zip");

  // Other times on every file and a fresh copy of the tree (other inodes,
  // other directory order) change nothing.
  const std::string copy = base_ + "/copy";
  fs::copy(dir_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(copy)) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  PackOptions second = Options();
  second.Dir = copy;
  second.Out = base_ + "/out2";
  ASSERT_TRUE(Pack(second));
  EXPECT_EQ(ReadBytes(base_ + "/out2/kestrilo-1.2.3-darwin-arm64.zip"), bytes);

  // Entries in byte order of their names, each dated 1980-01-01 00:00.
  int code = 0;
  zip_t* za = zip_open((out_ + "/kestrilo-1.2.3-darwin-arm64.zip").c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  zip_discard(za);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "Frameworks/");
  ASSERT_GE(bytes.size(), 14u);
  EXPECT_EQ(bytes.substr(10, 4), std::string("\x00\x00\x21\x00", 4));  // DOS time 0, date 1980-01-01
}

// Files are deflated ahead of the archive writer, several at a time: each
// entry still holds exactly the bytes libzip writes when it deflates the file
// itself, for files of every size class, whatever their order of completion.
TEST_F(Release, EntriesHoldTheBytesLibzipDeflates) {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < (3 << 20); ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 23));
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t size : {size_t{1}, size_t{1000}, size_t{(256 << 10) - 1}, size_t{256 << 10}, size_t{(256 << 10) + 1},
                      size_t{1 << 20}, size_t{3 << 20}}) {
    files.emplace_back("noise/" + std::to_string(size), noise.substr(0, size));
    files.emplace_back("text/" + std::to_string(size), std::string(size, 'a') + noise.substr(0, size / 7));
  }
  for (const auto& [name, data] : files) WriteFile(dir_ + "/" + name, data, 0644);
  ASSERT_TRUE(Pack(Options()));

  const std::string reference = base_ + "/reference.zip";
  int code = 0;
  zip_t* ref = zip_open(reference.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(ref, nullptr);
  for (const auto& [name, data] : files) {
    zip_int64_t i = zip_file_add(ref, name.c_str(), zip_source_file(ref, (dir_ + "/" + name).c_str(), 0, -1), 0);
    ASSERT_GE(i, 0);
    ASSERT_EQ(zip_set_file_compression(ref, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, kCompressionLevel), 0);
  }
  ASSERT_EQ(zip_close(ref), 0);

  auto raw = [](zip_t* za, const std::string& name, zip_stat_t& st) {
    EXPECT_EQ(zip_stat(za, name.c_str(), 0, &st), 0);
    std::string bytes(st.comp_size, '\0');
    zip_file_t* f = zip_fopen(za, name.c_str(), ZIP_FL_COMPRESSED);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return std::string();
    EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
    zip_fclose(f);
    return bytes;
  };
  zip_t* ours = zip_open((out_ + "/kestrilo-1.2.3-darwin-arm64.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(ours, nullptr);
  ref = zip_open(reference.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(ref, nullptr);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    zip_stat_t a, b;
    EXPECT_EQ(raw(ours, name, a), raw(ref, name, b));
    EXPECT_EQ(a.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(a.size, data.size());
    EXPECT_EQ(a.crc, b.crc);
  }
  zip_discard(ours);
  zip_discard(ref);
  Result<std::string> staged = worker::StageZip(base_ + "/root", "1.2.3", out_ + "/kestrilo-1.2.3-darwin-arm64.zip");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(TreeSnapshot(*staged), TreeSnapshot(dir_));
}

TEST_F(Release, SourceDateEpochDatesEntriesAndPublication) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // 2023-11-14T22:13:20Z
  Outcome o = Invoke(PackArgs());
  ASSERT_EQ(o.status, kExitOK) << o.err;
  EXPECT_EQ(o.err, "");
  manifest::ParseResult parsed = manifest::Parse(ReadBytes(out_ + "/manifest.json"));
  EXPECT_EQ(parsed.manifest.PublishedAt.Format(), "2023-11-14T22:13:20Z");
  const std::string bytes = ReadBytes(out_ + "/kestrilo-1.2.3-darwin-arm64.zip");
  // 22:13:20 -> (22 << 11) | (13 << 5) | 10; 2023-11-14 -> (43 << 9) | (11 << 5) | 14.
  EXPECT_EQ(bytes.substr(10, 4), std::string("\xaa\xb1\x6e\x57", 4));
  EXPECT_EQ(o.out, "wrote " + out_ + "/kestrilo-1.2.3-darwin-arm64.zip (" + std::to_string(parsed.manifest.Size) +
                       " bytes, sha256 " + parsed.manifest.SHA256 + ")\n" + "wrote " + out_ +
                       "/manifest.json (version 1.2.3, url " + parsed.manifest.URL + ")\n");

  // The last second that publishedAt can be written with.
  setenv("SOURCE_DATE_EPOCH", "253402300799", 1);
  o = Invoke(PackArgs());
  ASSERT_EQ(o.status, kExitOK) << o.err;
  parsed = manifest::Parse(ReadBytes(out_ + "/manifest.json"));
  EXPECT_EQ(parsed.manifest.PublishedAt.Format(), "9999-12-31T23:59:59Z");

  for (const char* bad : {"17e8", "-1", "253402300800", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    setenv("SOURCE_DATE_EPOCH", bad, 1);
    o = Invoke(PackArgs());
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.err, std::string("kestrilo-release: SOURCE_DATE_EPOCH \"") + bad +
                         "\" is not a whole number of seconds from 1970 to the year 9999\n");
  }
}

struct Refusal {
  std::string name;
  std::function<void(const std::string& dir, std::vector<std::string>& args)> setup;
  int status;
  std::string err;  // after "kestrilo-release: "; "DIR" stands for the version directory
};

// Each refusal is one line a publisher can act on, and leaves no file under
// the output directory: neither a final name nor a temporary.
TEST_F(Release, RefusalsWriteNothing) {
  auto set = [](std::string flag, std::string value) {
    return [flag, value](const std::string&, std::vector<std::string>& args) {
      auto it = std::find(args.begin(), args.end(), flag);
      *(it + 1) = value;
    };
  };
  auto add = [](std::vector<std::string> flags) {
    return [flags](const std::string&, std::vector<std::string>& args) {
      args.insert(args.begin() + 1, flags.begin(), flags.end());
    };
  };
  const std::string notPercent = " is not a whole number from 0 to 100 (see kestrilo-release --help)";
  const std::string safe = "is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"";
  const std::vector<Refusal> cases = {
      {"version with a slash", set("--version", "1/2"), 1, "version \"1/2\" " + safe},
      {"version with a NUL", set("--version", std::string("1\0x", 3)), 1, "version \"1\\x00x\" " + safe},
      {"version ..", set("--version", ".."), 1, "version \"..\" " + safe},
      {"empty version", set("--version", ""), 1, "version \"\" " + safe},
      {"huge version", set("--version", std::string(101, '1')), 1,
       "version \"" + std::string(64, '1') + "\"... " + safe},
      {"channel with a slash", set("--channel", "a/b"), 1, "channel \"a/b\" " + safe},
      {"platform with a blank", set("--platform", "mac os"), 1, "platform \"mac os\" " + safe},
      {"url scheme", set("--url-base", "ftp://h/x"), 1, "--url-base \"ftp://h/x\": unsupported URL scheme \"ftp\""},
      // No host by the URL's own syntax, where libcurl would take one.
      {"url without host", set("--url-base", "https:///x"), 1,
       "--url-base \"https:///x\": parse \"https:///x\": the HTTP client would read the host as \"x\""},
      {"url with query", set("--url-base", "https://h/x?a=1"), 1,
       "--url-base \"https://h/x?a=1\": a query or fragment cannot be followed by a file name"},
      {"absolute link", [](const std::string& d, auto&) { Link("/etc/passwd", d + "/resources/abs"); }, 1,
       "symbolic link \"resources/abs\" -> \"/etc/passwd\" is absolute: make it relative to its directory"},
      {"climbing link", [](const std::string& d, auto&) { Link("../../x", d + "/resources/up"); }, 1,
       "symbolic link \"resources/up\" -> \"../../x\" leads outside the version directory"},
      // The launcher checks each link's text lexically too, and refuses
      // one that leaves the tree that way, though through "x" it comes back.
      {"link out and back",
       [](const std::string& d, auto&) {
         fs::create_directories(d + "/a/b");
         Link("a/b", d + "/x");
         Link("x/../../Kestrilo", d + "/y");
       },
       1, "symbolic link \"y\" -> \"x/../../Kestrilo\" leads outside the version directory"},
      {"link out through a link",
       [](const std::string& d, auto&) {
         Link("..", d + "/resources/l");
         Link("l/..", d + "/resources/m");
       },
       1, "symbolic link \"resources/m\" -> \"l/..\" leads outside the version directory"},
      {"missing directory", [](const std::string& d, auto&) { fs::remove_all(d); }, 1,
       "version directory DIR does not exist"},
      {"file for a directory",
       [](const std::string& d, auto&) {
         fs::remove_all(d);
         WriteFile(d, "x", 0644);
       },
       1, "version directory DIR is not a directory"},
      {"fifo", [](const std::string& d, auto&) { ASSERT_EQ(mkfifo((d + "/resources/pipe").c_str(), 0644), 0); }, 1,
       "\"resources/pipe\" is not a regular file, directory or symbolic link"},
      {"colon in a name", [](const std::string& d, auto&) { WriteFile(d + "/a:b", "", 0644); }, 1,
       "\"a:b\" holds \":\" or \"\\\", which the launcher refuses in a name: rename it"},
      {"output inside the tree", [](const std::string& d, auto& a) { a.back() = d + "/releases"; }, 1,
       "output directory DIR/releases lies inside the version directory DIR"},
      {"output linked into the tree",
       [](const std::string& d, auto& a) {
         fs::create_directories(d + "/releases");
         Link(d + "/releases", a.back());
       },
       1, "output directory OUT lies inside the version directory DIR"},
      {"tree reached through a link",
       [](const std::string& d, auto& a) {
         Link(d, d + "-link");
         a.back() = d + "/releases";
         a[a.size() - 2] = d + "-link";
       },
       1, "output directory DIR/releases lies inside the version directory DIR-link"},
      {"no executable", [](const std::string& d, auto&) { fs::remove(d + "/Kestrilo"); }, 1,
       "version directory DIR holds no app executable (Kestrilo, Kestrilo.exe, Kestrilo.app/Contents/MacOS/Kestrilo)"},
      {"unknown option", [](const std::string&, auto& a) { a.push_back("--level=9"); }, 2,
       "unknown option \"--level\" (see kestrilo-release --help)"},
      {"missing option", [](const std::string&, auto& a) { a.erase(a.begin() + 1, a.begin() + 3); }, 2,
       "--version is required (see kestrilo-release --help)"},
      {"option twice", [](const std::string&, auto& a) { a.insert(a.begin() + 1, {"--channel", "beta"}); }, 2,
       "--channel given twice (see kestrilo-release --help)"},
      {"empty signing key", [](const std::string&, auto& a) { a.insert(a.begin() + 1, "--signing-key="); }, 2,
       "--signing-key needs a file (see kestrilo-release --help)"},
      {"extra operand", [](const std::string&, auto& a) { a.push_back("more"); }, 2,
       "pack takes the version directory and the output directory (see kestrilo-release --help)"},
      {"unknown command", [](const std::string&, auto& a) { a[0] = "publish"; }, 2,
       "unknown command \"publish\" (see kestrilo-release --help)"},
      // The release controls.
      {"rollout below 0", add({"--rollout-percent", "-1"}), 2, "--rollout-percent \"-1\"" + notPercent},
      {"release notes missing", add({"--release-notes", "/nonexistent/notes.txt"}), 1,
       "open /nonexistent/notes.txt: no such file or directory"},
      {"release notes no file", add({"--release-notes="}), 2,
       "--release-notes needs a file (see kestrilo-release --help)"},
      {"release notes too long",
       [](const std::string& d, std::vector<std::string>& args) {
         WriteFile(d + "-notes.txt", std::string(16385, 'n'), 0644);
         args.insert(args.begin() + 1, {"--release-notes", d + "-notes.txt"});
       },
       1, "DIR-notes.txt: file exceeds 16384 bytes"},
      {"release notes empty",
       [](const std::string& d, std::vector<std::string>& args) {
         WriteFile(d + "-notes.txt", "", 0644);
         args.insert(args.begin() + 1, {"--release-notes", d + "-notes.txt"});
       },
       1, "--release-notes \"DIR-notes.txt\" is empty"},
      {"release notes not UTF-8",
       [](const std::string& d, std::vector<std::string>& args) {
         WriteFile(d + "-notes.txt", "caf\xe9\n", 0644);
         args.insert(args.begin() + 1, {"--release-notes", d + "-notes.txt"});
       },
       1, "--release-notes \"DIR-notes.txt\" is not UTF-8 text"},
      {"release notes url http", add({"--release-notes-url", "http://h/notes"}), 2,
       "--release-notes-url \"http://h/notes\": use an https URL (see kestrilo-release --help)"},
      {"release notes url ftp", add({"--release-notes-url", "ftp://h/notes"}), 2,
       "--release-notes-url \"ftp://h/notes\": unsupported URL scheme \"ftp\" (see kestrilo-release --help)"},
      {"release notes url empty", add({"--release-notes-url="}), 2,
       "--release-notes-url needs a URL (see kestrilo-release --help)"},
      {"rollout 101", add({"--rollout-percent=101"}), 2, "--rollout-percent \"101\"" + notPercent},
      {"rollout negative", add({"--rollout-percent=-5"}), 2, "--rollout-percent \"-5\"" + notPercent},
      {"rollout fraction", add({"--rollout-percent", "12.5"}), 2, "--rollout-percent \"12.5\"" + notPercent},
      {"rollout with a sign", add({"--rollout-percent", "+5"}), 2, "--rollout-percent \"+5\"" + notPercent},
      {"rollout empty", add({"--rollout-percent="}), 2, "--rollout-percent \"\"" + notPercent},
      {"rollout huge", add({"--rollout-percent", "99999999999999999999"}), 2,
       "--rollout-percent \"99999999999999999999\"" + notPercent},
      {"rollout without a value",
       [](const std::string&, auto& a) {
         a.erase(a.end() - 2, a.end());
         a.push_back("--rollout-percent");
       },
       2, "--rollout-percent needs a value (see kestrilo-release --help)"},
      {"rollout twice", add({"--rollout-percent", "5", "--rollout-percent=6"}), 2,
       "--rollout-percent given twice (see kestrilo-release --help)"},
      {"minimum empty", add({"--minimum-version="}), 2,
       "--minimum-version needs a version (see kestrilo-release --help)"},
      {"minimum newer", add({"--minimum-version", "1.2.4"}), 2,
       "--minimum-version \"1.2.4\" orders after --version \"1.2.3\" (see kestrilo-release --help)"},
      {"minimum newer by a field", add({"--minimum-version", "v1.2.3.1"}), 2,
       "--minimum-version \"v1.2.3.1\" orders after --version \"1.2.3\" (see kestrilo-release --help)"},
      {"minimum not a name", add({"--minimum-version", "1.0/x"}), 1, "minimum version \"1.0/x\" " + safe},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::remove(dir_ + "-link");
    fs::remove_all(out_);
    MakeTree(dir_);
    std::vector<std::string> args = PackArgs();
    c.setup(dir_, args);
    Outcome o = Invoke(args);
    std::string want = c.err;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir_);
    for (size_t at; (at = want.find("OUT")) != std::string::npos;) want.replace(at, 3, out_);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "kestrilo-release: " + want + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Listing(out_), std::vector<std::string>{});
  }
}

TEST_F(Release, FailedPackKeepsThePublishedFilesAndLeavesNoTemporaries) {
  ASSERT_TRUE(Pack(Options()));
  const std::string archive = out_ + "/kestrilo-1.2.3-darwin-arm64.zip";
  const std::string zipBefore = ReadBytes(archive);
  const std::string manifestBefore = ReadBytes(out_ + "/manifest.json");
  WriteFile(dir_ + "/resources/app.js", "changed", 0644);

  // Refused while reading the tree: nothing written at all.
  Link("/abs", dir_ + "/abs");
  std::vector<std::string> args = PackArgs();
  EXPECT_EQ(Invoke(args).status, kExitFailure);
  EXPECT_EQ(ReadBytes(archive), zipBefore);
  EXPECT_EQ(ReadBytes(out_ + "/manifest.json"), manifestBefore);
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));

  // A manifest that cannot be put in place: the new archive is published
  // whole (the old manifest never names a half-written one) and no
  // temporary remains.
  fs::remove(dir_ + "/abs");
  fs::remove(out_ + "/manifest.json");
  fs::create_directories(out_ + "/manifest.json/blocker");
  Outcome o = Invoke(args);
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_NE(o.err.find("kestrilo-release: rename " + out_ + "/manifest.json.tmp-"), std::string::npos) << o.err;
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));
  EXPECT_NE(ReadBytes(archive), zipBefore);

  // What a run killed midway leaves, the next run removes.
  fs::remove_all(out_ + "/manifest.json");
  for (std::string name : {"kestrilo-1.2.3-darwin-arm64.zip.tmp-AbC123",
                           "kestrilo-1.2.3-darwin-arm64.zip.tmp-AbC123.x1Y2z3", "manifest.json.tmp-q1W2e3"}) {
    WriteFile(out_ + "/" + name, "partial", 0600);
  }
  o = Invoke(args);
  EXPECT_EQ(o.status, kExitOK) << o.err;
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));
}

TEST_F(Release, UnwritableOutput) {
  WriteFile(out_, "a file", 0644);
  Outcome o = Invoke(PackArgs());
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.err, "kestrilo-release: create output directory: mkdir " + out_ + ": not a directory\n");
  fs::remove(out_);
  fs::create_directories(out_);
  fs::permissions(out_, fs::perms::owner_read | fs::perms::owner_exec);
  o = InvokeUnprivileged(PackArgs());
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.err, "kestrilo-release: cannot write to output directory " + out_ + ": permission denied\n");
}

TEST_F(Release, UnreadableFile) {
  ASSERT_EQ(chmod((dir_ + "/resources/secret.json").c_str(), 0), 0);
  Outcome o = InvokeUnprivileged(PackArgs());
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.err, "kestrilo-release: open " + dir_ + "/resources/secret.json: permission denied\n");
  EXPECT_FALSE(fs::exists(out_));
}

// The built executable, with its standard descriptors closed: it still
// packs, and reports by exit status.
TEST_F(Release, BinaryPacksWithClosedStandardDescriptors) {
  const char* bin = std::getenv("KESTRILO_RELEASE_BIN");
  if (bin == nullptr) GTEST_SKIP() << "KESTRILO_RELEASE_BIN is not set";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::vector<std::string> args = PackArgs();
  EXPECT_EQ(run(args), 0);
  EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(run({"pack"}), 2);
  args[2] = "../x";
  EXPECT_EQ(run(args), 1);
}

TEST_F(Release, KeygenAndSignedPack) {
  const std::string key = base_ + "/release-key.pem";
  Outcome made = Invoke({"keygen", key});
  ASSERT_EQ(made.status, kExitOK) << made.err;
  ASSERT_EQ(made.out.size(), 45u);  // 44 characters of base64 and a line feed
  const std::string publicKey = made.out.substr(0, 44);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadBytes(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  Outcome again = Invoke({"keygen", key});
  EXPECT_EQ(again.status, kExitFailure);
  EXPECT_EQ(again.err, "kestrilo-release: " + key + " exists; keygen never replaces a key: choose another name\n");
  EXPECT_EQ(Invoke({"keygen"}).status, kExitUsage);

  std::vector<std::string> args = PackArgs();
  args.insert(args.begin() + 1, {"--signing-key", key});
  Outcome packed = Invoke(args);
  ASSERT_EQ(packed.status, kExitOK) << packed.err;
  manifest::ParseResult parsed = manifest::Parse(ReadBytes(out_ + "/manifest.json"));
  ASSERT_FALSE(parsed.error);
  EXPECT_EQ(parsed.manifest.SignatureKey, publicKey);
  EXPECT_EQ(parsed.manifest.Signature.size(), 88u);
  EXPECT_FALSE(worker::VerifyReleaseSignature(parsed.manifest, {publicKey}));

  const std::string notKey = base_ + "/not-a-key.pem";
  WriteFile(notKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
  const std::pair<std::string, std::string> bad[] = {
      {base_ + "/missing.pem", "open " + base_ + "/missing.pem: no such file or directory"},
      {notKey, "signing key " + notKey + " is not an Ed25519 private key in PEM"},
  };
  for (const auto& [path, error] : bad) {
    SCOPED_TRACE(path);
    fs::remove_all(out_);
    args[2] = path;
    Outcome o = Invoke(args);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.err, "kestrilo-release: " + error + "\n");
    EXPECT_FALSE(fs::exists(out_));
  }
}

// ---- the release controls

// The manifest pack writes today, for the tree and options of PackArgs with
// SOURCE_DATE_EPOCH 1700000000: a pack without the controls must keep
// writing exactly this.
std::string PlainManifestText(const manifest::Manifest& m) {
  return "{\n"
         "  \"schemaVersion\": 1,\n"
         "  \"channel\": \"stable\",\n"
         "  \"platform\": \"darwin-arm64\",\n"
         "  \"version\": \"1.2.3\",\n"
         "  \"publishedAt\": \"2023-11-14T22:13:20Z\",\n"
         "  \"url\": \"https://downloads.example.test/desktop/mac/kestrilo-1.2.3-darwin-arm64.zip\",\n"
         "  \"sha256\": \"" +
         m.SHA256 +
         "\",\n"
         "  \"size\": " +
         std::to_string(m.Size) +
         ",\n"
         "  \"packageKind\": \"zip\",\n"
         "  \"artifactType\": \"zip\"\n"
         "}\n";
}

TEST_F(Release, ReleaseControlsAreWrittenOnlyWhenGiven) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  Outcome o = Invoke(PackArgs());
  ASSERT_EQ(o.status, kExitOK) << o.err;
  const std::string plain = ReadBytes(out_ + "/manifest.json");
  manifest::ParseResult parsed = manifest::Parse(plain);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  EXPECT_EQ(plain, PlainManifestText(parsed.manifest));

  std::vector<std::string> args = PackArgs();
  args.insert(args.begin() + 1, {"--rollout-percent", "5", "--minimum-version=1.2"});
  o = Invoke(args);
  ASSERT_EQ(o.status, kExitOK) << o.err;
  std::string want = plain;
  want.replace(want.find("\"zip\"\n}"), 7, "\"zip\",\n  \"rolloutPercent\": 5,\n  \"minimumVersion\": \"1.2\"\n}");
  EXPECT_EQ(ReadBytes(out_ + "/manifest.json"), want);
  EXPECT_NE(o.out.find("/manifest.json (version 1.2.3, url " + parsed.manifest.URL +
                       ", rolloutPercent 5, minimumVersion 1.2)\n"),
            std::string::npos)
      << o.out;
  parsed = manifest::Parse(want);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  EXPECT_EQ(parsed.manifest.RolloutShare(), 5);
  EXPECT_TRUE(parsed.manifest.Requires("1.1.9"));
  EXPECT_FALSE(parsed.manifest.Requires("1.2"));

  // The release notes, as the file holds them, and their page.
  WriteFile(base_ + "/notes.txt", "Faster start.\n\u00c9t\u00e9 fixes.\n", 0644);
  args = PackArgs();
  args.insert(args.begin() + 1,
              {"--release-notes", base_ + "/notes.txt", "--release-notes-url=https://r.example.test/notes/1.2.3"});
  o = Invoke(args);
  ASSERT_EQ(o.status, kExitOK) << o.err;
  want = plain;
  want.replace(want.find("\"zip\"\n}"), 7,
               "\"zip\",\n  \"releaseNotes\": \"Faster start.\\n\u00c9t\u00e9 fixes.\\n\",\n"
               "  \"releaseNotesURL\": \"https://r.example.test/notes/1.2.3\"\n}");
  EXPECT_EQ(ReadBytes(out_ + "/manifest.json"), want);
  EXPECT_NE(o.out.find(", releaseNotes 27 bytes, releaseNotesURL https://r.example.test/notes/1.2.3)\n"),
            std::string::npos)
      << o.out;
  parsed = manifest::Parse(want);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  EXPECT_EQ(parsed.manifest.ReleaseNotes, "Faster start.\n\u00c9t\u00e9 fixes.\n");

  // The release's own version is the newest minimum it can carry.
  args = PackArgs();
  args.insert(args.begin() + 1, {"--minimum-version", "v1.2.3", "--rollout-percent", "100"});
  o = Invoke(args);
  ASSERT_EQ(o.status, kExitOK) << o.err;
  parsed = manifest::Parse(ReadBytes(out_ + "/manifest.json"));
  EXPECT_EQ(parsed.manifest.MinimumVersion, "v1.2.3");
  EXPECT_EQ(parsed.manifest.RolloutPercent, 100);
}

// --expires-in writes expiresAt, publishedAt that much later, after
// publishedAt; a duration that is no duration is a usage error, and an expiry
// already past (an old SOURCE_DATE_EPOCH) is refused with nothing written.
TEST_F(Release, ExpiresInWritesExpiresAt) {
  const int64_t now = Time::Now().UnixSeconds();
  setenv("SOURCE_DATE_EPOCH", std::to_string(now).c_str(), 1);
  const std::pair<std::string, int64_t> good[] = {{"90s", 90}, {"45m", 2700}, {"12h", 43200}, {"14d", 1209600}};
  for (const auto& [text, seconds] : good) {
    SCOPED_TRACE(text);
    std::vector<std::string> args = PackArgs();
    args.insert(args.begin() + 1, {"--expires-in", text});
    Outcome o = Invoke(args);
    ASSERT_EQ(o.status, kExitOK) << o.err;
    const std::string text_out = ReadBytes(out_ + "/manifest.json");
    manifest::ParseResult parsed = manifest::Parse(text_out);
    ASSERT_FALSE(parsed.error) << parsed.error.text();
    EXPECT_EQ(parsed.manifest.ExpiresAt.UnixSeconds(), now + seconds);
    EXPECT_NE(text_out.find("\"publishedAt\": \"" + Time::FromUnix(now).Format() + "\",\n  \"expiresAt\": \"" +
                            Time::FromUnix(now + seconds).Format() + "\",\n"),
              std::string::npos)
        << text_out;
    EXPECT_NE(o.out.find(", expiresAt " + Time::FromUnix(now + seconds).Format() + ")\n"), std::string::npos) << o.out;
  }
  const std::string bad[] = {"", "14", "d", "0d", "-1d", "1.5d", "14w", "36501d", "1 d", "99999999999999s"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    fs::remove_all(out_);
    std::vector<std::string> args = PackArgs();
    args.insert(args.begin() + 1, {"--expires-in", text});
    Outcome o = Invoke(args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(o.err, "kestrilo-release: --expires-in \"" + text +
                         "\" is not a duration: a whole number of s, m, h or d (14d), at most 36500d (see "
                         "kestrilo-release --help)\n");
    EXPECT_FALSE(fs::exists(out_));
  }
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  std::vector<std::string> args = PackArgs();
  args.insert(args.begin() + 1, {"--expires-in", "30d"});
  Outcome o = Invoke(args);
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.err,
            "kestrilo-release: the manifest would expire at 2023-12-14T22:13:20Z, which has passed (publishedAt is "
            "2023-11-14T22:13:20Z)\n");
  EXPECT_FALSE(fs::exists(out_));
}

// rollout changes the share of a published manifest and nothing else: the
// result is what packing with that share would have written, signature
// included, and the file keeps its mode.
TEST_F(Release, RolloutChangesOnlyTheShare) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  const std::string key = base_ + "/release-key.pem";
  Outcome made = Invoke({"keygen", key});
  ASSERT_EQ(made.status, kExitOK) << made.err;
  const std::string publicKey = made.out.substr(0, 44);
  const std::string manifestPath = out_ + "/manifest.json";

  struct Case {
    std::string name;
    std::vector<std::string> flags;    // given to both packs
    std::vector<std::string> rollout;  // given to rollout
  };
  const Case cases[] = {
      {"plain", {}, {}},
      {"signed, with a minimum version", {"--signing-key", key, "--minimum-version", "1.0.0"}, {"--signing-key", key}},
      {"signed, expiring", {"--signing-key", key, "--expires-in", "36500d"}, {"--signing-key=" + key}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    std::vector<std::string> args = PackArgs();
    args.insert(args.begin() + 1, c.flags.begin(), c.flags.end());
    ASSERT_EQ(Invoke(args).status, kExitOK);
    const manifest::Manifest packed = manifest::Parse(ReadBytes(manifestPath)).manifest;
    ASSERT_EQ(chmod(manifestPath.c_str(), 0640), 0);
    if (!packed.ManifestSignature.empty()) {
      // Signed whole, the manifest changes only with its key.
      const std::string before = ReadBytes(manifestPath);
      Outcome refused = Invoke({"rollout", manifestPath, "5"});
      EXPECT_EQ(refused.status, kExitFailure);
      EXPECT_EQ(refused.err, "kestrilo-release: manifest " + manifestPath +
                                 " is signed whole (manifestSignature): --signing-key is needed\n");
      const std::string other = base_ + "/other-key.pem";
      if (!fs::exists(other)) {
        ASSERT_EQ(Invoke({"keygen", other}).status, kExitOK);
      }
      refused = Invoke({"rollout", "--signing-key", other, manifestPath, "5"});
      EXPECT_EQ(refused.status, kExitFailure);
      EXPECT_EQ(refused.err,
                "kestrilo-release: manifest " + manifestPath + " is not signed by the --signing-key given\n");
      EXPECT_EQ(ReadBytes(manifestPath), before);
    }

    for (const auto& [percent, was] :
         {std::pair<std::string, std::string>{"5", "absent"}, {"100", "5"}, {"0", "100"}, {"20", "0"}}) {
      SCOPED_TRACE(percent);
      std::vector<std::string> rollout = {"rollout"};
      rollout.insert(rollout.end(), c.rollout.begin(), c.rollout.end());
      rollout.insert(rollout.end(), {manifestPath, percent});
      Outcome o = Invoke(rollout);
      ASSERT_EQ(o.status, kExitOK) << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.out, "wrote " + manifestPath + " (version 1.2.3, rolloutPercent " + percent + ", was " + was + ")\n");
      const std::string changed = ReadBytes(manifestPath);
      struct stat st;
      ASSERT_EQ(stat(manifestPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(Listing(out_), (std::vector<std::string>{"kestrilo-1.2.3-darwin-arm64.zip", "manifest.json"}));

      manifest::ParseResult parsed = manifest::Parse(changed);
      ASSERT_FALSE(parsed.error) << parsed.error.text();
      EXPECT_EQ(parsed.manifest.RolloutPercent, std::stoll(percent));
      manifest::Manifest rest = parsed.manifest;
      rest.RolloutPercent.reset();
      rest.ManifestSignature = packed.ManifestSignature;
      EXPECT_EQ(json::Encode(rest), json::Encode(packed));
      if (!packed.Signature.empty()) {
        EXPECT_FALSE(worker::VerifyReleaseSignature(parsed.manifest, {publicKey}));
        EXPECT_FALSE(worker::VerifyManifestSignature(parsed.manifest, {publicKey}));
        EXPECT_NE(parsed.manifest.ManifestSignature, packed.ManifestSignature);
      }

      // What pack writes with the share.
      std::vector<std::string> with = args;
      with.insert(with.begin() + 1, {"--rollout-percent", percent});
      with.back() = base_ + "/direct";
      ASSERT_EQ(Invoke(with).status, kExitOK);
      EXPECT_EQ(changed, ReadBytes(base_ + "/direct/manifest.json"));
    }
  }
}

// Members the packer does not know stay as they were, in their order; every
// member the launcher would read as the share, whatever its letter case,
// becomes the one new value where the first of them stood. A manifest
// published through a link is changed behind it, and the link stays.
TEST_F(Release, RolloutKeepsUnknownMembersAndFollowsLinks) {
  const std::string real = base_ + "/published/1.4.0/manifest.json";
  WriteFile(real,
            "{\"x-first\":true,\"schemaVersion\":1,\"channel\":\"beta\",\"platform\":\"linux-x64\","
            "\"version\":\"1.4.0\",\"RolloutPercent\":50,\"url\":\"https://h/a.zip\",\"sha256\":\"ab\",\"size\":7,"
            "\"x-notes\":{\"ratio\":2.50,\"list\":[1,\"\\u00e9\",null],\"empty\":{}},\"packageKind\":\"zip\","
            "\"rolloutPercent\":30,\"artifactType\":\"zip\",\"x-last\":\"<&>\"}",
            0604);
  const std::string link = base_ + "/stable-manifest.json";
  Link("published/1.4.0/manifest.json", link);

  Outcome o = Invoke({"rollout", link, "20"});
  ASSERT_EQ(o.status, kExitOK) << o.err;
  // The launcher read the last of the two: 30.
  EXPECT_EQ(o.out, "wrote " + link + " (version 1.4.0, rolloutPercent 20, was 30)\n");
  EXPECT_EQ(ReadBytes(real),
            "{\n"
            "  \"x-first\": true,\n"
            "  \"schemaVersion\": 1,\n"
            "  \"channel\": \"beta\",\n"
            "  \"platform\": \"linux-x64\",\n"
            "  \"version\": \"1.4.0\",\n"
            "  \"rolloutPercent\": 20,\n"
            "  \"url\": \"https://h/a.zip\",\n"
            "  \"sha256\": \"ab\",\n"
            "  \"size\": 7,\n"
            "  \"x-notes\": {\n"
            "    \"ratio\": 2.50,\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"\u00e9\",\n"
            "      null\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"packageKind\": \"zip\",\n"
            "  \"artifactType\": \"zip\",\n"
            "  \"x-last\": \"\\u003c\\u0026\\u003e\"\n"
            "}\n");
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Listing(base_ + "/published/1.4.0"), std::vector<std::string>{"manifest.json"});
}

// What rollout refuses leaves the file as it was, byte for byte, and no
// temporary beside it.
TEST_F(Release, RolloutRefusalsLeaveTheFileAlone) {
  const std::string good =
      "{\"schemaVersion\":1,\"channel\":\"stable\",\"platform\":\"darwin-arm64\",\"version\":\"1.2.3\","
      "\"url\":\"https://h/a.zip\",\"sha256\":\"ab\",\"size\":7,\"packageKind\":\"zip\",\"artifactType\":\"zip\"}";
  auto with = [&](std::string member) { return good.substr(0, good.size() - 1) + "," + member + "}"; };
  // Exactly as large as a launcher reads, with no room for the share.
  std::string full = with("\"x-pad\":\"\"");
  full.insert(full.size() - 2, std::string(update::kMaxManifestBytesDefault - full.size(), 'p'));
  const std::string notJSON = "{\"schemaVersion\":1,";
  const std::string limit = std::to_string(update::kMaxManifestBytesDefault);
  const std::string notPercent = " is not a whole number from 0 to 100 (see kestrilo-release --help)";

  struct Case {
    std::string name;
    std::string content;            // of FILE; empty: FILE is a directory
    std::vector<std::string> args;  // after "rollout"; "FILE" stands for the file
    int status;
    std::string err;  // after "kestrilo-release: "
  };
  const Case cases[] = {
      {"not JSON", notJSON, {"FILE", "10"}, 1, "manifest FILE is not valid: " + manifest::Parse(notJSON).error.text()},
      {"not an object", "[1]", {"FILE", "10"}, 1, "manifest FILE is not valid: " + manifest::Parse("[1]").error.text()},
      {"field missing", with("\"sha256\":\"\""), {"FILE", "10"}, 1, "manifest FILE is not valid: sha256 is required"},
      {"share out of range",
       with("\"rolloutPercent\":-1"),
       {"FILE", "10"},
       1,
       "manifest FILE is not valid: rolloutPercent must be between 0 and 100"},
      {"minimum newer",
       with("\"minimumVersion\":\"2\""),
       {"FILE", "10"},
       1,
       "manifest FILE is not valid: minimumVersion \"2\" is newer than version \"1.2.3\""},
      {"too large",
       full + " ",
       {"FILE", "10"},
       1,
       "manifest FILE is larger than the " + limit + " bytes a launcher reads"},
      {"no room",
       full,
       {"FILE", "10"},
       1,
       "manifest FILE would grow larger than the " + limit + " bytes a launcher reads"},
      {"directory", "", {"FILE", "10"}, 1, "manifest FILE is not a regular file"},
      {"missing", good, {"FILE.missing", "10"}, 1, "open FILE.missing: no such file or directory"},
      {"percent -1", good, {"FILE", "-1"}, 2, "percent \"-1\"" + notPercent},
      {"percent 101", good, {"FILE", "101"}, 2, "percent \"101\"" + notPercent},
      {"percent text", good, {"FILE", "half"}, 2, "percent \"half\"" + notPercent},
      {"no percent",
       good,
       {"FILE"},
       2,
       "rollout takes the manifest file and the percent (see kestrilo-release --help)"},
      {"extra operand",
       good,
       {"FILE", "10", "more"},
       2,
       "rollout takes the manifest file and the percent (see kestrilo-release --help)"},
  };
  const std::string dir = base_ + "/published";
  const std::string file = dir + "/manifest.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    if (c.content.empty()) {
      fs::create_directories(file);
    } else {
      WriteFile(file, c.content, 0644);
    }
    std::vector<std::string> args = {"rollout"};
    for (std::string a : c.args) {
      if (a.starts_with("FILE")) a.replace(0, 4, file);
      args.push_back(a);
    }
    Outcome o = Invoke(args);
    std::string want = c.err;
    for (size_t at; (at = want.find("FILE")) != std::string::npos;) want.replace(at, 4, file);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "kestrilo-release: " + want + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"manifest.json"});
    if (!c.content.empty()) {
      EXPECT_EQ(ReadBytes(file), c.content);
    }
  }
  // The same file, valid, is changed.
  WriteFile(file, good, 0644);
  EXPECT_EQ(Invoke({"rollout", file, "10"}).status, kExitOK);
}

// Keygens racing for one name: exactly one writes its key, the others fail
// and replace nothing, also when the name is taken after they looked.
TEST_F(Release, RacingKeygensNeverReplaceAKey) {
  const std::string key = base_ + "/raced-key.pem";
  constexpr int kRacers = 6;
  std::latch go(kRacers);
  std::vector<Outcome> outcomes(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      go.arrive_and_wait();
      outcomes[i] = Invoke({"keygen", key});
    });
  }
  for (std::thread& t : racers) t.join();
  std::vector<std::string> printed;
  for (const Outcome& o : outcomes) {
    if (o.status == kExitOK) {
      printed.push_back(o.out.substr(0, 44));
      continue;
    }
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.err, "kestrilo-release: " + key + " exists; keygen never replaces a key: choose another name\n");
  }
  ASSERT_EQ(printed.size(), 1u);
  // The key on disk is the winner's, and nothing else was left beside it.
  const std::string pem = ReadBytes(key);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  unsigned char raw[32];
  size_t len = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, raw, &len), 1);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), len)), printed[0]);
  EXPECT_EQ(Listing(base_), (std::vector<std::string>{"raced-key.pem", "tree"}));
}

// ---- the real launcher, built to trust one release key

class SignedLauncher : public Release {
 protected:
  void TearDown() override {
    launcher_ = test::Process();
    test::KillLoggedApps(base_ + "/app.log");
    Release::TearDown();
  }

  void Start(const std::string& layout, const std::string& manifest_url, const std::string& err_log = "") {
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + layout);
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=" + manifest_url);
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    launcher_ =
        test::Process(KESTRILO_SIGNED_LAUNCHER_BIN, {}, env, err_log.empty() ? base_ + "/launcher.err" : err_log);
    ASSERT_TRUE(launcher_.started());
  }

  // A layout at `paths` with 1.0.0 installed and current, and the next
  // release's tree beside it (base/next), both the test app reporting ready.
  void InstallFirst(const platform::AppPaths& paths) {
    const std::string app =
        std::string("#!/bin/sh\nexec '") + KESTRILO_TEST_APP_BIN + "' ready '" + base_ + "/app.log'\n";
    WriteFile(paths.VersionsDir + "/1.0.0/Kestrilo", app, 0755);
    update::CurrentPointer installed;
    installed.CurrentVersion = "1.0.0";
    installed.CurrentAppPath = paths.VersionsDir + "/1.0.0";
    installed.Channel = "stable";
    ASSERT_FALSE(update::UpdateCurrentPointer(
        paths.CurrentPointerPath,
        [&](const Result<update::CurrentPointer>&) -> Result<std::optional<update::CurrentPointer>> {
          return installed;
        }));
    WriteFile(base_ + "/next/Kestrilo", app, 0755);
  }

  // One command to the running launcher, asked again while the launcher is
  // still starting or busy with its own first check.
  ipc::response Command(const platform::AppPaths& paths, const std::string& command) {
    const TimePoint until = DeadlineFromNow(std::chrono::seconds(30));
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      Result<ipc::response> resp =
          ipc::Call(ctx, platform::SessionFilePath(paths.StateDir), ipc::EndpointForOS("", paths.LauncherDir), command);
      cancel();
      const std::string& busyText = update::ErrUpdateCheckInProgress.text();
      const bool busy = !resp || resp->Error == busyText || (resp->Status && resp->Status->LastError == busyText);
      if (!busy || SteadyClock::now() > until) return resp.value_or(ipc::response{});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  test::Process launcher_;
};

TEST_F(SignedLauncher, RefusesAnUnsignedReleaseAndInstallsASignedOne) {
  const std::string layout = base_ + "/layout";
  const platform::AppPaths paths = platform::AppPathsFromBase(layout);
  ASSERT_NO_FATAL_FAILURE(InstallFirst(paths));
  update::testing::LoopbackServer server;
  PackOptions o = Options();
  o.Version = "1.1.0";
  o.Dir = base_ + "/next";
  for (const std::string kind : {"unsigned", "signed"}) {
    o.URLBase = server.URL("/" + kind);
    o.Out = base_ + "/" + kind;
    o.SigningKey = kind == "signed" ? KESTRILO_TEST_RELEASE_KEY : "";
    Result<Packed> packed = Pack(o);
    ASSERT_TRUE(packed) << packed.error().text();
    const std::string zip = ReadBytes(packed->ArchivePath);
    server.Handle("/" + kind + "/" + ArchiveFileName(o.Version, o.Platform),
                  [zip](auto& c, const auto&) { c.Respond(200, zip); });
  }
  std::atomic<bool> publishSigned{false};
  server.Handle("/manifest.json", [&](auto& c, const auto&) {
    c.Respond(200, ReadBytes(base_ + (publishSigned ? "/signed" : "/unsigned") + "/manifest.json"));
  });

  Start(layout, server.URL("/manifest.json"));
  ipc::response checked = Command(paths, ipc::kCommandCheckNow);
  ASSERT_TRUE(checked.Status);
  EXPECT_EQ(checked.Status->State, "error");
  EXPECT_EQ(checked.Status->LastError, "release signature is missing");
  ipc::response applied = Command(paths, ipc::kCommandApplyOnRestart);
  EXPECT_FALSE(applied.OK);
  EXPECT_EQ(server.Hits("/unsigned/kestrilo-1.1.0-darwin-arm64.zip"), 0);
  EXPECT_EQ(Listing(paths.VersionsDir), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(update::ReadCurrentPointer(paths.CurrentPointerPath).value_or(update::CurrentPointer{}).PendingVersion, "");

  publishSigned = true;
  checked = Command(paths, ipc::kCommandCheckNow);
  ASSERT_TRUE(checked.Status);
  EXPECT_EQ(checked.Status->State, "available") << checked.Status->LastError;
  applied = Command(paths, ipc::kCommandApplyOnRestart);
  EXPECT_TRUE(applied.OK) << applied.Error;
  EXPECT_EQ(Listing(paths.VersionsDir), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(ReadBytes(paths.VersionsDir + "/1.1.0/Kestrilo"), ReadBytes(base_ + "/next/Kestrilo"));
  EXPECT_EQ(update::ReadCurrentPointer(paths.CurrentPointerPath).value_or(update::CurrentPointer{}).PendingVersion,
            "1.1.0");
}

// The launcher trusts two keys, as while a publisher moves from one to the
// next: 1.2.0 signed by the first key, then 1.3.0 by the second, are both
// offered. After 1.3.0, and after a restart (the floor is kept in
// State/newest-release.json), a replayed 1.2.0, an older build of 1.3.0, an
// expired manifest and manifests whose release controls were changed after
// signing each fail the check with their error in the status, and nothing
// of them is downloaded or staged; the genuine 1.3.0 is then installed.
TEST_F(SignedLauncher, RefusesReplayedExpiredAndMixedManifests) {
  const std::string layout = base_ + "/layout";
  const platform::AppPaths paths = platform::AppPathsFromBase(layout);
  ASSERT_NO_FATAL_FAILURE(InstallFirst(paths));
  update::testing::LoopbackServer server;
  const Time now = Time::FromUnix(Time::Now().UnixSeconds());
  std::map<std::string, std::string> manifests;  // by name, as served
  auto pack = [&](const std::string& name, const std::string& version, const char* key, Time published) {
    PackOptions o = Options();
    o.Version = version;
    o.Dir = base_ + "/next";
    o.Out = base_ + "/" + name;
    o.URLBase = server.URL("/" + name);
    o.SigningKey = key;
    o.PublishedAt = published;
    Result<Packed> packed = Pack(o);
    EXPECT_TRUE(packed) << packed.error().text();
    if (!packed) return manifest::Manifest();
    const std::string zip = ReadBytes(packed->ArchivePath);
    server.Handle("/" + name + "/" + ArchiveFileName(o.Version, o.Platform),
                  [zip](auto& c, const auto&) { c.Respond(200, zip); });
    manifests[name] = ReadBytes(packed->ManifestPath);
    return packed->Manifest;
  };
  const auto hour = std::chrono::hours(1);
  pack("old", "1.2.0", KESTRILO_TEST_RELEASE_KEY, now + -48 * hour);
  const manifest::Manifest newest = pack("new", "1.3.0", KESTRILO_TEST_RELEASE_KEY_2, now + -24 * hour);
  pack("old-build", "1.3.0", KESTRILO_TEST_RELEASE_KEY_2, now + -72 * hour);
  // Packed an hour ago to expire after half an hour: pack itself refuses to
  // write what has expired, so it is described and signed here.
  const manifest::Manifest later = pack("expired", "1.4.0", KESTRILO_TEST_RELEASE_KEY, now + -hour);
  {
    PackOptions o = Options();
    o.Version = "1.4.0";
    o.URLBase = server.URL("/expired");
    o.PublishedAt = now + -hour;
    o.ExpiresIn = std::chrono::minutes(30);
    Result<Pkey> key = LoadSigningKey(KESTRILO_TEST_RELEASE_KEY);
    ASSERT_TRUE(key) << key.error().text();
    Result<manifest::Manifest> expired =
        DescribeRelease(o, later.URL, worker::FileDigest{later.Size, later.SHA256}, {}, key->get());
    ASSERT_TRUE(expired) << expired.error().text();
    manifests["expired"] = json::Encode(*expired);
  }
  // The second key's 1.3.0 with a release control changed after signing.
  manifest::Manifest mixed = newest;
  mixed.RolloutPercent = 100;
  manifests["mixed-rollout"] = json::Encode(mixed);
  mixed = newest;
  mixed.MinimumVersion = "1.3.0";
  manifests["mixed-minimum"] = json::Encode(mixed);

  std::mutex mu;
  std::string serving = "old";
  server.Handle("/manifest.json", [&](auto& c, const auto&) {
    std::lock_guard<std::mutex> lock(mu);
    c.Respond(200, manifests[serving]);
  });
  auto check = [&](const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mu);
      serving = name;
    }
    ipc::response checked = Command(paths, ipc::kCommandCheckNow);
    EXPECT_TRUE(checked.Status);
    return checked.Status.value_or(ipc::Status{});
  };

  const std::string err_log = base_ + "/launcher.err";
  Start(layout, server.URL("/manifest.json"), err_log);
  ipc::Status st = check("old");
  EXPECT_EQ(st.State, "available") << st.LastError;
  st = check("new");
  EXPECT_EQ(st.State, "available") << st.LastError;
  EXPECT_EQ(st.LatestVersion, "1.3.0");
  Result<std::optional<update::NewestRelease>> kept = update::ReadNewestRelease(paths.StateDir);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Version, "1.3.0");
  EXPECT_EQ((*kept)->SHA256, newest.SHA256);
  EXPECT_TRUE((*kept)->PublishedAt.Equal(newest.PublishedAt));

  // A launcher started afresh knows the floor from its state directory.
  launcher_ = test::Process();
  test::KillLoggedApps(base_ + "/app.log");
  Start(layout, server.URL("/manifest.json"), err_log);
  struct Case {
    std::string name;
    std::string error;  // the status' lastError, up to "%NOW%" when it ends so
  };
  const std::string mismatch = "release manifest signature does not match";
  const Case cases[] = {
      {"old", "release manifest offers \"1.2.0\", older than \"1.3.0\" seen here before: refused as a rollback"},
      {"old-build", "release manifest of \"1.3.0\" published " + (now + -72 * hour).Format() +
                        " is older than the one seen here before, published " + (now + -24 * hour).Format() +
                        ": refused as a rollback"},
      {"expired", "release manifest of \"1.4.0\" expired at " + (now + std::chrono::minutes(-30)).Format() +
                      " (the time here is "},
      {"mixed-rollout", mismatch},
      {"mixed-minimum", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st = check(c.name);
    EXPECT_EQ(st.State, "error");
    EXPECT_TRUE(st.LastError.starts_with(c.error)) << st.LastError;
    ipc::response applied = Command(paths, ipc::kCommandApplyOnRestart);
    EXPECT_FALSE(applied.OK);
    EXPECT_EQ(Listing(paths.VersionsDir), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(update::ReadCurrentPointer(paths.CurrentPointerPath).value_or(update::CurrentPointer{}).PendingVersion,
              "");
  }
  for (const std::string name : {"old", "old-build", "expired"}) {
    EXPECT_EQ(server.Hits("/" + name + "/kestrilo-" +
                          (name == "old"         ? "1.2.0"
                           : name == "old-build" ? "1.3.0"
                                                 : "1.4.0") +
                          "-darwin-arm64.zip"),
              0)
        << name;
  }
  EXPECT_EQ(update::ReadNewestRelease(paths.StateDir).value_or(std::nullopt).value_or(update::NewestRelease{}).Version,
            "1.3.0");

  st = check("new");
  EXPECT_EQ(st.State, "available") << st.LastError;
  ipc::response applied = Command(paths, ipc::kCommandApplyOnRestart);
  EXPECT_TRUE(applied.OK) << applied.Error;
  EXPECT_EQ(Listing(paths.VersionsDir), (std::vector<std::string>{"1.0.0", "1.3.0"}));
  EXPECT_EQ(update::ReadCurrentPointer(paths.CurrentPointerPath).value_or(update::CurrentPointer{}).PendingVersion,
            "1.3.0");
  launcher_ = test::Process();
  test::KillLoggedApps(base_ + "/app.log");
  // Each refusal that the signatures let through is in the log, and says why.
  const std::string log = ReadBytes(err_log);
  for (const Case& c : cases) {
    if (c.error == mismatch) continue;
    const std::string said = json::Encode(json::Value(c.error));
    EXPECT_NE(log.find(said.substr(1, said.size() - 2)), std::string::npos) << c.name << "\n" << log;
  }
  EXPECT_NE(log.find("update check refused the release manifest"), std::string::npos) << log;
}

// 1.0.0 installed, 1.1.0 published signed with a delta from it: the delta
// builds 1.1.0 and the archive is never fetched; a base file changed on disk,
// or a delta that fails its digest, falls back to the archive, said once in
// the log, with the same result. The installed 1.0.0 is only read.
TEST_F(SignedLauncher, ADeltaBuildsTheUpdateAndAnyFaultFallsBackToTheArchive) {
  const std::string app =
      std::string("#!/bin/sh\nexec '") + KESTRILO_TEST_APP_BIN + "' ready '" + base_ + "/app.log'\n";
  // The app's code changes in one function; one small file goes and another comes.
  auto make = [&](const std::string& d, int version) {
    WriteFile(d + "/Kestrilo", app, 0755);
    std::string code;
    for (int i = 0; i < 20000; ++i) {
      code += "function f" + std::to_string(i) + "() { return " + std::to_string(i == 777 ? version : i) + "; }\n";
    }
    WriteFile(d + "/resources/app.asar", code, 0644);
    WriteFile(d + "/lib/libcore.so.1", std::string(5000, 'l'), 0644);
    Link("libcore.so.1", d + "/lib/libcore.so");
    WriteFile(d + (version == 1 ? "/locales/old.pak" : "/locales/new.pak"), "hello", 0644);
  };
  make(base_ + "/from/1.0.0", 1);
  make(base_ + "/next", 2);

  update::testing::LoopbackServer server;
  PackOptions o = Options();
  o.Version = "1.1.0";
  o.Dir = base_ + "/next";
  o.Out = base_ + "/pub";
  o.URLBase = server.URL("/pub");
  o.SigningKey = KESTRILO_TEST_RELEASE_KEY;
  o.DeltaFrom = {base_ + "/from/1.0.0"};
  Result<Packed> packed = Pack(o);
  ASSERT_TRUE(packed) << packed.error().text();
  ASSERT_EQ(packed->DeltaPaths.size(), 1u);
  const std::string zip = ReadBytes(packed->ArchivePath);
  const std::string delta = ReadBytes(packed->DeltaPaths[0]);
  ASSERT_LT(delta.size() * 10, zip.size());
  const std::string zip_url = "/pub/" + fs::path(packed->ArchivePath).filename().string();
  const std::string delta_url = "/pub/" + fs::path(packed->DeltaPaths[0]).filename().string();
  std::atomic<bool> corrupt{false};
  server.Handle(zip_url, [&](auto& c, const auto&) { c.Respond(200, zip); });
  server.Handle(delta_url, [&](auto& c, const auto&) {
    std::string body = delta;
    if (corrupt) body[body.size() / 2] ^= 1;
    c.Respond(200, body);
  });
  const std::string manifest = ReadBytes(packed->ManifestPath);
  // The same manifest with its deltas' signature made over the archive's
  // message: the archive's signature still holds, the deltas' does not.
  manifest::ParseResult parsed = manifest::Parse(manifest);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  ASSERT_FALSE(parsed.manifest.DeltasSignature.empty());
  parsed.manifest.DeltasSignature = parsed.manifest.Signature;
  const std::string unsigned_deltas = json::Encode(parsed.manifest);
  std::atomic<bool> sign_deltas{true};
  server.Handle("/manifest.json",
                [&](auto& c, const auto&) { c.Respond(200, sign_deltas ? manifest : unsigned_deltas); });

  struct Case {
    const char* name;
    bool change_base;
    bool corrupt;
    bool sign_deltas;
    std::string why;  // in the fallback's log line; empty: no fallback
  };
  const Case cases[] = {
      {"delta", false, false, true, ""},
      {"changed base", true, false, true, "delta base file \\\"resources/app.asar\\\" has changed"},
      {"bad digest", false, true, true, "sha256 mismatch"},
      {"deltas not signed", false, false, false, "release deltas signature does not match"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string layout = base_ + "/layout-" + std::to_string(i);
    const platform::AppPaths paths = platform::AppPathsFromBase(layout);
    fs::create_directories(paths.VersionsDir);
    fs::copy(base_ + "/from/1.0.0", paths.VersionsDir + "/1.0.0",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (c.change_base) WriteFile(paths.VersionsDir + "/1.0.0/resources/app.asar", "changed here", 0644);
    update::CurrentPointer installed;
    installed.CurrentVersion = "1.0.0";
    installed.CurrentAppPath = "versions/1.0.0";
    installed.Channel = "stable";
    ASSERT_FALSE(update::UpdateCurrentPointer(
        paths.CurrentPointerPath,
        [&](const Result<update::CurrentPointer>&) -> Result<std::optional<update::CurrentPointer>> {
          return installed;
        }));
    const std::map<std::string, std::string> base_before = TreeSnapshot(paths.VersionsDir + "/1.0.0");
    corrupt = c.corrupt;
    sign_deltas = c.sign_deltas;
    const int zip_hits = server.Hits(zip_url);
    const int delta_hits = server.Hits(delta_url);

    const std::string err_log = layout + ".err";
    Start(layout, server.URL("/manifest.json"), err_log);
    ipc::response checked = Command(paths, ipc::kCommandCheckNow);
    ASSERT_TRUE(checked.Status);
    EXPECT_EQ(checked.Status->State, "available") << checked.Status->LastError;
    ipc::response applied = Command(paths, ipc::kCommandApplyOnRestart);
    EXPECT_TRUE(applied.OK) << applied.Error;
    const bool fell_back = !c.why.empty();
    ASSERT_TRUE(applied.Status);
    EXPECT_EQ(applied.Status->DownloadTotal, static_cast<int64_t>(fell_back ? zip.size() : delta.size()));
    EXPECT_EQ(server.Hits(delta_url), delta_hits + (c.sign_deltas ? 1 : 0));
    EXPECT_EQ(server.Hits(zip_url), zip_hits + (fell_back ? 1 : 0));
    EXPECT_EQ(Listing(paths.VersionsDir), (std::vector<std::string>{"1.0.0", "1.1.0"}));
    EXPECT_EQ(TreeSnapshot(paths.VersionsDir + "/1.1.0"), TreeSnapshot(base_ + "/next"));
    EXPECT_EQ(TreeSnapshot(paths.VersionsDir + "/1.0.0"), base_before);
    EXPECT_EQ(update::ReadCurrentPointer(paths.CurrentPointerPath).value_or(update::CurrentPointer{}).PendingVersion,
              "1.1.0");
    launcher_ = test::Process();
    test::KillLoggedApps(base_ + "/app.log");
    const std::string log = ReadBytes(err_log);
    size_t said = 0;
    for (size_t at = log.find("delta update failed"); at != std::string::npos;
         at = log.find("delta update failed", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, fell_back ? 1u : 0u) << log;
    if (fell_back) {
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace kestrilo::release
