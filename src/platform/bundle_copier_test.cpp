/*
 * Runs the tree copy and the tool runner against real files in a temporary directory. A bundle is
 * built there and copied to a sibling path, and then either both trees are compared entry by entry
 * or the exact error text is checked. The tool runner is given small shell scripts as its tool.
 * gtest builds a new fixture for each test, so the tests share no state.
 */
#include "platform/bundle_copier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "platform/bundle_copier_internal.h"
#include "testing/bundle.h"
#include "testing/temp_dir.h"

namespace kestrilo::platform {
namespace {

using namespace platform::testing;
namespace fs = std::filesystem;

class BundleCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    src_ = path::Join({dir_, "Kestrilo.app"});
    // Only the path is set: copyBundleTree makes the directory itself and fails if the name is
    // taken.
    dst_ = path::Join({dir_, "copy.app"});
  }
  test::TempDir tmp_{"kestrilo-copier"};
  std::string dir_, src_, dst_;
};

// Every entry of `a` is in `b` with the same kind, mode, link text or bytes,
// and `b` holds nothing else.
void ExpectSameTree(const std::string& a, const std::string& b) {
  // The first loop looks up only names found in `a`, so an extra entry in `b` shows up as a
  // difference in the counts.
  size_t count_a = 0, count_b = 0;
  for (const auto& ent : fs::recursive_directory_iterator(a)) {
    ++count_a;
    const std::string rel = ent.path().lexically_relative(a).string();
    SCOPED_TRACE(rel);
    const std::string pa = ent.path().string(), pb = path::Join({b, rel});
    // The mode holds the file type as well as the permission bits, so this compares both at once
    // and the branches below need to look at one side only.
    ASSERT_EQ(ModeOf(pb), ModeOf(pa));
    if (S_ISLNK(ModeOf(pa))) {
      EXPECT_EQ(LinkText(pb), LinkText(pa));
    } else if (S_ISREG(ModeOf(pa))) {
      EXPECT_EQ(FileText(pb), FileText(pa));
    }
  }
  for ([[maybe_unused]] const auto& ent : fs::recursive_directory_iterator(b)) ++count_b;
  EXPECT_EQ(count_b, count_a);
  // The iterator does not visit the root itself, so its mode is compared separately.
  EXPECT_EQ(ModeOf(b), ModeOf(a));
}

TEST_F(BundleCopierTest, CopiesFilesWithModesDirectoriesAndLinksAsLinks) {
  ASSERT_TRUE(MakeBundle(src_));
  // 04711 includes the setuid bit, which survives because the copier masks with 07777, and it
  // differs from the 0600 the copy is created with.
  ASSERT_TRUE(PutFile(path::Join({src_, "Contents", "Resources", "setuid-less"}), "x", 04711));
  // The copier makes the root with 0700, so 0750 appears in the copy only if the final fchmod ran.
  ASSERT_EQ(chmod(src_.c_str(), 0750), 0);
  // The source itself may be reached through a link.
  const std::string via_link = path::Join({dir_, "link-to-bundle"});
  ASSERT_EQ(symlink(src_.c_str(), via_link.c_str()), 0);
  ASSERT_TRUE(copyBundleTree(via_link, dst_).ok());
  ExpectSameTree(src_, dst_);
  // The links work in the copy and lead into the copy.
  EXPECT_EQ(
      FileText(path::Join({dst_, "Contents", "Frameworks", "Kestrilo Framework.framework", "Kestrilo Framework"})),
      "framework code");
  EXPECT_EQ(fs::canonical(path::Join({dst_, "Contents", "Frameworks", "Current Framework"})).string(),
            fs::canonical(path::Join({dst_, "Contents", "Frameworks", "Kestrilo Framework.framework", "Versions", "A"}))
                .string());
}

