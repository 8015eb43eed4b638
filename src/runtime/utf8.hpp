// UTF-8 decoding shared by every layer (lexer, printed forms, blob reader,
// system calls, security checks), so that they all agree on what valid text
// is and on how much of an invalid sequence one bad character covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlu::utf8 {

/// Strict decoding accepts well-formed UTF-8 only. Lenient decoding reads the
/// bit pattern alone (a lead byte 0xC0-0xF7 and its continuation bytes), so
/// overlong forms, surrogates and code points up to 0x1FFFFF come out as they
/// are written: the debug form shows such bytes instead of hiding them.
enum class Mode { Strict, Lenient };

struct Char {
  char32_t cp;
  uint8_t len;
  bool valid;
  /// For an invalid character: how many bytes from its start could still
  /// have begun a valid sequence (at least 1). Lossy decoding replaces that
  /// many bytes by one U+FFFD, as the Unicode recommendation says.
  uint8_t maximal = 1;
};

/// Whether a byte continues a multi-byte sequence (10xxxxxx).
inline bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

/// The length of the sequence a lead byte announces by its bit pattern, 1 for
/// an ASCII byte and 0 for a byte that cannot start a sequence.
inline size_t announced_length(uint8_t b0) {
  if (b0 < 0x80) return 1;
  if (b0 < 0xC0) return 0;
  if (b0 < 0xE0) return 2;
  if (b0 < 0xF0) return 3;
  return b0 < 0xF8 ? 4 : 0;
}

namespace detail {
/// The sequence length a lead byte allows and the range of its second byte;
/// in strict mode the ranges exclude overlong forms, surrogates and code
/// points above U+10FFFF (the well-formed table of the Unicode standard).
struct Lead {
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
};

inline Lead lead(uint8_t b0, Mode mode) {
  if (mode == Mode::Lenient) return {announced_length(b0)};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, uint8_t(b0 == 0xE0 ? 0xA0 : 0x80), uint8_t(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, uint8_t(b0 == 0xF0 ? 0x90 : 0x80), uint8_t(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {0};
}
}  // namespace detail

/// Decodes the character at s[i] (i < s.size()). A malformed, overlong,
/// surrogate or truncated sequence (in lenient mode: a malformed or
/// truncated one) yields its first byte as a one-byte, invalid character, so
/// a caller can always advance by `len`.
inline Char decode_at(std::string_view s, size_t i, Mode mode = Mode::Strict) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  detail::Lead lead = detail::lead(b0, mode);
  if (lead.len == 0) return {b0, 1, false};
  char32_t cp = b0 & (0x7F >> lead.len);
  for (size_t k = 1; k < lead.len; ++k) {
    uint8_t lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (i + k >= s.size()) return {b0, 1, false, static_cast<uint8_t>(k)};
    auto b = static_cast<uint8_t>(s[i + k]);
    if (b < lo || b > hi) return {b0, 1, false, static_cast<uint8_t>(k)};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<uint8_t>(lead.len), true};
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

/// The start of the character that ends just before byte `end` (> 0) and
/// whether it is a valid character there. Lead bytes always start a
/// character, so a valid sequence from the nearest lead byte that ends exactly
/// at `end` is that character; anything else leaves s[end-1] an invalid byte.
struct Before {
  size_t start;
  bool valid;
};
inline Before char_before(std::string_view s, size_t end) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    if (is_continuation(s[end - back])) continue;  // keep looking for the lead
    Char c = decode_at(s, end - back);
    if (c.valid && c.len == back) return {end - back, true};
    break;
  }
  return {end - 1, false};
}

}  // namespace vorlu::utf8
