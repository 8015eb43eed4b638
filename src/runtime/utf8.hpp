// UTF-8 decoding shared by the driver, the blob reader, the system calls and
// the security checks, so that they all agree on what valid text is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlu::utf8 {

struct Char {
  char32_t cp;
  uint8_t len;
  bool valid;
};

/// Decodes the character at s[i] (i < s.size()). A malformed, overlong,
/// surrogate or truncated sequence yields its first byte as a one-byte,
/// invalid character, so a caller can always advance by `len`.
inline Char decode_at(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return {b0, 1, false};
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, static_cast<uint8_t>(len), true};
}

/// Whether the bytes are well-formed UTF-8 throughout.
inline bool is_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Char c = decode_at(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

}  // namespace vorlu::utf8
