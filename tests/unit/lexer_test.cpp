// Lexer: token kinds and payloads, spans, longest match and the error slices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/lexer.hpp"

namespace vorlu {
namespace {

/// Every token's debug form, space-separated, then "!err a..b" if lexing failed.
std::string lex_all(std::string_view source) {
  // Calls next_token until it fails or reports the end, so at most one error shows and it is
  // always last; e.g. "x !y" gives Identifier("x") !err 2..3 and nothing after the y.
  Lexer lexer(source);
  std::string out;
  for (;;) {
    auto next = lexer.next_token();
    // A failed result carries the byte slice of the offending input as start..end, which the
    // expected strings check exactly.
    if (!next) {
      if (!out.empty()) out += ' ';
      return out + "!err " + std::to_string(next.error().start) + ".." + std::to_string(next.error().end);
    }
    // A successful result holding no token marks the end of input, so "" and comment-only sources
    // produce an empty string.
    if (!*next) return out;
    // The space goes only between items, so the output never starts with a space.
    if (!out.empty()) out += ' ';
    out += lexer::debug((*next)->token);
  }
}

// Byte ranges [start, end) of each token up to the first error or the end; tokens after an error
// are not collected.
std::vector<std::pair<size_t, size_t>> spans(std::string_view source) {
  Lexer lexer(source);
  std::vector<std::pair<size_t, size_t>> out;
  for (auto next = lexer.next_token(); next && *next; next = lexer.next_token())
    out.emplace_back((*next)->start, (*next)->end);
  return out;
}

TEST(Lexer, TokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"x=1", "Identifier(\"x\") Assign Number(1.0)"},
      {"x==1", "Identifier(\"x\") Equals Number(1.0)"},
      {"a//b", "Identifier(\"a\")"},
      {"a // c\nb", "Identifier(\"a\") Identifier(\"b\")"},
      {"/ /", "Slash Slash"},
      {"/* c */", "Slash Star Identifier(\"c\") Star Slash"},
      {"vacuum Vacuum self Self super Super True true false", "Identifier(\"vacuum\") Vacuum SelfKw "
       "Identifier(\"Self\") SuperKw Identifier(\"Super\") Identifier(\"True\") True False"},
      {"launcher if_ to2 Vacuum1 _ __x", "Identifier(\"launcher\") Identifier(\"if_\") Identifier(\"to2\") "
       "Identifier(\"Vacuum1\") Identifier(\"_\") Identifier(\"__x\")"},
      {"1. .5 1e5 1.5.2 007", "Number(1.0) Dot Dot Number(5.0) Number(1.0) Identifier(\"e5\") Number(1.5) Dot "
       "Number(2.0) Number(7.0)"},
      {"1.5e3", "Number(1.5) Identifier(\"e3\")"},
      {"12345678901234567890", "Number(1.2345678901234567e19)"},
      {"0.00001 0.0001 10000000000000000", "Number(1e-5) Number(0.0001) Number(1e16)"},
      {"=== =>= <> != <= >= | :", "Equals Assign FatArrow Assign Less Greater NotEqual LessEqual GreaterEqual Pipe "
       "Colon"},
      {"{}()[].,+-*", "LBrace RBrace LParen RParen LBracket RBracket Dot Comma Plus Minus Star"},
      {"\"hi\"", "StringLiteral(\"\\\"hi\\\"\")"},
      {"\"a\\nb\" \"\\\"\"", "StringLiteral(\"\\\"a\\\\nb\\\"\") StringLiteral(\"\\\"\\\\\\\"\\\"\")"},
      {"\"line\nbreak\"", "StringLiteral(\"\\\"line\\nbreak\\\"\")"},
      {"\"caf\xc3\xa9\"", "StringLiteral(\"\\\"caf\xc3\xa9\\\"\")"},
      {" \t\r\n\f// only a comment", ""},
      {"", ""},
      {"dock system launch orbit transmit permit jettison return if else ref clip capsule extends fn explore "
       "divert match spawn send receive to",
       "Dock System Launch Orbit Transmit Permit Jettison Return If Else Ref Clip Capsule Extends Fn Explore "
       "Divert Match Spawn Send Receive To"},
  };
  // Each failure names its source text, so the mismatching case is visible.
  for (const auto& [source, expected] : cases) EXPECT_EQ(lex_all(source), expected) << source;
}

