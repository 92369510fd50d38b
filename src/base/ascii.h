// ASCII case folding and hexadecimal digits, for the protocol, path and
// digest texts that are ASCII by definition. Unlike <cctype>, nothing here
// depends on the locale, and bytes outside ASCII are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrilo::ascii {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view text, std::string_view prefix);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::span<const unsigned char> bytes);

// The value of `text` when it is one or more ASCII digits (leading zeros
// allowed) and at most INT64_MAX; nullopt for empty text, for any other byte
// (a sign, white space, a NUL, a non-ASCII digit) and for a larger value.
// Signs and defaults are the callers' rules.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace kestrilo::ascii
