// The one-pass compiler: turns a syntax tree into one flat chunk and the two
// function tables. Every function, method and closure body is compiled into a
// chunk of its own and then appended to the enclosing chunk; forward jumps are
// emitted with target 0 and patched once the target is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "front/ast.hpp"
#include "runtime/chunk.hpp"

namespace vorlu {

/// The entry address of a function known by name but not yet placed: the
/// largest unsigned 64-bit value as a double (exactly 2^64).
inline constexpr double ADDRESS_PENDING = static_cast<double>(UINT64_MAX);

/// A parameter or variable that its body never reads: nothing loads it,
/// and no closure that captured it reads the captured value.
struct UnusedName {
  std::string name;
  SourceSpan span;  // where the name was first bound
  bool parameter = false;
};

/// What the compiler knows of a declared capsule class.
struct CapsuleClassMeta {
  std::vector<std::string> fields;                              // own fields, in declaration order
  std::optional<std::string> parent;                            // as written after `extends`
  std::unordered_map<std::string, uint64_t> methods;            // name -> entry address
  std::unordered_map<std::string, uint64_t> method_params;      // name -> parameters, receiver not counted
  // The full field list written into the class's DefineClass: exactly the
  // values its NewCapsule pops at run time, so constructors push these.
  std::vector<std::string> declared_fields;
  // The first ancestor that was not declared yet when the class was: its
  // fields are missing from declared_fields, so the class cannot be built.
  std::optional<std::string> missing_ancestor;
};

class Compiler {
 public:
  Compiler();
  /// Compiles a whole program. The first error ends compilation and is the
  /// result; no chunk is produced then.
  Result<CompiledProgram> compile(const Program& program);

  /// After a successful compile: the source span of every instruction and
  /// the address range of every body, moved out of the compiler.
  SpanTable take_span_table() { return std::move(span_table_); }
  /// After a failed compile: the expression or statement that failed.
  SourceSpan error_span() const { return error_span_.value_or(SourceSpan{}); }
  /// After a failed compile on a name nothing declares (an identifier, a
  /// capsule class, a spawned function): the names of that kind that were
  /// visible there.
  const std::vector<std::string>& error_candidates() const { return error_candidates_; }
  /// After a successful compile: every parameter and variable never read, in
  /// the order their bodies were finished.
  const std::vector<UnusedName>& unused_names() const { return unused_; }

 private:
  /// A Float constant that was emitted as ADDRESS_PENDING for a function of
  /// the `system` block being compiled; patched once that function is placed.
  struct PendingAddress {
    std::string name;
    uint64_t constant;  // index in the chunk that holds it
  };

  /// An orbit loop being compiled: the `clip` jumps to patch to its exit, and
  /// how many explore blocks were open when it began (a `clip` leaves the
  /// blocks opened since then, so it drops their handlers first).
  struct Loop {
    std::vector<uint64_t> clips;
    uint64_t open_handlers = 0;
  };

  /// A function, method or closure body being compiled.
  struct FuncContext {
    Chunk chunk;                                            // addresses relative to the body's start
    std::vector<std::string> locals;                        // slot -> name; only ever grows
    std::vector<SourceSpan> bound_at;                       // slot -> where its name was bound (empty: self)
    std::vector<bool> read;                                 // slot -> whether anything loads it
    size_t params = 0;                                      // the first slots are parameters
    std::unordered_map<std::string, uint64_t> local_slots;  // name -> its first slot
    std::vector<std::string> upvalues;                      // captured names of a closure body
    std::unordered_map<std::string, uint64_t> upvalue_slots;
    std::vector<Loop> loops;                                // enclosing orbit loops, innermost last
    uint64_t open_handlers = 0;                             // explore blocks whose body is being compiled
    std::vector<PendingAddress> pending;
    std::vector<SourceSpan> spans;           // one per instruction of chunk
    std::vector<FunctionRange> functions;    // bodies merged into chunk
  };

  /// A finished body, ready to be appended to the enclosing chunk.
  struct Body {
    Chunk chunk;
    std::vector<PendingAddress> pending;
    std::vector<SourceSpan> spans;
    std::vector<FunctionRange> functions;
  };

