// The one-pass compiler. Code shapes per statement and expression are written
// out above each compile_* function; every function leaves exactly one value
// on the stack for an expression and a balanced stack for a statement.
#include "front/compiler.hpp"
#include "runtime/syscalls.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace vorlu {

namespace {

constexpr uint64_t kPendingMarker = UINT64_MAX;  // fn_addresses entry of a function being placed

std::string quoted(std::string_view name) {
  std::string out = "'";
  out += name;
  out += '\'';
  return out;
}

template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

/// The span of a name at the start of a node's span (`x` of `x = 1`).
SourceSpan leading_name(SourceSpan node, std::string_view name) {
  return SourceSpan{node.start, static_cast<uint32_t>(std::min<uint64_t>(node.start + name.size(), node.end))};
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

OpCode binary_opcode(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return OpCode::Add;
    case BinaryOp::Subtract: return OpCode::Subtract;
    case BinaryOp::Multiply: return OpCode::Multiply;
    case BinaryOp::Divide: return OpCode::Divide;
    case BinaryOp::Equal: return OpCode::Equal;
    case BinaryOp::NotEqual: return OpCode::NotEqual;
    case BinaryOp::Less: return OpCode::Less;
    case BinaryOp::Greater: return OpCode::Greater;
    case BinaryOp::LessEqual: return OpCode::LessEqual;
    case BinaryOp::GreaterEqual: return OpCode::GreaterEqual;
  }
  return OpCode::Add;
}

/// Instructions that cannot fail at run time on compiled code: loads, stores,
/// stack shuffles and jumps.
bool never_fails(OpCode op) {
  switch (op) {
    case OpCode::Constant:
    case OpCode::GetLocal:
    case OpCode::SetLocal:
    case OpCode::SetLocalKeep:
    case OpCode::GetUpvalue:
    case OpCode::GetSelf:
    case OpCode::Dup:
    case OpCode::Pop:
    case OpCode::Jump:
    case OpCode::JumpIfFalse:
      return true;
    default:
      return false;
  }
}

}  // namespace

Compiler::Compiler() { funcs_.emplace_back(); }

// ==== program ================================================================

Result<CompiledProgram> Compiler::compile(const Program& program) {
  // Each compilation starts from a fresh state, so a compiler that was used
  // before (or stopped by an error) never leaks names or code into this one.
  funcs_.clear();
  funcs_.emplace_back();
  docked_.clear();
  fn_arities_.clear();
  fn_addresses_.clear();
  classes_.clear();
  error_span_.reset();
  span_table_ = {};
  error_candidates_.clear();
  unused_.clear();
  for (const auto& statement : program.statements) {
    if (auto st = compile_statement(statement); !st) return std::unexpected(std::move(st.error()));
  }
  // Halt stands just past the last statement.
  uint32_t end = program.statements.empty() ? 0 : program.statements.back().span.end;
  span_ = SourceSpan{end, end};
  emit(OpCode::Halt);
  note_unused(funcs_.front());
  FuncContext top = std::move(funcs_.front());
  funcs_.clear();
  finish_span_table(top);
  return CompiledProgram{std::move(top.chunk), std::move(fn_addresses_), std::move(fn_arities_)};
}

// The spans and bodies of the whole program; instructions that never fail
// are marked so that a failure reported at a fused run's first instruction
// can be shown at the operation that failed.
void Compiler::finish_span_table(FuncContext& top) {
  span_table_.spans = std::move(top.spans);
  span_table_.functions = std::move(top.functions);
  span_table_.quiet.resize(top.chunk.code.size());
  for (size_t i = 0; i < top.chunk.code.size(); ++i) span_table_.quiet[i] = never_fails(top.chunk.code[i].op);
}

// ==== emitting ===============================================================

uint64_t Compiler::emit(OpCode op, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  auto& ctx = current();
  ctx.chunk.code.push_back(bytecode::make(op, a, b, c, d));
  ctx.spans.push_back(span_);
  return ctx.chunk.code.size() - 1;
}