TEST_F(BundleCopierTest, RefusesLinksThatLeadOutside) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path below the bundle, text
    std::string want;
  };
  // The first three fail while the tree is walked, before the link is made: from
  // Contents/Frameworks, three steps up already leave the root. In the last, a/b/x resolves to the
  // root itself, which is allowed, and a/y is refused only once all links are in place.
  const std::vector<Case> cases = {
      {"absolute", {{"Contents/abs", "/etc"}}, R"("Contents/abs": bundle symlink escapes app bundle)"},
      {"up and out",
       {{"Contents/Frameworks/up", "../../../outside"}},
       R"("Contents/Frameworks/up": bundle symlink escapes app bundle)"},
      {"up to a sibling",
       {{"Contents/sib", "../../Kestrilo.app.other/x"}},
       R"("Contents/sib": bundle symlink escapes app bundle)"},
      // Each text stays inside when read alone; followed through the first
      // link, the second leads above the bundle.
      {"through another link",
       {{"a/b/x", "../.."}, {"a/y", "b/x/../../../y"}},
       R"("a/y": bundle symlink escapes app bundle)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused copy leaves a partial tree, and the next mkdir would fail on it. The source is
    // rebuilt too, or the previous case's bad link would still be there.
    test::RemoveTree(src_);
    test::RemoveTree(dst_);
    ASSERT_TRUE(MakeBundle(src_));
    for (const auto& [where, text] : c.links) ASSERT_TRUE(PutLink(path::Join({src_, where}), text));
    Error err = copyBundleTree(src_, dst_);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(err.Is(ErrBundleSymlinkEscapes));
  }
  // Nothing was ever written outside the copy.
  EXPECT_FALSE(fs::exists(path::Join({dir_, "outside"})));
  EXPECT_FALSE(fs::exists(path::Join({dir_, "y"})));
}

TEST_F(BundleCopierTest, RefusesWhatIsNeitherFileDirectoryNorLink) {
  ASSERT_TRUE(MakeBundle(src_));
  // Opening a pipe for reading would block without a writer; the copier decides from the stat
  // result and never opens it.
  ASSERT_EQ(mkfifo(path::Join({src_, "Contents", "pipe"}).c_str(), 0644), 0);
  EXPECT_EQ(copyBundleTree(src_, dst_).text(), R"("Contents/pipe": unsupported file type)");
}

TEST_F(BundleCopierTest, NeverWritesIntoAnExistingDestination) {
  ASSERT_TRUE(MakeBundle(src_));
  // mkdir does not follow a link in the last component, so even a link to a real directory counts
  // as existing.
  ASSERT_TRUE(PutLink(dst_, dir_));
  EXPECT_EQ(copyBundleTree(src_, dst_).text(), "mkdir " + dst_ + ": file exists");
  // The source is opened before the destination is made, so the error names the source.
  EXPECT_EQ(copyBundleTree(path::Join({dir_, "missing.app"}), path::Join({dir_, "c"})).text(),
            "open " + path::Join({dir_, "missing.app"}) + ": no such file or directory");
}

TEST_F(BundleCopierTest, CopyToolGetsTwoArgumentsAndItsStatusCounts) {
  const std::string record = path::Join({dir_, "args"});
  struct Case {
    std::string script;
    std::string want;
  };
  const std::string tool = path::Join({dir_, "tool"});
  const std::vector<Case> cases = {
      {"printf '%s|' \"$#\" \"$1\" \"$2\" > " + record + "\n", ""},
      {"exit 3\n", tool + " exited with status 3"},
      {"kill -TERM $$\n", tool + " was killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each round rewrites the same path, which the expected texts name.
    ASSERT_TRUE(PutFile(tool, "#!/bin/sh\n" + c.script, 0755));
    EXPECT_EQ(runCopyTool(tool, "/from/a.app", "/to/b.app").text(), c.want);
  }
  // Only the first script writes the record, so it still holds that run's argument count, 2, and
  // both paths.
  EXPECT_EQ(FileText(record), "2|/from/a.app|/to/b.app|");
  const std::string missing = path::Join({dir_, "no-tool"});
  EXPECT_EQ(runCopyTool(missing, "a", "b").text(), "start " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace kestrilo::platform