  // -- statements
  Status compile_statement(const Statement& statement);
  Status compile_block(const Block& block);
  Status compile_stmt(const Statement::Dock& node);
  Status compile_stmt(const Statement::System& node);
  Status compile_stmt(const Statement::Expression& node);
  Status compile_stmt(const Statement::If& node);
  Status compile_stmt(const Statement::Orbit& node);
  Status compile_stmt(const Statement::Capsule& node);
  Status compile_stmt(const Statement::Jettison& node);
  Status compile_stmt(const Statement::Return& node);
  Status compile_stmt(const Statement::Explore& node);
  Status compile_stmt(const Statement::Match& node);
  Status compile_stmt(const Statement::Spawn& node);
  Status compile_stmt(const Statement::Send& node);
  Status compile_stmt(const Statement::Clip& node);

  // -- expressions
  Status compile_expression(const Expr& expr);
  Status compile_expressions(const std::vector<Expr>& exprs);
  Status compile_expr(const Expr::Literal& node);
  Status compile_expr(const Expr::Number& node);
  Status compile_expr(const Expr::Str& node);
  Status compile_expr(const Expr::Variable& node);
  Status compile_expr(const Expr::Assign& node);
  Status compile_expr(const Expr::Binary& node);
  Status compile_expr(const Expr::Call& node);
  Status compile_expr(const Expr::Get& node);
  Status compile_expr(const Expr::Set& node);
  Status compile_expr(const Expr::Ref& node);
  Status compile_expr(const Expr::List& node);
  Status compile_expr(const Expr::Index& node);
  Status compile_expr(const Expr::New& node);
  Status compile_expr(const Expr::SelfRef& node);
  Status compile_expr(const Expr::Closure& node);
  Status compile_expr(const Expr::SuperCall& node);
  Status compile_expr(const Expr::Receive& node);

  // -- functions, system blocks and capsules
  Result<Body> compile_function(const std::vector<std::string>& params, const std::vector<SourceSpan>& param_spans,
                                const Block& body);
  Status place_function(const SystemBody::Function& function);
  Status compile_capsule(const Statement::Capsule& node);
  Result<std::vector<std::string>> full_field_list(const std::string& class_name,
                                                   std::optional<std::string>& missing);
  void emit_function_address(const std::string& name);
  void resolve_pending(Chunk& chunk, std::vector<PendingAddress>& pending, const std::string* only_name);
  void finish_span_table(FuncContext& top);

  // -- emitting into the innermost body
  FuncContext& current() { return funcs_.back(); }
  void push_context(const std::vector<std::string>& params, const std::vector<SourceSpan>& param_spans,
                    std::vector<std::string> upvalues);
  /// Records the parameters and variables of the innermost body that were never read.
  void note_unused(const FuncContext& ctx);
  /// Marks the local that an upvalue of the innermost (closure) body captured as read.
  void mark_captured_read(uint64_t upvalue);
  std::unexpected<std::string> unknown_name(std::string message, std::vector<std::string> candidates);
  Body pop_context();
  /// Appends a body at the end of the innermost chunk; `name` is how call
  /// stacks show it. Returns its entry address.
  uint64_t merge_body(Body&& body, std::string name);
  uint64_t emit(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0);
  uint64_t add_constant(Value v);
  void emit_constant(Value v);
  void patch_jump(uint64_t at);
  uint64_t local_slot(const std::string& name, SourceSpan where);  // declares the name when it is new

  std::vector<FuncContext> funcs_;
  std::unordered_set<std::string> docked_;
  FunctionTable fn_arities_;
  FunctionTable fn_addresses_;
  std::unordered_map<std::string, CapsuleClassMeta> classes_;

  SourceSpan span_;                        // of the node being compiled: emit() records it
  std::optional<SourceSpan> error_span_;   // of the innermost node that failed
  SpanTable span_table_;
  std::vector<std::string> error_candidates_;
  std::vector<UnusedName> unused_;
};

}  // namespace vorlu