uint64_t Compiler::add_constant(Value v) { return chunk::add_constant(current().chunk, std::move(v)); }

void Compiler::emit_constant(Value v) { emit(OpCode::Constant, add_constant(std::move(v))); }

// Points the forward jump (or handler) at `at` to the next instruction.
void Compiler::patch_jump(uint64_t at) {
  auto& code = current().chunk.code;
  code[at].operands[0] = code.size();
}

uint64_t Compiler::local_slot(const std::string& name, SourceSpan where) {
  auto& ctx = current();
  auto [it, inserted] = ctx.local_slots.try_emplace(name, ctx.locals.size());
  if (inserted) {
    ctx.locals.push_back(name);
    ctx.bound_at.push_back(where);
    ctx.read.push_back(false);
  }
  return it->second;
}

// A method's receiver comes first, with no span of its own: it is never
// reported. Spans missing from a hand-built tree are empty as well.
void Compiler::push_context(const std::vector<std::string>& params, const std::vector<SourceSpan>& param_spans,
                            std::vector<std::string> upvalues) {
  FuncContext ctx;
  size_t skipped = params.size() - std::min(params.size(), param_spans.size());
  for (size_t i = 0; i < params.size(); ++i) {
    ctx.local_slots.try_emplace(params[i], ctx.locals.size());
    ctx.locals.push_back(params[i]);
    ctx.bound_at.push_back(i >= skipped ? param_spans[i - skipped] : SourceSpan{});
    ctx.read.push_back(false);
  }
  ctx.params = params.size();
  for (uint64_t i = 0; i < upvalues.size(); ++i) ctx.upvalue_slots.try_emplace(upvalues[i], i);
  ctx.upvalues = std::move(upvalues);
  funcs_.push_back(std::move(ctx));
}

void Compiler::note_unused(const FuncContext& ctx) {
  for (size_t slot = 0; slot < ctx.locals.size(); ++slot) {
    const std::string& name = ctx.locals[slot];
    SourceSpan at = ctx.bound_at[slot];
    if (ctx.read[slot] || name.starts_with('_') || at == SourceSpan{}) continue;
    unused_.push_back(UnusedName{name, at, slot < ctx.params});
  }
}

void Compiler::mark_captured_read(uint64_t upvalue) {
  if (funcs_.size() < 2) return;
  FuncContext& enclosing = funcs_[funcs_.size() - 2];
  auto it = enclosing.local_slots.find(current().upvalues[upvalue]);
  if (it != enclosing.local_slots.end()) enclosing.read[it->second] = true;
}

std::unexpected<std::string> Compiler::unknown_name(std::string message, std::vector<std::string> candidates) {
  error_candidates_ = std::move(candidates);
  return std::unexpected(std::move(message));
}

Compiler::Body Compiler::pop_context() {
  auto& ctx = current();
  note_unused(ctx);
  Body body{std::move(ctx.chunk), std::move(ctx.pending), std::move(ctx.spans), std::move(ctx.functions)};
  funcs_.pop_back();
  return body;
}

// Appends a finished body at the end of the innermost chunk and returns its
// entry address. Pending function addresses travel with their constants, the
// body's spans and inner bodies with its instructions.
uint64_t Compiler::merge_body(Body&& body, std::string name) {
  auto& ctx = current();
  uint64_t const_base = ctx.chunk.constants.size();
  uint64_t start = ctx.chunk.code.size();
  uint64_t end = start + body.chunk.code.size();
  for (auto& p : body.pending) ctx.pending.push_back({std::move(p.name), p.constant + const_base});
  chunk::merge_chunk(ctx.chunk, std::move(body.chunk), const_base, start);
  ctx.spans.insert(ctx.spans.end(), body.spans.begin(), body.spans.end());
  for (auto& f : body.functions) ctx.functions.push_back({f.start + start, f.end + start, std::move(f.name)});
  ctx.functions.push_back({start, end, std::move(name)});
  return start;
}

