#include "base/quote.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace kestrilo {

namespace {

constexpr const char* kHex = ascii::kLowerHexDigits;

// Printable as the Unicode graphic classes plus the space, approximated by
// excluding the ranges that are not: controls, separators other than the
// space, format characters, surrogates, private use and noncharacters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x061C || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void Hex(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (r.value == utf8::kRuneError && r.size == 1) {
      Hex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r.value)) {
          out.append(s.substr(i, r.size));
        } else if (r.value < 0x80) {
          Hex(out, 'x', r.value, 2);
        } else if (r.value < 0x10000) {
          Hex(out, 'u', r.value, 4);
        } else {
          Hex(out, 'U', r.value, 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

namespace {

// The prefix of at most `max_bytes` bytes of a longer `s`, backed up over
// continuation bytes so that a character is never split in two.
std::string_view cutShort(std::string_view s, size_t max_bytes) {
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

std::string QuoteShort(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return Quote(s);
  return Quote(cutShort(s, max_bytes)) + "...";
}

std::string Shorten(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(cutShort(s, max_bytes)).append("...");
}

}  // namespace kestrilo
