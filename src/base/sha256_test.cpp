#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "base/ascii.h"

namespace kestrilo {
namespace {

std::string Hex(const Sha256Digest& digest) { return ascii::HexEncode(digest); }

// The reference the boundary cases are held against.
std::string ReferenceHex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return ascii::HexEncode(digest);
}

// Every byte value, NUL and the high half included, in an order that does
// not repeat within a block.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + 13) & 0xff);
  return s;
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Sha256(c.message)), c.want);
    // The same bytes in pieces of 1000 (the last one shorter where the
    // length is not a multiple).
    Sha256Hasher hasher;
    for (size_t at = 0; at < c.message.size(); at += 1000) hasher.Update(std::string_view(c.message).substr(at, 1000));
    EXPECT_EQ(Hex(hasher.Final()), c.want);
  }
}

// Lengths on both sides of the padding's turns: 55 bytes still fit the length
// into the last block, 56 to 63 need one more, 64 fills a block exactly.
TEST(Sha256, EveryLengthUpToTwoBlocksAndMoreMatchesTheReference) {
  for (size_t n = 0; n <= 130; ++n) {
    SCOPED_TRACE(n);
    const std::string message = Pattern(n);
    EXPECT_EQ(Hex(Sha256(message)), ReferenceHex(message));
  }
}

TEST(Sha256, AnySplitIntoUpdatesGivesTheDigestOfTheWhole) {
  const std::string message = Pattern(200);
  const std::string want = ReferenceHex(message);
  for (size_t split = 0; split <= message.size(); ++split) {
    SCOPED_TRACE(split);
    Sha256Hasher hasher;
    hasher.Update(std::string_view(message).substr(0, split));
    hasher.Update(std::string_view(message).substr(split));
    EXPECT_EQ(Hex(hasher.Final()), want);
  }
  Sha256Hasher bytewise;
  for (char c : message) bytewise.Update(std::string_view(&c, 1));
  EXPECT_EQ(Hex(bytewise.Final()), want);
}

TEST(Sha256, FinalStartsTheHasherAfresh) {
  Sha256Hasher hasher;
  hasher.Update("some earlier message");
  (void)hasher.Final();
  EXPECT_EQ(Hex(hasher.Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  hasher.Update("ab");
  hasher.Update("c");
  EXPECT_EQ(Hex(hasher.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrilo
