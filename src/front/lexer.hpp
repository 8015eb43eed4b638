// Tokens and lexer: turns UTF-8 source text into tokens, one at a time, with
// their byte spans. Longest match, one character of look-ahead, no
// allocation except for the text of identifiers and string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlu {

/// The 53 token kinds, in their fixed order. `Comment` is never produced: line
/// comments are skipped like white space (and kept aside on request, see
/// Lexer::keep_comments).
enum class TokenKind : uint8_t {
  Comment, Dock, System, Launch, Orbit, Transmit, Permit, Jettison, Return, If, Else, Ref, Vacuum,
  True, False, Clip, Capsule, Extends, SelfKw, SuperKw, Fn, Explore, Divert, Match, Spawn, Send,
  Receive, To,
  Plus, Minus, Star, Slash, Equals, NotEqual, LessEqual, GreaterEqual, FatArrow, Assign, Less,
  Greater, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Dot, Comma, Colon, Pipe,
  StringLiteral, Number, Identifier,
};

inline constexpr size_t kTokenKindCount = 53;

/// One token. `text` holds the payload of Identifier (the word) and
/// StringLiteral (the whole literal, both quotes included, escapes as
/// written); `number` holds the value of Number. Other kinds carry nothing.
struct Token {
  TokenKind kind;
  std::string text;
  double number = 0;

  bool operator==(const Token&) const = default;
};

struct SpannedToken {
  Token token;
  size_t start, end;  // byte offsets; end is exclusive
};

/// A slice of the source that starts no token: the offending character (all
/// of its bytes), or an unterminated string literal.
struct LexError {
  size_t start, end;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  /// The next token, or nullopt at the end of input, or the first error.
  /// After an error the lexer continues behind the offending slice.
  std::expected<std::optional<SpannedToken>, LexError> next_token();
  /// From now on, the span of every comment skipped (from "//" to the end of
  /// its line, the line feed excluded) is appended to `sink`. The tokens are
  /// the same either way.
  void keep_comments(std::vector<std::pair<size_t, size_t>>* sink) { comments_ = sink; }

 private:
  void skip_trivia();
  SpannedToken finish(Token token);
  std::expected<SpannedToken, LexError> scan_string();
  SpannedToken scan_number();
  SpannedToken scan_word();

  std::string_view source_;
  size_t start_ = 0;
  size_t current_ = 0;
  std::vector<std::pair<size_t, size_t>>* comments_ = nullptr;
};

namespace lexer {

/// The variant name of a kind: "Identifier", "SelfKw", "LParen", ...
std::string_view kind_name(TokenKind kind);
/// The source spelling of a keyword or operator kind ("send", "=>"); empty
/// for Comment and the three data-carrying kinds.
std::string_view spelling(TokenKind kind);
bool is_keyword(TokenKind kind);
/// The debug form: the variant name, plus the payload in parentheses for the
/// data-carrying kinds: Identifier("x"), Number(1.0), StringLiteral("\"hi\"").
std::string debug(const Token& token);

}  // namespace lexer
}  // namespace vorlu
