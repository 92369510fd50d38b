/*
 * Checks the answers of ConstantTimeEqual, not its timing: first a table of equal and unequal
 * texts, then each single-bit change to a 64-byte token.
 */
#include "base/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrilo {
namespace {

TEST(ConstantTimeEqual, SameBytesAndSameLengthOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"\x80\xff", "\x80\xff", true},
      {"xoken", "token", false},
      {"tokex", "token", false},
      {"Token", "token", false},
      {"\x80", std::string(1, '\0'), false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"token", "tokens", false},
      {"", "t", false},
      {std::string("tok\0", 4), "tok", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes NULs and high bytes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.a) + " " + testing::PrintToString(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
    // Swapping the arguments tries each length mismatch with the shorter text on either side.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want);
  }
}

// A difference in any single bit of any byte is seen.
TEST(ConstantTimeEqual, EveryBitOfEveryByteCounts) {
  const std::string token(64, 'a');
  for (size_t i = 0; i < token.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string other = token;
      // The byte differs in this one bit alone: bit 0 turns 0x61 into 0x60.
      other[i] = static_cast<char>(other[i] ^ (1 << bit));
      EXPECT_FALSE(ConstantTimeEqual(token, other)) << i << " " << bit;
    }
  }
}

}  // namespace
}  // namespace kestrilo
