// Permit analysis.
#include "front/analyzer.hpp"

#include "runtime/syscalls.hpp"

namespace vorlu {

// -- security context ---------------------------------------------------------

void SecurityContext::grant(std::string_view path, std::string_view resource) {
  // Grants accumulate under the permit name; granting the same resource twice just adds a
  // duplicate entry, which is harmless to the lookup below.
  permits[std::string(path)].emplace_back(resource);
}

// A resource is authorised when any granted resource for that permit is a prefix of it; for
// example, granting "/data/" authorises "/data/log.txt".
bool SecurityContext::is_authorized(std::string_view path, std::string_view resource) const {
  auto it = permits.find(std::string(path));
  // A permit name that was never granted authorises nothing.
  if (it == permits.end()) return false;
  for (const auto& granted : it->second)
    if (resource.starts_with(granted)) return true;
  return false;
}

// -- guarded calls ------------------------------------------------------------

namespace analyzer {

// A call is guarded when it is written as a system call (a bare name, or a
// module variable and a method) whose row in the call table names a permit.
std::optional<std::string_view> required_permit(const Expr::Call& call) {
  // Only two callee shapes are looked up: a bare variable, or a Get whose object is itself a
  // variable. Anything else, such as a call on a call's result, leaves row null and is treated as
  // unguarded.
  const syscalls::SyscallInfo* row = nullptr;
  if (const auto* bare = std::get_if<Expr::Variable>(&call.callee->node)) {
    // A bare name is looked up as a system call with an empty module name.
    row = syscalls::find("", bare->name);
  } else if (const auto* get = std::get_if<Expr::Get>(&call.callee->node)) {
    if (const auto* module = std::get_if<Expr::Variable>(&get->object->node))
      row = syscalls::find(module->name, get->name);
  }
  // A call is unguarded when no table row matches or the row names no permit.
  if (!row || row->permit.empty()) return std::nullopt;
  return row->permit;
}
}  // namespace analyzer

// -- statements ---------------------------------------------------------------

Status SemanticAnalyzer::visit_block(const Block& block) {
  // Analysis stops at the first failing statement, so only the first breach in a block is
  // reported.
  for (const auto& s : block)
    if (auto r = visit_statement(s); !r) return r;
  return {};
}

Status SemanticAnalyzer::visit_all(const std::vector<Expr>& exprs) {
  for (const auto& e : exprs)
    if (auto r = visit_expression(e); !r) return r;
  return {};
}

// Dispatches on the statement kind, recursing into nested blocks and expressions so that every
// call inside them reaches check_permit.
Status SemanticAnalyzer::visit_statement(const Statement& statement) {
  struct Visitor {
    SemanticAnalyzer& a;
    Status operator()(const Statement::Dock&) const { return {}; }
    Status operator()(const Statement::Clip&) const { return {}; }
    // All permits of a system statement are granted before any of its function bodies are checked,
    // so a permit listed after a function still covers it. The context is shared for the whole
    // analysis, so grants also stay in force for statements visited later.
    Status operator()(const Statement::System& n) const {
      for (const auto& item : n.body)
        if (const auto* p = std::get_if<SystemBody::Permit>(&item.node)) a.context_.grant(p->path, p->resource);
      for (const auto& item : n.body)
        if (const auto* f = std::get_if<SystemBody::Function>(&item.node))
          if (auto r = a.visit_block(f->body); !r) return r;
      return {};
    }
    Status operator()(const Statement::Expression& n) const { return a.visit_expression(n.expr); }
    Status operator()(const Statement::If& n) const {
      if (auto r = a.visit_expression(n.condition); !r) return r;
      if (auto r = a.visit_block(n.then_branch); !r) return r;
      return n.else_branch ? a.visit_block(*n.else_branch) : Status{};
    }
    Status operator()(const Statement::Orbit& n) const {
      if (auto r = a.visit_expression(n.condition); !r) return r;
      return a.visit_block(n.body);
    }
    // Only method bodies are analysed; nothing else in a capsule is visited here.
    Status operator()(const Statement::Capsule& n) const {
      for (const auto& m : n.methods)
        if (auto r = a.visit_block(m.body); !r) return r;
      return {};
    }
    Status operator()(const Statement::Jettison& n) const { return n.value ? a.visit_expression(*n.value) : Status{}; }
    Status operator()(const Statement::Return& n) const { return n.value ? a.visit_expression(*n.value) : Status{}; }
    Status operator()(const Statement::Explore& n) const {
      if (auto r = a.visit_block(n.body); !r) return r;
      return a.visit_block(n.handler);
    }
    // The subject and each arm's body are analysed; the arm patterns are not.
    Status operator()(const Statement::Match& n) const {
      if (auto r = a.visit_expression(n.subject); !r) return r;
      for (const auto& arm : n.arms)
        if (auto r = a.visit_block(arm.body); !r) return r;
      return {};
    }
    // Only the spawn arguments are visited.
    Status operator()(const Statement::Spawn& n) const { return a.visit_all(n.args); }
    Status operator()(const Statement::Send& n) const {
      // The target is analysed before the message.
      if (auto r = a.visit_expression(n.target); !r) return r;
      return a.visit_expression(n.message);
    }
  };
  return std::visit(Visitor{*this}, statement.node);
}

// -- expressions --------------------------------------------------------------

Status SemanticAnalyzer::check_permit(const Expr::Call& call) {
  // Only the first argument is judged as the resource; a guarded call with no arguments passes.
  auto permit = analyzer::required_permit(call);
  if (!permit || call.args.empty()) return {};
  const auto* literal = std::get_if<Expr::Str>(&call.args.front().node);
  if (!literal) return {};  // only a literal resource can be judged before the run
  if (context_.is_authorized(*permit, literal->value)) return {};
  // The recorded span is the first argument's, so the reported error points at the resource
  // literal rather than at the whole call.
  error_span_ = call.args.front().span;
  return std::unexpected("Security Breach: No permit for '" + literal->value + "' (requires " +
                         std::string(*permit) + ").");
}

// Dispatches on the expression kind; leaves such as literals, variables and receives hold no calls
// and always pass.
Status SemanticAnalyzer::visit_expression(const Expr& expr) {
  struct Visitor {
    SemanticAnalyzer& a;
    Status operator()(const Expr::Literal&) const { return {}; }
    Status operator()(const Expr::Number&) const { return {}; }
    Status operator()(const Expr::Str&) const { return {}; }
    Status operator()(const Expr::Variable&) const { return {}; }
    Status operator()(const Expr::SelfRef&) const { return {}; }
    Status operator()(const Expr::Receive&) const { return {}; }
    Status operator()(const Expr::Assign& n) const { return a.visit_expression(*n.value); }
    Status operator()(const Expr::Get& n) const { return a.visit_expression(*n.object); }
    Status operator()(const Expr::Ref& n) const { return a.visit_expression(*n.value); }
    Status operator()(const Expr::Binary& n) const {
      if (auto r = a.visit_expression(*n.left); !r) return r;
      return a.visit_expression(*n.right);
    }
    Status operator()(const Expr::Set& n) const {
      if (auto r = a.visit_expression(*n.object); !r) return r;
      return a.visit_expression(*n.value);
    }
    Status operator()(const Expr::Index& n) const {
      if (auto r = a.visit_expression(*n.list); !r) return r;
      return a.visit_expression(*n.index);
    }
    Status operator()(const Expr::List& n) const { return a.visit_all(n.elements); }
    // Field values are visited in declaration order, and the first failure stops the rest.
    Status operator()(const Expr::New& n) const {
      for (const auto& field : n.fields)
        if (auto r = a.visit_expression(field.second); !r) return r;
      return {};
    }
    Status operator()(const Expr::Closure& n) const { return a.visit_block(n.body); }
    Status operator()(const Expr::SuperCall& n) const { return a.visit_all(n.args); }
    // The call's own permit is checked before its arguments, so a breach in the outer call is
    // reported ahead of any breach in a nested call.
    Status operator()(const Expr::Call& n) const {
      if (auto r = a.check_permit(n); !r) return r;
      if (auto r = a.visit_all(n.args); !r) return r;
      // The callee is visited last; for a module method, this reaches the module variable, which
      // always passes.
      return a.visit_expression(*n.callee);
    }
  };
  return std::visit(Visitor{*this}, expr.node);
}

}  // namespace vorlu