// A function used as a value or called by name is a Float constant holding its
// entry address. Functions of the block being compiled may not be placed yet:
// they get ADDRESS_PENDING now and are patched when their block is finished.
void Compiler::emit_function_address(const std::string& name) {
  auto it = fn_addresses_.find(name);
  if (it != fn_addresses_.end() && it->second != kPendingMarker) {
    emit_constant(Value::number(static_cast<double>(it->second)));
    return;
  }
  uint64_t k = add_constant(Value::number(ADDRESS_PENDING));
  emit(OpCode::Constant, k);
  current().pending.push_back({name, k});
}

// Patches the pending constants of `chunk` (of one name, or of every name)
// whose function now has an entry address; the others stay in the list.
void Compiler::resolve_pending(Chunk& chunk, std::vector<PendingAddress>& pending,
                               const std::string* only_name) {
  size_t kept = 0;
  for (auto& p : pending) {
    auto it = fn_addresses_.find(p.name);
    bool resolvable = (!only_name || p.name == *only_name) && it != fn_addresses_.end() &&
                      it->second != kPendingMarker;
    if (resolvable) {
      chunk.constants[p.constant] = Value::number(static_cast<double>(it->second));
    } else {
      if (&pending[kept] != &p) pending[kept] = std::move(p);
      ++kept;
    }
  }
  pending.resize(kept);
}

// ==== statements =============================================================

// Code is emitted under the span of the innermost node being compiled; the
// first node that fails (the innermost) names the error's span.
Status Compiler::compile_statement(const Statement& statement) {
  SourceSpan outer = std::exchange(span_, statement.span);
  Status st = std::visit([this](const auto& node) { return compile_stmt(node); }, statement.node);
  if (!st && !error_span_) error_span_ = statement.span;
  span_ = outer;
  return st;
}

Status Compiler::compile_block(const Block& block) {
  for (const auto& statement : block)
    if (auto st = compile_statement(statement); !st) return st;
  return {};
}

// dock a.b.c: no code; registers the last part of the path as a module name.
Status Compiler::compile_stmt(const Statement::Dock& node) {
  auto dot = node.path.rfind('.');
  docked_.insert(dot == std::string::npos ? node.path : node.path.substr(dot + 1));
  return {};
}

// e; Pop
Status Compiler::compile_stmt(const Statement::Expression& node) {
  if (auto st = compile_expression(node.expr); !st) return st;
  emit(OpCode::Pop);
  return {};
}

// e(c); JumpIfFalse A; then; [Jump B]; A: [else]; B:
Status Compiler::compile_stmt(const Statement::If& node) {
  if (auto st = compile_expression(node.condition); !st) return st;
  uint64_t to_else = emit(OpCode::JumpIfFalse);
  if (auto st = compile_block(node.then_branch); !st) return st;
  if (!node.else_branch) {
    patch_jump(to_else);
    return {};
  }
  uint64_t to_end = emit(OpCode::Jump);
  patch_jump(to_else);
  if (auto st = compile_block(*node.else_branch); !st) return st;
  patch_jump(to_end);
  return {};
}

// start: e(c); JumpIfFalse X; body; Jump start; X:   (every clip jumps to X)
Status Compiler::compile_stmt(const Statement::Orbit& node) {
  uint64_t start = current().chunk.code.size();
  if (auto st = compile_expression(node.condition); !st) return st;
  uint64_t exit = emit(OpCode::JumpIfFalse);
  current().loops.push_back(Loop{{}, current().open_handlers});
  if (auto st = compile_block(node.body); !st) return st;
  emit(OpCode::Jump, start);
  patch_jump(exit);
  std::vector<uint64_t> clips = std::move(current().loops.back().clips);
  current().loops.pop_back();
  for (uint64_t at : clips) patch_jump(at);
  return {};
}

