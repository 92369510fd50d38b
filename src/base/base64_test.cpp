/*
 * Runs known pairs through Encode and Decode, then checks that near misses of the strict form fail
 * with one error text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kestrilo::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encode(bytes), text);
    Result<std::string> decoded = Decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // Wrong lengths, stray bits below the last byte, misplaced or excess "=", white space, the
  // URL-safe digits "-" and "_", and a NUL, whose view needs an explicit size to reach past it.
  const std::string_view texts[] = {
      "Zg", "Zg=", "Zh==", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zg==Zg==", std::string_view("Zm\0v", 4)};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    Result<std::string> decoded = Decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "invalid base64");
  }
}

}  // namespace
}  // namespace kestrilo::base64
