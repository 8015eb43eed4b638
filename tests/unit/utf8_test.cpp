// The one UTF-8 decoder: strict decoding checked exhaustively against the
// encoder's definition of well-formed text, the lenient mode's reading of
// bit patterns, and stepping back over a character.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/utf8.hpp"

namespace vorlu {
namespace {

/// The UTF-8 encoding of a Unicode scalar value; nullopt for a surrogate or
/// a value beyond U+10FFFF.
std::optional<std::string> encode(char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

/// A valid strict decode is exactly a prefix that some scalar value encodes
/// to; an invalid one covers one byte, and no prefix of its bytes encodes
/// a scalar value.
void check_strict(const std::string& bytes) {
  utf8::Char c = utf8::decode_at(bytes, 0);
  if (c.valid) {
    ASSERT_EQ(encode(c.cp), bytes.substr(0, c.len)) << testing::PrintToString(bytes);
    return;
  }
  ASSERT_EQ(c.len, 1u);
  ASSERT_GE(c.maximal, 1u);
  for (size_t n = 1; n <= bytes.size(); ++n) {
    std::string prefix = bytes.substr(0, n);
    utf8::Char whole = utf8::decode_at(prefix, 0, utf8::Mode::Lenient);
    bool encodes_scalar = whole.valid && whole.len == n && encode(whole.cp) == prefix;
    ASSERT_FALSE(encodes_scalar) << testing::PrintToString(bytes);
  }
}

TEST(Utf8, StrictDecodingAcceptsExactlyWellFormedSequences) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) check_strict({char(a), char(b)});
  for (int a = 0xE0; a < 0x100; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0x7E; c < 0xC2; ++c) check_strict({char(a), char(b), char(c)});
  // Four-byte forms: every lead and second byte, and the edges of the
  // continuation range in the last two.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a < 0x100; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c : edges)
        for (int d : edges) check_strict({char(a), char(b), char(c), char(d)});
}

TEST(Utf8, LenientDecodingReadsTheBitPattern) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xC0\x80", true, 0, 2},                // overlong NUL
      {"\xED\xA0\x80", true, 0xD800, 3},       // surrogate
      {"\xF7\xBF\xBF\xBF", true, 0x1FFFFF, 4}, // beyond U+10FFFF
      {"\xF8\x80\x80\x80\x80", false, 0xF8, 1},
      {"\x80", false, 0x80, 1},
      {"\xE2\x82", false, 0xE2, 1},            // cut short
      {"\xE2(\xAC", false, 0xE2, 1},           // not a continuation byte
  };
  for (const Case& c : cases) {
    utf8::Char got = utf8::decode_at(c.bytes, 0, utf8::Mode::Lenient);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.len, c.len) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CharBeforeStepsBackOverOneWholeCharacter) {
  struct Case {
    std::string text;
    size_t start;
    bool valid;
  } cases[] = {
      {"ab", 1, true},
      {"a\xC3\xA9", 1, true},
      {"\xF0\x9F\x9A\x80", 0, true},
      {"\xA9", 0, false},                // a continuation byte alone
      {"a\xA9", 1, false},
      {"\xC3\xA9\xA9", 2, false},        // one continuation too many
      {"\x80\x80\x80\x80\x80", 4, false},
      {"\xE2\x82", 1, false},            // cut short: the last byte alone
  };
  for (const Case& c : cases) {
    utf8::Before got = utf8::char_before(c.text, c.text.size());
    EXPECT_EQ(got.start, c.start) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vorlu
