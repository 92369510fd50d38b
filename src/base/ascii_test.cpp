/*
 * Checks the ASCII helpers at their edges: bytes beside the letter and digit ranges, bytes outside
 * ASCII, and numbers around INT64_MAX. The comparison and parsing tests walk a table, and
 * SCOPED_TRACE names the input that failed.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrilo::ascii {
namespace {

TEST(Ascii, FoldsOnlyASCIILetters) {
  // The two bytes \xC3\x84 are one capital letter in UTF-8; they must come through unchanged
  // although the Z right after them is folded.
  EXPECT_EQ(ToLower("Read Error: I/O \xC3\x84Z"), "read error: i/o \xC3\x84z");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    // Whether b is a prefix of a, not the reverse: "Launchers" starts with "launcher", but
    // "Launch" is too short to.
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
  // 0x00 and 0x0f show that a high nibble of zero still gets its digit.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Ascii, ParseDecimal) {
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps all three bytes.
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"00000000009223372036854775807", INT64_MAX},  // leading zeros never overflow
      {"9223372036854775808", std::nullopt},         // one past the range
      {"9223372036854775810", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {std::string{'1', '\0', '2'}, std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"/", std::nullopt},         // the neighbours of the digits
      {":", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

}  // namespace
}  // namespace kestrilo::ascii
