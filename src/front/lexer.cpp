// Tokens and lexer.
#include "front/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "runtime/utf8.hpp"
#include "runtime/value.hpp"

namespace vorlu {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view spelling;
};

constexpr std::array<KindInfo, kTokenKindCount> kKinds{{
    {"Comment", ""},       {"Dock", "dock"},         {"System", "system"},
    {"Launch", "launch"},  {"Orbit", "orbit"},       {"Transmit", "transmit"},
    {"Permit", "permit"},  {"Jettison", "jettison"}, {"Return", "return"},
    {"If", "if"},          {"Else", "else"},         {"Ref", "ref"},
    {"Vacuum", "Vacuum"},  {"True", "true"},         {"False", "false"},
    {"Clip", "clip"},      {"Capsule", "capsule"},   {"Extends", "extends"},
    {"SelfKw", "self"},    {"SuperKw", "super"},     {"Fn", "fn"},
    {"Explore", "explore"}, {"Divert", "divert"},    {"Match", "match"},
    {"Spawn", "spawn"},    {"Send", "send"},         {"Receive", "receive"},
    {"To", "to"},
    {"Plus", "+"},         {"Minus", "-"},           {"Star", "*"},
    {"Slash", "/"},        {"Equals", "=="},         {"NotEqual", "!="},
    {"LessEqual", "<="},   {"GreaterEqual", ">="},   {"FatArrow", "=>"},
    {"Assign", "="},       {"Less", "<"},            {"Greater", ">"},
    {"LBrace", "{"},       {"RBrace", "}"},          {"LParen", "("},
    {"RParen", ")"},       {"LBracket", "["},        {"RBracket", "]"},
    {"Dot", "."},          {"Comma", ","},           {"Colon", ":"},
    {"Pipe", "|"},
    {"StringLiteral", ""}, {"Number", ""},           {"Identifier", ""},
}};

constexpr size_t kFirstKeyword = static_cast<size_t>(TokenKind::Dock);
constexpr size_t kLastKeyword = static_cast<size_t>(TokenKind::To);

/// The keywords by first letter, so that a word is compared with the few
/// keywords that could be it rather than with all of them: up to kPerLetter
/// keyword kinds per letter, 0 marking the end of a list.
constexpr size_t kPerLetter = 6;
using KeywordsByLetter = std::array<std::array<uint8_t, kPerLetter>, 128>;
constexpr KeywordsByLetter make_keywords_by_letter() {
  KeywordsByLetter table{};
  for (size_t k = kFirstKeyword; k <= kLastKeyword; ++k) {
    auto& list = table[static_cast<unsigned char>(kKinds[k].spelling[0])];
    size_t n = 0;
    while (list[n] != 0) ++n;  // a letter with more keywords than kPerLetter fails to compile here
    list[n] = static_cast<uint8_t>(k);
  }
  return table;
}
constexpr KeywordsByLetter kKeywordsByLetter = make_keywords_by_letter();
static_assert(kFirstKeyword > 0 && kLastKeyword < 256, "keyword kinds fit the table and 0 ends a list");