// [PopHandler per explore block left]; Jump exit
// A clip inside the body of an explore block leaves that block without
// reaching its PopHandler; its handler is dropped here, or a later error
// would be delivered to the divert code of a block that is no longer running.
Status Compiler::compile_stmt(const Statement::Clip&) {
  auto& ctx = current();
  if (ctx.loops.empty()) return std::unexpected("'clip' used outside of an orbit loop.");
  for (uint64_t open = ctx.loops.back().open_handlers; open < ctx.open_handlers; ++open) emit(OpCode::PopHandler);
  ctx.loops.back().clips.push_back(emit(OpCode::Jump));
  return {};
}

// e | Constant "Program jettisoned."; Jettison
Status Compiler::compile_stmt(const Statement::Jettison& node) {
  if (node.value) {
    if (auto st = compile_expression(*node.value); !st) return st;
  } else {
    emit_constant(Value::string(kDefaultJettison));
  }
  emit(OpCode::Jettison);
  return {};
}

// e | Constant Vacuum; Return
Status Compiler::compile_stmt(const Statement::Return& node) {
  if (node.value) {
    if (auto st = compile_expression(*node.value); !st) return st;
  } else {
    emit_constant(Value::vacuum());
  }
  emit(OpCode::Return);
  return {};
}

// PushHandler H; body; PopHandler; Jump E;
// H: SetLocal(name); Constant Vacuum; Pop; handler; E:
// The handler is entered with the error value on the stack.
Status Compiler::compile_stmt(const Statement::Explore& node) {
  uint64_t handler = emit(OpCode::PushHandler);
  ++current().open_handlers;
  if (auto st = compile_block(node.body); !st) return st;
  --current().open_handlers;
  emit(OpCode::PopHandler);
  uint64_t to_end = emit(OpCode::Jump);
  patch_jump(handler);
  emit(OpCode::SetLocal, local_slot(node.error_name, node.error_name_span));
  emit_constant(Value::vacuum());
  emit(OpCode::Pop);
  if (auto st = compile_block(node.handler); !st) return st;
  patch_jump(to_end);
  return {};
}

// The subject stays on the stack while the arms test it; an arm that matches
// pops it before its body and jumps to the end; when no arm matches, the final
// Pop discards it.
Status Compiler::compile_stmt(const Statement::Match& node) {
  if (auto st = compile_expression(node.subject); !st) return st;
  std::vector<uint64_t> ends;
  for (const auto& arm : node.arms) {
    std::optional<uint64_t> next_arm;
    const auto& pattern = arm.pattern.node;
    if (const auto* binding = std::get_if<Pattern::Binding>(&pattern)) {
      uint64_t slot = local_slot(binding->name, arm.pattern.span);
      emit(OpCode::Dup);
      emit(OpCode::SetLocal, slot);
    } else if (!std::holds_alternative<Pattern::Wildcard>(pattern)) {
      emit(OpCode::Dup);
      if (const auto* type = std::get_if<Pattern::CapsuleType>(&pattern)) {
        emit(OpCode::MatchCapsule, add_constant(Value::string(type->name)));
      } else if (const auto* number = std::get_if<Pattern::Number>(&pattern)) {
        emit(OpCode::MatchConst, add_constant(Value::number(number->value)));
      } else if (const auto* text = std::get_if<Pattern::Str>(&pattern)) {
        emit(OpCode::MatchConst, add_constant(Value::string(text->value)));
      } else {
        emit(OpCode::MatchConst, add_constant(Value::vacuum()));
      }
      next_arm = emit(OpCode::JumpIfFalse);
    }
    emit(OpCode::Pop);
    if (auto st = compile_block(arm.body); !st) return st;
    ends.push_back(emit(OpCode::Jump));
    if (next_arm) patch_jump(*next_arm);
  }
  emit(OpCode::Pop);
  for (uint64_t at : ends) patch_jump(at);
  return {};
}

