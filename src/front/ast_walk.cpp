// The syntax tree walk: children in source order. The parser bounds the
// tree's height, so the recursion is bounded too.
#include "front/ast_walk.hpp"

namespace vorlu {

void AstWalk::program(const Program& program) const { block(program.statements); }

void AstWalk::block(const Block& statements) const {
  // Each callback is tested first because calling an empty std::function throws
  // std::bad_function_call. on_block sees the whole list before any of its statements.
  if (on_block) on_block(statements);
  for (const auto& s : statements) statement(s);
}

void AstWalk::statement(const Statement& statement) const {
  // Pre-order: on_statement sees a statement before any statement or expression inside it.
  if (on_statement) on_statement(statement);
  struct Visitor {
    const AstWalk& w;
    void operator()(const Statement::Dock&) const {}
    void operator()(const Statement::Clip&) const {}
    void operator()(const Statement::System& n) const {
      for (const auto& item : n.body) {
        // on_system_item fires for every item, permits included. Only Function items have a body
        // to descend into.
        if (w.on_system_item) w.on_system_item(item);
        if (const auto* f = std::get_if<SystemBody::Function>(&item.node)) w.block(f->body);
      }
    }
    void operator()(const Statement::Expression& n) const { w.expr(n.expr); }
    void operator()(const Statement::If& n) const {
      w.expr(n.condition);
      w.block(n.then_branch);
      if (n.else_branch) w.block(*n.else_branch);
    }
    void operator()(const Statement::Orbit& n) const {
      w.expr(n.condition);
      w.block(n.body);
    }
    void operator()(const Statement::Capsule& n) const {
      // Field declarations are bare names, so only each method body is walked, as its own block.
      for (const auto& m : n.methods) w.block(m.body);
    }
    void operator()(const Statement::Jettison& n) const {
      if (n.value) w.expr(*n.value);
    }
    void operator()(const Statement::Return& n) const {
      if (n.value) w.expr(*n.value);
    }
    void operator()(const Statement::Explore& n) const {
      // The error name is a plain string and is not visited. The body is walked before the
      // handler.
      w.block(n.body);
      w.block(n.handler);
    }
    void operator()(const Statement::Match& n) const {
      w.expr(n.subject);
      // Patterns are not visited. Only the subject and each arm's body are walked.
      for (const auto& arm : n.arms) w.block(arm.body);
    }
    void operator()(const Statement::Spawn& n) const {
      for (const auto& a : n.args) w.expr(a);
    }
    void operator()(const Statement::Send& n) const {
      // The message is visited before the target, although the compiler emits the target's code
      // first.
      w.expr(n.message);
      w.expr(n.target);
    }
  };
  std::visit(Visitor{*this}, statement.node);
}

void AstWalk::expr(const Expr& e) const {
  if (on_expr) on_expr(e);
  struct Visitor {
    const AstWalk& w;
    void operator()(const Expr::Literal&) const {}
    void operator()(const Expr::Number&) const {}
    void operator()(const Expr::Str&) const {}
    void operator()(const Expr::Variable&) const {}
    void operator()(const Expr::SelfRef&) const {}
    void operator()(const Expr::Receive&) const {}
    void operator()(const Expr::Assign& n) const { w.expr(*n.value); }
    void operator()(const Expr::Binary& n) const {
      w.expr(*n.left);
      w.expr(*n.right);
    }
    void operator()(const Expr::Call& n) const {
      // Callee first, then arguments. For `o.m(a)` the order is the Call, the Get, `o`, then `a`.
      w.expr(*n.callee);
      for (const auto& a : n.args) w.expr(a);
    }
    void operator()(const Expr::Get& n) const { w.expr(*n.object); }
    void operator()(const Expr::Set& n) const {
      w.expr(*n.object);
      w.expr(*n.value);
    }
    void operator()(const Expr::Ref& n) const { w.expr(*n.value); }
    void operator()(const Expr::List& n) const {
      for (const auto& e : n.elements) w.expr(e);
    }
    void operator()(const Expr::Index& n) const {
      w.expr(*n.list);
      w.expr(*n.index);
    }
    void operator()(const Expr::New& n) const {
      // Field names are skipped. Every initialiser is walked, including repeated ones that the
      // compiler never evaluates.
      for (const auto& [name, value] : n.fields) w.expr(value);
    }
    // Parameters are names only. The body goes through block, so on_block fires for it.
    void operator()(const Expr::Closure& n) const { w.block(n.body); }
    void operator()(const Expr::SuperCall& n) const {
      // A super call has no receiver node, so only its arguments are visited.
      for (const auto& a : n.args) w.expr(a);
    }
  };
  std::visit(Visitor{*this}, e.node);
}

}  // namespace vorlu
