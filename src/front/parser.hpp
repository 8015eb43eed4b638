// Parser: recursive descent over the token list, building the syntax tree.
// The first failure ends the parse with one message text, without position.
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
inline constexpr size_t MAX_NESTING = 256;
/// Levels of nodes in the finished tree (Expr::height). Operator chains such
/// as a + b + c build left-leaning trees without parser recursion; this bound
/// keeps every later recursive walk (analysis, code generation, destruction)
/// within a small, fixed stack budget.
inline constexpr uint32_t MAX_TREE_HEIGHT = 1024;
}  // namespace parser

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  /// program -> ( 'dock' path | 'system' system | 'capsule' capsule | statement )*
  Result<Program> parse();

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
  Result<std::vector<std::string>> parse_parameters();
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

  /// Wraps a node, computing its height; fails when the tree grows too tall.
  Result<Expr> make_expr(Expr::Node node) const;
  Result<Statement> make_statement(Statement::Node node) const;

  std::vector<Token> tokens_;
  size_t current_ = 0;
  size_t depth_ = 0;
};

}  // namespace vorlu