// args...; Spawn(name, n); Pop   (the process id is discarded)
Status Compiler::compile_stmt(const Statement::Spawn& node) {
  auto arity = fn_arities_.find(node.function);
  if (arity == fn_arities_.end())
    return unknown_name("spawn: unknown function " + quoted(node.function), keys(fn_arities_));
  if (arity->second != node.args.size()) {
    return std::unexpected("spawn: " + quoted(node.function) + " expects " + std::to_string(arity->second) +
                           " args, got " + std::to_string(node.args.size()));
  }
  if (auto st = compile_expressions(node.args); !st) return st;
  uint64_t k = add_constant(Value::string(node.function));
  emit(OpCode::Spawn, k, node.args.size());
  emit(OpCode::Pop);
  return {};
}

// e(target); e(message); Send; Pop
Status Compiler::compile_stmt(const Statement::Send& node) {
  if (auto st = compile_expression(node.target); !st) return st;
  if (auto st = compile_expression(node.message); !st) return st;
  emit(OpCode::Send);
  emit(OpCode::Pop);
  return {};
}

Status Compiler::compile_stmt(const Statement::Capsule& node) { return compile_capsule(node); }

// ==== functions and system blocks ============================================

// The body's code ends with `return Vacuum`, so control never runs off it.
Result<Compiler::Body> Compiler::compile_function(const std::vector<std::string>& params,
                                                  const std::vector<SourceSpan>& param_spans, const Block& body) {
  push_context(params, param_spans, {});
  if (auto st = compile_block(body); !st) return std::unexpected(std::move(st.error()));
  emit_constant(Value::vacuum());
  emit(OpCode::Return);
  return pop_context();
}

// Jump over the ordinary functions straight into the launch entry, which runs
// inline in the frame that executes the block:
//   Jump mid; f...; g...; mid: launch body
// Functions of one block may refer to each other in any order: every name of
// the block is pending until its function is placed (also a name that an
// earlier block declared, whose arity was just replaced), and the references
// are patched once the whole block is placed.
Status Compiler::compile_stmt(const Statement::System& node) {
  auto is_entry = [](const SystemBody::Function& f) { return f.is_launch || f.name == "launch"; };
  for (const auto& item : node.body) {
    if (const auto* f = std::get_if<SystemBody::Function>(&item.node)) {
      fn_arities_[f->name] = f->params.size();
      fn_addresses_[f->name] = kPendingMarker;
    }
  }
  uint64_t skip = emit(OpCode::Jump);
  for (bool entries : {false, true}) {
    if (entries) patch_jump(skip);
    for (const auto& item : node.body) {
      const auto* f = std::get_if<SystemBody::Function>(&item.node);
      if (!f || is_entry(*f) != entries) continue;
      if (auto st = place_function(*f); !st) return st;
    }
  }
  resolve_pending(current().chunk, current().pending, nullptr);
  return {};
}

// A function's references to its own name are its own entry address, even
// when a later function of the block has the same name.
Status Compiler::place_function(const SystemBody::Function& function) {
  fn_addresses_[function.name] = kPendingMarker;
  auto body = compile_function(function.params, function.param_spans, function.body);
  if (!body) return std::unexpected(std::move(body.error()));
  uint64_t addr = current().chunk.code.size();
  fn_addresses_[function.name] = addr;
  resolve_pending(body->chunk, body->pending, &function.name);
  merge_body(std::move(*body), function.name);
  return {};
}

// ==== capsules ===============================================================

