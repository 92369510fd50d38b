/*
 * Checks that VerifyFile accepts a file only when its byte count and its SHA-256 both match, and
 * pins the error texts it gives otherwise. The fixture hands each test a temporary directory and a
 * helper that writes a file there and returns its path. The tests run paths, sizes and digests
 * through VerifyFile and compare the error's text, an empty text standing for success. DigestFile
 * is called directly only where opening is refused.
 */
#include "worker/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/zip.h"

namespace kestrilo::worker {
namespace {

namespace fs = std::filesystem;
using update::testing::WriteBytes;

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of Pattern() below, computed with another implementation.
constexpr const char* kPattern = "63e7c892cd4af15cb8ec81126cf6f712209ab2a1ee81f34086444c8fa608518a";

// Several read buffers long, and not a whole number of them.
std::string Pattern() {
  // 3145733 bytes: at 512 KiB a read, six full buffers and a tail of 5.
  std::string out(3 * 1024 * 1024 + 5, '\0');
  // i * 131 alone repeats every 256 bytes; the XOR with i >> 9 alters the block every 512 bytes
  // (byte 512 is 0 ^ 1 = 1), so the content repeats only after 128 KiB. A change here or to the
  // length needs a new kPattern.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(((i * 131) ^ (i >> 9)) & 0xff);
  return out;
}

class VerifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path File would build names such as "/abc" at the root; a fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    WriteBytes(p, bytes);
    return p;
  }
  test::TempDir tmp_{"kestrilo-verify"};
  std::string dir_;
};

TEST_F(VerifyFileTest, AcceptsMatchingSizeAndDigest) {
  const std::string abc = File("abc", "abc");
  const std::string empty = File("empty", "");
  const std::string pattern = File("pattern", Pattern());
  struct Case {
    std::string path;
    int64_t size;
    std::string digest;
  };
  // The upper-case row shows that letter case is ignored, the next that white space around the
  // digest is trimmed, and the empty file that a first read of 0 bytes still yields a digest.
  const std::vector<Case> cases = {
      {abc, 3, kAbc},
      {abc, 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {abc, 3, std::string(" \t") + kAbc + "\r\n"},
      {empty, 0, kEmpty},
      {pattern, 3 * 1024 * 1024 + 5, kPattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.digest);
    EXPECT_EQ(VerifyFile(c.path, c.size, c.digest).text(), "");
  }
}

// The digest error quotes the computed digest, not the wanted one, so the digest rows on "abc"
// expect kAbc whatever they pass in. The 63- and 65-character digests fail on their length, before
// a character is compared.
TEST_F(VerifyFileTest, RefusesWrongSizeOrDigest) {
  const std::string abc = File("abc", "abc");
  const std::string pattern = File("pattern", Pattern());
  struct Case {
    std::string path;
    int64_t size;
    std::string digest;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The size is compared first: a wrong digest is then not reported.
      {abc, 4, kAbc, "size mismatch: got 3 want 4"},
      {abc, 2, "00", "size mismatch: got 3 want 2"},
      {pattern, 3 * 1024 * 1024 + 6, kPattern, "size mismatch: got 3145733 want 3145734"},
      {abc, 3, kEmpty, std::string("sha256 mismatch: got ") + kAbc},
      {abc, 3, std::string(kAbc).substr(0, 63), std::string("sha256 mismatch: got ") + kAbc},
      {abc, 3, std::string(kAbc) + "0", std::string("sha256 mismatch: got ") + kAbc},
      // Every position counts, the last one too.
      {abc, 3, std::string(kAbc).substr(0, 63) + "e", std::string("sha256 mismatch: got ") + kAbc},
      {abc, 3, "", std::string("sha256 mismatch: got ") + kAbc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(VerifyFile(c.path, c.size, c.digest).text(), c.want);
  }
}

TEST_F(VerifyFileTest, MissingFile) {
  const std::string missing = dir_ + "/missing";
  Error err = VerifyFile(missing, 3, kAbc);
  EXPECT_EQ(err.text(), "open " + missing + ": no such file or directory");
  // DigestFile rewraps the open error under kDisk; that it means a missing file must survive this.
  EXPECT_TRUE(IsNotExist(err));
}

// An archive reused from the downloads directory is read only when it is a
// regular file there: a FIFO never holds the worker, a link is not followed.
TEST_F(VerifyFileTest, OnlyARegularFileIsRead) {
  const std::string abc = File("abc", "abc");
  const std::string fifo = dir_ + "/fifo.zip";
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link.zip";
  // The link's target has the size and digest passed below, so only the refusal to follow it can
  // make this case fail.
  fs::create_symlink(abc, link);
  fs::create_directory(dir_ + "/dir.zip");
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {link, "open " + link + ": too many levels of symbolic links"},
      {dir_ + "/dir.zip", "open " + dir_ + "/dir.zip: not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(VerifyFile(path, 3, kAbc).text(), error);
    Result<FileDigest> digest = DigestFile(path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text(), error);
  }
  EXPECT_TRUE(VerifyFile(abc, 3, kAbc).ok());
}

}  // namespace
}  // namespace kestrilo::worker
