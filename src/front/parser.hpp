// Parser: recursive descent over the token list, building the syntax tree.
// The first failure ends the parse with one message text; where it stopped is
// kept beside it (error_span) for diagnostics that point at the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "runtime/result.hpp"

namespace vorlu {

namespace parser {
/// Nested parentheses, brackets, blocks, `ref`s and right-hand assignments
/// the parser descends into. Each level costs several native frames, so an
/// unbounded file of "(" would overflow the stack; no real program comes
/// near this.
inline constexpr size_t kMaxNesting = 256;
/// Levels of nodes in the finished tree (Expr::height). Operator chains such
/// as a + b + c build left-leaning trees without parser recursion; this bound
/// keeps every later recursive walk (analysis, code generation, destruction)
/// within a small, fixed stack budget.
inline constexpr uint32_t kMaxTreeHeight = 1024;
}  // namespace parser

class Parser {
 public:
  /// A parser over the tokens and their byte spans (spans[i] belongs to
  /// tokens[i]). Without spans every node's span is empty.
  explicit Parser(std::vector<Token> tokens, std::vector<SourceSpan> spans = {});

  /// program -> ( 'dock' path | 'system' system | 'capsule' capsule | statement )*
  Result<Program> parse();

  /// After a failed parse: the offending source, normally the token the
  /// parser stopped at; the end of the last token when the input ran out.
  SourceSpan error_span() const { return error_span_; }

 private:
  class NestingGuard;

  // -- token helpers ----------------------------------------------------------
  bool at_end() const { return current_ >= tokens_.size(); }
  const Token* peek(size_t ahead = 0) const;
  bool check(TokenKind kind) const;
  bool match_token(std::initializer_list<TokenKind> kinds);
  Status consume(TokenKind kind, const char* message);
  Result<std::string> consume_identifier(const char* message);
  Result<std::string> consume_path();
  /// ‘Some(Identifier("x"))’ or ‘None’: the debug form of the optional current token.
  std::string current_debug() const;

  // -- declarations and statements --------------------------------------------
  Result<Statement> parse_system();
  Result<Statement> parse_capsule();
  /// The names, and the span of each into `spans`.
  Result<std::vector<std::string>> parse_parameters(std::vector<SourceSpan>& spans);
  /// The span from byte `start` to the end of the last token taken.
  SourceSpan span_from(uint32_t start) const;
  Result<Block> block();
  Result<Statement> parse_statement();
  Result<Statement> parse_if();
  Result<Statement> parse_explore();
  Result<Statement> parse_match();
  Result<Statement> parse_spawn();
  Result<Statement> parse_send();
  Result<Pattern> parse_pattern();

  // -- expressions ------------------------------------------------------------
  Result<Expr> assignment();
  Result<Expr> comparison();
  Result<Expr> term();
  Result<Expr> factor();
  Result<Expr> unary();
  Result<Expr> call();
  Result<Expr> primary();
  Result<Expr> parse_super_call();
  Result<Expr> parse_closure();
  Result<Expr> parse_list();
  Result<Expr> parse_capsule_constructor(std::string class_name);
  Result<std::vector<Expr>> parse_arguments(TokenKind close);

  /// Wraps a node, computing its height, with the span from byte `start` to
  /// the end of the last token taken; fails when the tree grows too tall.
  Result<Expr> make_expr(Expr::Node node, uint32_t start) const;
  Result<Statement> make_statement(Statement::Node node, uint32_t start) const;
  /// Start of token i (the end of the input past the last token).
  uint32_t start_of(size_t i) const;
  /// Start of the current token, and of the token just taken.
  uint32_t here() const { return start_of(current_); }
  uint32_t taken() const { return start_of(current_ - 1); }

  std::vector<Token> tokens_;
  std::vector<SourceSpan> spans_;
  size_t current_ = 0;
  size_t depth_ = 0;
  SourceSpan error_span_;
  bool error_span_set_ = false;
};

}  // namespace vorlu