// The full field list of a class: the root ancestor's fields first, the
// class's own fields last. An ancestor missing from `classes` ends the walk
// (the declaration of a class whose parent comes later) and its name goes to
// `missing`. A chain that leads back to a class already walked can never be
// constructed: it is an error.
Result<std::vector<std::string>> Compiler::full_field_list(const std::string& class_name,
                                                           std::optional<std::string>& missing) {
  std::vector<const std::vector<std::string>*> groups;
  std::unordered_set<std::string_view> seen;
  const std::string* name = &class_name;
  size_t total = 0;
  while (true) {
    auto it = classes_.find(*name);
    if (it == classes_.end()) {
      missing = *name;
      break;
    }
    if (!seen.insert(it->first).second)
      return std::unexpected("Capsule class " + quoted(class_name) + " has a cyclic parent chain");
    groups.push_back(&it->second.fields);
    total += it->second.fields.size();
    if (!it->second.parent) break;
    name = &*it->second.parent;
  }
  std::vector<std::string> fields;
  fields.reserve(total);
  for (auto group = groups.rbegin(); group != groups.rend(); ++group)
    fields.insert(fields.end(), (*group)->begin(), (*group)->end());
  return fields;
}

// Jump J; method bodies...; J: DefineClass(name, parent, fields, methods)
// The class, with the field list its DefineClass declares, is recorded before
// its methods are compiled, so a method may construct instances of its own
// class.
Status Compiler::compile_capsule(const Statement::Capsule& node) {
  CapsuleClassMeta meta{node.fields, node.parent, {}, {}, {}, std::nullopt};
  for (const auto& method : node.methods) meta.method_params[method.name] = method.params.size();
  classes_[node.name] = std::move(meta);
  std::optional<std::string> missing;
  auto fields = full_field_list(node.name, missing);
  if (!fields) return std::unexpected(std::move(fields.error()));
  classes_[node.name].declared_fields = std::move(*fields);
  classes_[node.name].missing_ancestor = std::move(missing);

  uint64_t skip = emit(OpCode::Jump);
  for (const auto& method : node.methods) {
    std::vector<std::string> params;
    params.reserve(method.params.size() + 1);
    params.push_back("self");
    params.insert(params.end(), method.params.begin(), method.params.end());
    auto body = compile_function(params, method.param_spans, method.body);
    if (!body) return std::unexpected(std::move(body.error()));
    classes_[node.name].methods[method.name] = merge_body(std::move(*body), node.name + "." + method.name);
  }
  patch_jump(skip);

  // One entry per distinct method name, "name:address:params", in the order
  // of first declaration; a later method of the same name wins.
  const CapsuleClassMeta& cls = classes_[node.name];
  std::vector<std::string> entries;
  std::unordered_set<std::string_view> listed;
  for (const auto& method : node.methods) {
    if (!listed.insert(method.name).second) continue;
    auto address = cls.methods.find(method.name);
    auto params = cls.method_params.find(method.name);
    if (address == cls.methods.end() || params == cls.method_params.end()) continue;
    entries.push_back(method.name + ":" + std::to_string(address->second) + ":" +
                      std::to_string(params->second));
  }
  uint64_t k_name = add_constant(Value::string(node.name));
  uint64_t k_parent = add_constant(node.parent ? Value::string(*node.parent) : Value::vacuum());
  uint64_t k_fields = add_constant(Value::string(join(cls.declared_fields)));
  uint64_t k_methods = add_constant(Value::string(join(entries)));
  emit(OpCode::DefineClass, k_name, k_parent, k_fields, k_methods);
  return {};
}

// ==== expressions ============================================================

Status Compiler::compile_expression(const Expr& expr) {
  SourceSpan outer = std::exchange(span_, expr.span);
  Status st = std::visit([this](const auto& node) { return compile_expr(node); }, expr.node);
  if (!st && !error_span_) error_span_ = expr.span;
  span_ = outer;
  return st;
}

Status Compiler::compile_expressions(const std::vector<Expr>& exprs) {
  for (const auto& e : exprs)
    if (auto st = compile_expression(e); !st) return st;
  return {};
}

Status Compiler::compile_expr(const Expr::Literal& node) {
  emit_constant(node.value);
  return {};
}

Status Compiler::compile_expr(const Expr::Number& node) {
  emit_constant(Value::number(node.value));
  return {};
}

Status Compiler::compile_expr(const Expr::Str& node) {
  emit_constant(Value::string(node.value));
  return {};
}

