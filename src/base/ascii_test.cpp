#include "base/ascii.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrilo::ascii {
namespace {

TEST(Ascii, FoldsOnlyASCIILetters) {
  EXPECT_EQ(ToLower("Read Error: I/O \xC3\x84Z"), "read error: i/o \xC3\x84z");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"Launcher", "launcher", true, true},
      {"LAUNCHER", "launcher", true, true},
      {"Launchers", "launcher", false, true},
      {"Launch", "launcher", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // outside ASCII: not folded
      {"@[", "`{", false, false},              // neighbours of the letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithFold(c.a, c.b), c.prefix);
  }
}

TEST(Ascii, HexEncode) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace
}  // namespace kestrilo::ascii