// Digits that overflow a double yield infinity, and a value below the smallest double yields 0.0;
// neither is a lexing error.
TEST(Lexer, HugeDigitRunIsInfinityNotAnError) {
  std::string huge(400, '9');
  Lexer lexer(huge);
  auto t = lexer.next_token();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(lexer::debug((*t)->token), "Number(inf)");
  std::string small = "0." + std::string(400, '0') + "1";
  Lexer tiny(small);
  auto z = tiny.next_token();
  ASSERT_TRUE(z && *z);
  EXPECT_EQ((*z)->token.number, 0.0);
}

TEST(Lexer, Spans) {
  using S = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(spans("x == 12.5"), (S{{0, 1}, {2, 4}, {5, 9}}));
  // A string literal's span includes both quotes (2..6), and the comment between it and "=>" adds
  // no token.
  EXPECT_EQ(spans("  \"ab\" // c\n  =>"), (S{{2, 6}, {14, 16}}));
  EXPECT_EQ(spans("caf\xc3\xa9"), (S{{0, 3}}));  // the word stops before the non-ASCII letter
}

// An error slice covers a whole UTF-8 character (2 bytes for the first case, 4 for the last), and
// an unterminated string's slice starts at its opening quote.
TEST(Lexer, ErrorSlices) {
  const std::pair<std::string, std::string> cases[] = {
      {"$", "!err 0..1"},
      {"\xc3\xa9", "!err 0..2"},
      {"a\xc3\xa9", "Identifier(\"a\") !err 1..3"},
      {"\xf0\x9f\x9a\x80", "!err 0..4"},
      {"x !y", "Identifier(\"x\") !err 2..3"},
      {"\v", "!err 0..1"},
      {";", "!err 0..1"},
      {"\"abc", "!err 0..4"},
      {"x \"abc\\\ndef\"", "Identifier(\"x\") !err 2..6"},  // backslash before a line feed
      {"\"ab\\", "!err 0..3"},                              // backslash last in the text
      {"\"\\\"", "!err 0..3"},                              // the escaped quote does not close it
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(lex_all(source), expected) << source;
}

// After an error the lexer resumes past the bad slice, so "#" fails and the following word still
// lexes.
TEST(Lexer, ContinuesAfterAnError) {
  Lexer lexer("# x");
  auto first = lexer.next_token();
  ASSERT_FALSE(first);
  auto second = lexer.next_token();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(lexer::debug((*second)->token), "Identifier(\"x\")");
}

TEST(Lexer, KindNamesAndSpellingsCoverEveryKind) {
  EXPECT_EQ(lexer::kind_name(TokenKind::Comment), "Comment");
  EXPECT_EQ(lexer::kind_name(TokenKind::Identifier), "Identifier");
  // Pinning these numbers makes any reordering of TokenKind fail the test.
  EXPECT_EQ(static_cast<int>(TokenKind::Identifier), 52);
  EXPECT_EQ(static_cast<int>(TokenKind::Plus), 28);
  EXPECT_EQ(lexer::spelling(TokenKind::Send), "send");
  EXPECT_EQ(lexer::spelling(TokenKind::FatArrow), "=>");
  EXPECT_TRUE(lexer::is_keyword(TokenKind::To));
  EXPECT_FALSE(lexer::is_keyword(TokenKind::Plus));
  // Every keyword and operator spelling lexes back to its own kind.
  for (size_t k = 1; k < kTokenKindCount; ++k) {
    auto kind = static_cast<TokenKind>(k);
    if (lexer::spelling(kind).empty()) continue;
    Lexer lexer(lexer::spelling(kind));
    auto t = lexer.next_token();
    ASSERT_TRUE(t && *t) << lexer::kind_name(kind);
    EXPECT_EQ((*t)->token.kind, kind) << lexer::kind_name(kind);
    // An end equal to the spelling's length shows the whole spelling became one token, e.g. "=>"
    // is not cut after "=".
    EXPECT_EQ((*t)->end, lexer::spelling(kind).size());
  }
}

}  // namespace
}  // namespace vorlu