// local, upvalue, docked module (Vacuum), function (its entry address).
Status Compiler::compile_expr(const Expr::Variable& node) {
  auto& ctx = current();
  if (auto it = ctx.local_slots.find(node.name); it != ctx.local_slots.end()) {
    ctx.read[it->second] = true;
    emit(OpCode::GetLocal, it->second);
  } else if (auto up = ctx.upvalue_slots.find(node.name); up != ctx.upvalue_slots.end()) {
    mark_captured_read(up->second);
    emit(OpCode::GetUpvalue, up->second);
  } else if (docked_.contains(node.name)) {
    emit_constant(Value::vacuum());
  } else if (fn_arities_.contains(node.name)) {
    emit_function_address(node.name);
  } else {
    std::vector<std::string> visible = ctx.locals;
    visible.insert(visible.end(), ctx.upvalues.begin(), ctx.upvalues.end());
    visible.insert(visible.end(), docked_.begin(), docked_.end());
    for (const auto& [name, arity] : fn_arities_) visible.push_back(name);
    return unknown_name("Undefined identifier: " + quoted(node.name), std::move(visible));
  }
  return {};
}

// e; SetLocal(slot); Constant Vacuum. Assignment only ever writes a local of
// the body: a new name gets the next slot and hides any upvalue, module or
// function of that name from then on.
Status Compiler::compile_expr(const Expr::Assign& node) {
  if (auto st = compile_expression(*node.value); !st) return st;
  emit(OpCode::SetLocal, local_slot(node.name, leading_name(span_, node.name)));
  emit_constant(Value::vacuum());
  return {};
}

Status Compiler::compile_expr(const Expr::Binary& node) {
  if (auto st = compile_expression(*node.left); !st) return st;
  if (auto st = compile_expression(*node.right); !st) return st;
  emit(binary_opcode(node.op));
  return {};
}

// Calls are classified in order: a system call with a bare name (transmit);
// a known function by name (arity checked here); a system call module.method; a method call; a call of any
// other value, which is evaluated after the arguments.
Status Compiler::compile_expr(const Expr::Call& node) {
  uint64_t argc = node.args.size();
  if (const auto* var = std::get_if<Expr::Variable>(&node.callee->node)) {
    if (const auto* call = syscalls::find("", var->name)) {
      if (auto st = compile_expressions(node.args); !st) return st;
      emit(OpCode::Syscall, static_cast<uint64_t>(call->kind));
      return {};
    }
    if (auto arity = fn_arities_.find(var->name); arity != fn_arities_.end()) {
      if (arity->second != argc) {
        return std::unexpected("Arg count mismatch for " + quoted(var->name) + ": expected " +
                               std::to_string(arity->second) + ", got " + std::to_string(argc));
      }
      if (auto st = compile_expressions(node.args); !st) return st;
      emit_function_address(var->name);
      emit(OpCode::Call, argc);
      return {};
    }
  }
  if (const auto* get = std::get_if<Expr::Get>(&node.callee->node)) {
    const auto* module = std::get_if<Expr::Variable>(&get->object->node);
    if (const auto* call = module ? syscalls::find(module->name, get->name) : nullptr) {
      if (auto st = compile_expressions(node.args); !st) return st;
      emit(OpCode::Syscall, static_cast<uint64_t>(call->kind));
      return {};
    }
    if (auto st = compile_expression(*get->object); !st) return st;
    if (auto st = compile_expressions(node.args); !st) return st;
    emit(OpCode::CallMethod, add_constant(Value::string(get->name)), argc);
    return {};
  }
  if (auto st = compile_expressions(node.args); !st) return st;
  if (auto st = compile_expression(*node.callee); !st) return st;
  emit(OpCode::Call, argc);
  return {};
}

Status Compiler::compile_expr(const Expr::Get& node) {
  if (auto st = compile_expression(*node.object); !st) return st;
  emit(OpCode::GetProperty, add_constant(Value::string(node.name)));
  return {};
}

