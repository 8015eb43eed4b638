// Editor positions: byte offsets to (line, UTF-16 character) and back, with
// the three line ends and characters outside the Basic Multilingual Plane.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lsp/line_index.hpp"

namespace vorlu::lsp {
namespace {

struct Case {
  const char* name;
  std::string_view text;
  size_t offset;
  Position position;
};

// "é" is 2 bytes and 1 unit, "😀" 4 bytes and 2 units (a surrogate pair).
const Case kCases[] = {
    {"start", "abc", 0, {0, 0}},
    {"end of text", "abc", 3, {0, 3}},
    {"after a line feed", "ab\ncd", 3, {1, 0}},
    {"after CR LF", "ab\r\ncd", 4, {1, 0}},
    {"after a lone CR", "ab\rcd", 3, {1, 0}},
    {"two-byte character", "é=x", 2, {0, 1}},
    {"astral character is two units", "😀x", 4, {0, 2}},
    {"after mixed characters", "aé😀b", 7, {0, 4}},
    {"on the next line", "😀\n😀x", 9, {1, 2}},
};

TEST(LineIndex, OffsetsAndPositionsConvertBothWays) {
  for (const auto& c : kCases) {
    LineIndex lines(c.text);
    EXPECT_EQ(lines.position(c.offset), c.position) << c.name;
    EXPECT_EQ(lines.offset(c.position), c.offset) << c.name;
  }
}

struct Clamp {
  const char* name;
  std::string_view text;
  Position position;
  size_t offset;
};

const Clamp kClamps[] = {
    {"character past the line's end stops before its line feed", "ab\ncd", {0, 99}, 2},
    {"character past the line's end stops before CR LF", "ab\r\ncd", {0, 99}, 2},
    {"line past the last is the end of the text", "ab\ncd", {7, 0}, 5},
    {"inside a surrogate pair is the character's start", "a😀b", {0, 2}, 1},
    {"an invalid byte counts as one unit", "a\xFF" "b", {0, 2}, 2},
};

TEST(LineIndex, PositionsOutsideTheTextAreClamped) {
  for (const auto& c : kClamps) EXPECT_EQ(LineIndex(c.text).offset(c.position), c.offset) << c.name;
}

TEST(LineIndex, OffsetsInsideACharacterCountItsStart) {
  LineIndex lines("a😀b");
  EXPECT_EQ(lines.position(3), (Position{0, 1}));
  EXPECT_EQ(lines.position(99), (Position{0, 4}));
}

// Positions on a line of many blocks, with characters across block edges,
// agree with counting from the line's start.
TEST(LineIndex, LongLinesAgreeWithCountingFromTheStart) {
  std::string text = "x\n";
  for (int i = 0; i < 300; ++i) text += i % 3 == 0 ? "😀" : i % 3 == 1 ? "é" : "ab";
  LineIndex lines(text);
  size_t units = 0;
  for (size_t at = 2; at < text.size();) {
    EXPECT_EQ(lines.position(at), (Position{1, units})) << at;
    size_t len = static_cast<unsigned char>(text[at]) >= 0xF0 ? 4 : static_cast<unsigned char>(text[at]) >= 0xC0 ? 2 : 1;
    units += len == 4 ? 2 : 1;
    at += len;
  }
  EXPECT_EQ(lines.position(text.size()), (Position{1, units}));
}

}  // namespace
}  // namespace vorlu::lsp
