// A read-only walk over the whole syntax tree in source order, for passes
// that look at every block, statement or expression (warnings, the
// formatter) without caring about the rest. Each callback is optional.
#pragma once

#include <functional>

#include "front/ast.hpp"

namespace vorlu {

struct AstWalk {
  /// Every statement list: the program's, each body's and each branch's.
  std::function<void(const Block&)> on_block;
  std::function<void(const Statement&)> on_statement;
  std::function<void(const Expr&)> on_expr;
  /// Every item of every system block.
  std::function<void(const SystemBody&)> on_system_item;

  void program(const Program& program) const;
  void block(const Block& block) const;
  void statement(const Statement& statement) const;
  void expr(const Expr& expr) const;
};

}  // namespace vorlu
