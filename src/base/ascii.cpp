/*
 * Locale-free helpers that fold ASCII case, write bytes as hex and read decimal numbers. Both
 * comparisons fold byte by byte through the header's ToLower(char), and EqualFold is a prefix
 * match between texts of equal size.
 */
#include "base/ascii.h"

#include <limits>

namespace kestrilo::ascii {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithFold(a, b); }

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(text[i]) != ToLower(prefix[i])) return false;
  }
  return true;
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xF];
  }
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a final 7 still fits, while an 8 lowers the limit to 922337203685477579 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kestrilo::ascii
