// Syntax tree: the parser's output, read by the permit analysis and the
// compiler. A plain owned tree of tagged unions: every node owns its children,
// there are no parent links, and dropping the Program frees the whole tree.
// Expressions and statements carry the byte span of their source text, from
// their first token to their last, which diagnostics and the compiler's span
// table use.
//
// Each kind of node is a struct in a small namespace (expr::, stmt::,
// pattern::, system_body::); the wrapper types re-export them under their
// short names, so code reads `Expr::Binary`, `Statement::If`, `Pattern::Str`.
// Traversals use std::visit on the wrapper's `node`.
//
// Depth: the parser refuses trees taller than parser::kMaxTreeHeight levels
// of nodes, so every recursive walk over a parsed tree (including its
// destructor) stays within a small, fixed stack budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "front/source_map.hpp"
#include "runtime/value.hpp"

namespace vorlu {

struct Expr;
struct Statement;

using ExprPtr = std::unique_ptr<Expr>;
using Block = std::vector<Statement>;

enum class BinaryOp : uint8_t {
  Add,           // +
  Subtract,      // -
  Multiply,      // *
  Divide,        // /
  Equal,         // ==
  NotEqual,      // !=
  Less,          // <
  Greater,       // >
  LessEqual,     // <=
  GreaterEqual,  // >=
};

// -- expressions --------------------------------------------------------------

namespace expr {
/// "true", "false" (Boolean) and Vacuum; no other Value kind is built here.
struct Literal { Value value; };
struct Number { double value = 0; };
/// A string literal without its quotes; escapes stay as written.
struct Str { std::string value; };
/// An identifier, or the keyword `transmit` (name "transmit").
struct Variable { std::string name; };
struct Assign { std::string name; ExprPtr value; };
struct Binary { BinaryOp op; ExprPtr left, right; };
struct Call { ExprPtr callee; std::vector<Expr> args; };
struct Get { ExprPtr object; std::string name; };
struct Set { ExprPtr object; std::string name; ExprPtr value; };
struct Ref { ExprPtr value; };
struct List { std::vector<Expr> elements; };
struct Index { ExprPtr list; ExprPtr index; };
/// ‘Point { x: 1, y: 2 }’: the fields in source order.
struct New { std::string class_name; std::vector<std::pair<std::string, Expr>> fields; };
struct SelfRef {};
struct Closure {
  std::vector<std::string> params;
  Block body;
  std::vector<SourceSpan> param_spans;  // of each parameter's name
};
struct SuperCall { std::string method; std::vector<Expr> args; };
struct Receive {};
}  // namespace expr

struct Expr {
  using Literal = expr::Literal;
  using Number = expr::Number;
  using Str = expr::Str;
  using Variable = expr::Variable;
  using Assign = expr::Assign;
  using Binary = expr::Binary;
  using Call = expr::Call;
  using Get = expr::Get;
  using Set = expr::Set;
  using Ref = expr::Ref;
  using List = expr::List;
  using Index = expr::Index;
  using New = expr::New;
  using SelfRef = expr::SelfRef;
  using Closure = expr::Closure;
  using SuperCall = expr::SuperCall;
  using Receive = expr::Receive;
  using Node = std::variant<Literal, Number, Str, Variable, Assign, Binary, Call, Get, Set, Ref, List,
                            Index, New, SelfRef, Closure, SuperCall, Receive>;

  Node node;
  /// Levels of nodes (expressions, statements and blocks) below and including
  /// this one; set by the parser, which uses it to bound the tree's depth.
  uint32_t height = 1;
  SourceSpan span;
};

// -- patterns, arms, methods, system bodies -----------------------------------

namespace pattern {
struct Wildcard {};
struct Number { double value = 0; };
struct Str { std::string value; };  // without quotes
struct Vacuum {};
struct CapsuleType { std::string name; };  // starts with an ASCII capital letter
struct Binding { std::string name; };      // never "_"
}  // namespace pattern

struct Pattern {
  using Wildcard = pattern::Wildcard;
  using Number = pattern::Number;
  using Str = pattern::Str;
  using Vacuum = pattern::Vacuum;
  using CapsuleType = pattern::CapsuleType;
  using Binding = pattern::Binding;
  using Node = std::variant<Wildcard, Number, Str, Vacuum, CapsuleType, Binding>;

  Node node;
  SourceSpan span;  // the pattern's one token
};

struct MatchArm {
  Pattern pattern;
  Block body;
  SourceSpan span;  // from the pattern to the end of the body
};

struct CapsuleMethod {
  std::string name;
  std::vector<std::string> params;  // without the implicit receiver
  Block body;
  SourceSpan span;                      // from the name to the end of the body
  std::vector<SourceSpan> param_spans;  // of each parameter's name
};

namespace system_body {
/// A named function; is_launch only for the ‘launch()’ entry.
struct Function {
  std::string name;
  std::vector<std::string> params;
  Block body;
  bool is_launch = false;
  std::vector<SourceSpan> param_spans;  // of each parameter's name
};
/// A granted capability: the dotted path and the resource without quotes.
struct Permit {
  std::string path;
  std::string resource;
};
}  // namespace system_body

struct SystemBody {
  using Function = system_body::Function;
  using Permit = system_body::Permit;
  using Node = std::variant<Function, Permit>;

  Node node;
  SourceSpan span;  // the whole item, from its first token to its last
};

// -- statements ---------------------------------------------------------------

namespace stmt {
struct Dock { std::string path; };
struct System { std::string name; std::vector<SystemBody> body; };
struct Expression { Expr expr; };
struct If { Expr condition; Block then_branch; std::optional<Block> else_branch; };
struct Orbit { Expr condition; Block body; };
struct Capsule {
  std::string name;
  std::optional<std::string> parent;
  std::vector<std::string> fields;
  std::vector<CapsuleMethod> methods;
  std::vector<SourceSpan> field_spans;  // of each field's name
};
struct Jettison { std::optional<Expr> value; };
struct Return { std::optional<Expr> value; };
struct Explore {
  Block body;
  std::string error_name;
  Block handler;
  SourceSpan error_name_span;
};
struct Match { Expr subject; std::vector<MatchArm> arms; };
struct Spawn { std::string function; std::vector<Expr> args; };
struct Send { Expr message; Expr target; };
struct Clip {};
}  // namespace stmt

struct Statement {
  using Dock = stmt::Dock;
  using System = stmt::System;
  using Expression = stmt::Expression;
  using If = stmt::If;
  using Orbit = stmt::Orbit;
  using Capsule = stmt::Capsule;
  using Jettison = stmt::Jettison;
  using Return = stmt::Return;
  using Explore = stmt::Explore;
  using Match = stmt::Match;
  using Spawn = stmt::Spawn;
  using Send = stmt::Send;
  using Clip = stmt::Clip;
  using Node = std::variant<Dock, System, Expression, If, Orbit, Capsule, Jettison, Return, Explore,
                            Match, Spawn, Send, Clip>;

  Node node;
  /// Levels of nodes below and including this one (see Expr::height).
  uint32_t height = 1;
  SourceSpan span;
};

struct Program {
  std::vector<Statement> statements;
};

}  // namespace vorlu
