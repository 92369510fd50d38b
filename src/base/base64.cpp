/*
 * Converts between bytes and padded Base64 text, three bytes to four digits, by way of a 24-bit
 * group held in a uint32_t. Decode accepts just the text Encode would produce, so a byte string
 * has a single valid spelling.
 */
#include "base/base64.h"

#include <cstdint>

namespace kestrilo::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // Missing bytes of a short last group count as zero, and n bytes yield n + 1 digits: "f" gives
    // v = 0x660000, digits 25 and 32, hence "Zg==".
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text) {
  const Error invalid = Error::New("invalid base64");
  if (text.size() % 4 != 0) return Fail(invalid);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. A "=" elsewhere goes to valueOf, which returns -1, so
    // "Zg==Zg==" fails.
    const size_t digits = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k < digits ? valueOf(text[i + k]) : 0;
      if (d < 0) return Fail(invalid);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Two digits carry one byte, three carry two. "Zh==" gives v = 0x661000, whose low 16 bits are
    // not zero, so it is refused.
    const size_t bytes = digits - 1;
    // Bits below the last byte must be zero, or two texts would decode alike.
    if (bytes < 3 && (v & ((1u << (8 * (3 - bytes))) - 1)) != 0) return Fail(invalid);
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xff);
  }
  return out;
}

}  // namespace kestrilo::base64