Status Compiler::compile_expr(const Expr::Set& node) {
  if (auto st = compile_expression(*node.object); !st) return st;
  if (auto st = compile_expression(*node.value); !st) return st;
  emit(OpCode::SetProperty, add_constant(Value::string(node.name)));
  return {};
}

Status Compiler::compile_expr(const Expr::Ref& node) {
  if (auto st = compile_expression(*node.value); !st) return st;
  emit(OpCode::MakeRef);
  return {};
}

// e1 ... en; Constant n; MakeList
Status Compiler::compile_expr(const Expr::List& node) {
  if (auto st = compile_expressions(node.elements); !st) return st;
  emit_constant(Value::number(static_cast<double>(node.elements.size())));
  emit(OpCode::MakeList);
  return {};
}

Status Compiler::compile_expr(const Expr::Index& node) {
  if (auto st = compile_expression(*node.list); !st) return st;
  if (auto st = compile_expression(*node.index); !st) return st;
  emit(OpCode::ListGet);
  return {};
}

// One value per field of the full field list, in that order: the first
// initialiser of the field, or Vacuum. Initialisers of names that are not
// fields, and repeated ones, are never evaluated.
// The list is the one the class's DefineClass declared, which is what its
// NewCapsule pops at run time, even when an ancestor was declared again since
// with other fields. A class declared before one of its ancestors has an
// incomplete list and cannot be constructed: the ancestor is reported as
// unknown, as it was when the class was declared.
Status Compiler::compile_expr(const Expr::New& node) {
  auto cls = classes_.find(node.class_name);
  if (cls == classes_.end()) return unknown_name("Unknown capsule class " + quoted(node.class_name), keys(classes_));
  if (cls->second.missing_ancestor)
    return unknown_name("Unknown capsule class " + quoted(*cls->second.missing_ancestor), keys(classes_));
  const std::vector<std::string>& fields = cls->second.declared_fields;
  std::unordered_map<std::string_view, const Expr*> initialisers;
  for (const auto& [name, value] : node.fields) initialisers.try_emplace(name, &value);
  for (const auto& field : fields) {
    auto it = initialisers.find(field);
    if (it == initialisers.end()) {
      emit_constant(Value::vacuum());
    } else if (auto st = compile_expression(*it->second); !st) {
      return st;
    }
  }
  emit(OpCode::NewCapsule, add_constant(Value::string(node.class_name)));
  return {};
}

Status Compiler::compile_expr(const Expr::SelfRef&) {
  emit(OpCode::GetSelf);
  return {};
}

// A closure captures, by value, every local of the enclosing body that exists
// at this point; its body is placed inline and skipped at run time:
//   GetLocal c1 ... GetLocal cm; Jump J; body; J: MakeClosure(body, params, m)
// The enclosing body's own upvalues are not captured again.
Status Compiler::compile_expr(const Expr::Closure& node) {
  std::vector<std::string> captured = current().locals;
  push_context(node.params, node.param_spans, captured);
  if (auto st = compile_block(node.body); !st) return st;
  emit_constant(Value::vacuum());
  emit(OpCode::Return);
  Body body = pop_context();
  for (const auto& name : captured) emit(OpCode::GetLocal, current().local_slots.at(name));
  uint64_t skip = emit(OpCode::Jump);
  uint64_t start = merge_body(std::move(body), "<closure>");
  patch_jump(skip);
  emit(OpCode::MakeClosure, start, node.params.size(), captured.size());
  return {};
}

// GetSelf; args...; CallSuper(method, n)
Status Compiler::compile_expr(const Expr::SuperCall& node) {
  emit(OpCode::GetSelf);
  if (auto st = compile_expressions(node.args); !st) return st;
  emit(OpCode::CallSuper, add_constant(Value::string(node.method)), node.args.size());
  return {};
}

Status Compiler::compile_expr(const Expr::Receive&) {
  emit(OpCode::Receive);
  return {};
}

}  // namespace vorlu
