// Small UTF-8 helpers shared by the JSON writer, Quote and the log masking.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrilo::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]. Invalid or truncated sequences (overlong forms,
// surrogates, values past U+10FFFF) give kRuneError with size 1.
struct Rune {
  char32_t value;
  size_t size;
};
Rune Decode(std::string_view s, size_t i);

// Appends the UTF-8 form of r.
void Append(std::string& out, char32_t r);

// Unicode White_Space.
bool IsSpace(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace kestrilo::utf8