/// The keyword kind spelled by the word, or Identifier.
TokenKind word_kind(std::string_view word) {
  const auto& list = kKeywordsByLetter[static_cast<unsigned char>(word[0]) & 0x7F];
  for (uint8_t k : list) {
    if (k == 0) break;
    if (kKinds[k].spelling == word) return static_cast<TokenKind>(k);
  }
  return TokenKind::Identifier;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

/// Bytes of the UTF-8 character whose lead byte is c (1 for a stray byte).
size_t utf8_length(char c) { return std::max<size_t>(1, utf8::announced_length(static_cast<uint8_t>(c))); }

/// The kind of a one- or two-character operator starting at s[0], with its
/// length; length 0 when no operator starts there.
std::pair<TokenKind, size_t> scan_operator(char c, char next) {
  switch (c) {
    case '=':
      if (next == '=') return {TokenKind::Equals, 2};
      if (next == '>') return {TokenKind::FatArrow, 2};
      return {TokenKind::Assign, 1};
    case '!':
      if (next == '=') return {TokenKind::NotEqual, 2};
      return {TokenKind::Comment, 0};
    case '<': return next == '=' ? std::pair{TokenKind::LessEqual, size_t{2}} : std::pair{TokenKind::Less, size_t{1}};
    case '>':
      return next == '=' ? std::pair{TokenKind::GreaterEqual, size_t{2}} : std::pair{TokenKind::Greater, size_t{1}};
    case '+': return {TokenKind::Plus, 1};
    case '-': return {TokenKind::Minus, 1};
    case '*': return {TokenKind::Star, 1};
    case '/': return {TokenKind::Slash, 1};
    case '{': return {TokenKind::LBrace, 1};
    case '}': return {TokenKind::RBrace, 1};
    case '(': return {TokenKind::LParen, 1};
    case ')': return {TokenKind::RParen, 1};
    case '[': return {TokenKind::LBracket, 1};
    case ']': return {TokenKind::RBracket, 1};
    case '.': return {TokenKind::Dot, 1};
    case ',': return {TokenKind::Comma, 1};
    case ':': return {TokenKind::Colon, 1};
    case '|': return {TokenKind::Pipe, 1};
    default: return {TokenKind::Comment, 0};
  }
}

/// The nearest double to a digit run with an optional fraction. A value
/// beyond the largest finite double becomes infinity; one too small to
/// represent becomes zero.
double parse_number(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    bool integral_nonzero = false;
    for (char c : text) {
      if (c == '.') break;
      if (c != '0') integral_nonzero = true;
    }
    return integral_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

}  // namespace

// -- scanning -----------------------------------------------------------------

void Lexer::skip_trivia() {
  while (current_ < source_.size()) {
    char c = source_[current_];
    if (is_space(c)) {
      ++current_;
    } else if (c == '/' && current_ + 1 < source_.size() && source_[current_ + 1] == '/') {
      size_t newline = source_.find('\n', current_);
      size_t end = newline == std::string_view::npos ? source_.size() : newline;
      if (comments_) comments_->emplace_back(current_, end);
      current_ = end;
    } else {
      break;
    }
  }
}

SpannedToken Lexer::finish(Token token) { return SpannedToken{std::move(token), start_, current_}; }

std::expected<std::optional<SpannedToken>, LexError> Lexer::next_token() {
  skip_trivia();
  if (current_ >= source_.size()) return std::nullopt;
  start_ = current_;
  char c = source_[current_];
  if (is_word_start(c)) return scan_word();
  if (is_digit(c)) return scan_number();
  if (c == '"') {
    auto token = scan_string();
    if (!token) return std::unexpected(token.error());
    return std::move(*token);
  }
  char next = current_ + 1 < source_.size() ? source_[current_ + 1] : '\0';
  auto [kind, length] = scan_operator(c, next);
  if (length == 0) {
    size_t end = std::min(source_.size(), current_ + utf8_length(c));
    current_ = end;
    return std::unexpected(LexError{start_, end});
  }
  current_ += length;
  return finish(Token{kind, {}, 0});
}

SpannedToken Lexer::scan_word() {
  while (current_ < source_.size() && is_word_char(source_[current_])) ++current_;
  std::string_view word = source_.substr(start_, current_ - start_);
  if (TokenKind kind = word_kind(word); kind != TokenKind::Identifier) return finish(Token{kind, {}, 0});
  return finish(Token{TokenKind::Identifier, std::string(word), 0});
}

SpannedToken Lexer::scan_number() {
  while (current_ < source_.size() && is_digit(source_[current_])) ++current_;
  // A dot belongs to the number only when a digit follows it: "1." is 1 then Dot.
  if (current_ + 1 < source_.size() && source_[current_] == '.' && is_digit(source_[current_ + 1])) {
    current_ += 2;
    while (current_ < source_.size() && is_digit(source_[current_])) ++current_;
  }
  double value = parse_number(source_.substr(start_, current_ - start_));
  return finish(Token{TokenKind::Number, {}, value});
}

std::expected<SpannedToken, LexError> Lexer::scan_string() {
  ++current_;  // opening quote
  while (current_ < source_.size()) {
    char c = source_[current_];
    if (c == '"') {
      ++current_;
      return finish(Token{TokenKind::StringLiteral, std::string(source_.substr(start_, current_ - start_)), 0});
    }
    if (c == '\\') {
      // An escape takes any one character except a line feed; a backslash
      // before a line feed or at the very end makes the literal unterminable.
      if (current_ + 1 >= source_.size() || source_[current_ + 1] == '\n') {
        LexError error{start_, current_};
        current_ = source_.size();
        return std::unexpected(error);
      }
      current_ += 1 + utf8_length(source_[current_ + 1]);
      continue;
    }
    ++current_;
  }
  current_ = source_.size();
  return std::unexpected(LexError{start_, source_.size()});
}

// -- token names and debug forms ----------------------------------------------

namespace lexer {

std::string_view kind_name(TokenKind kind) { return kKinds[static_cast<size_t>(kind)].name; }

std::string_view spelling(TokenKind kind) { return kKinds[static_cast<size_t>(kind)].spelling; }

bool is_keyword(TokenKind kind) {
  auto k = static_cast<size_t>(kind);
  return k >= kFirstKeyword && k <= kLastKeyword;
}

std::string debug(const Token& token) {
  std::string out(kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::StringLiteral:
      out += '(';
      out += value::debug_quote(token.text);
      out += ')';
      break;
    case TokenKind::Number:
      out += '(';
      out += value::format_float_debug(token.number);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace lexer
}  // namespace vorlu
