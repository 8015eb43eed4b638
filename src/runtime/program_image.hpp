// Program image: the load stage between a Chunk and the VMs that run it. The
// chunk's instructions are decoded once into fixed-size records with their
// operands checked, short runs are fused, jumps are threaded, and the capsule
// classes the DefineClass instructions declare are parsed into a typed class
// table; the result is immutable and shared read-only by every actor of a run.
//
// How a method is found: CallMethod (vm.cpp, with a per-site cache) calls
// VM::op_call_method (vm_calls.cpp), which asks ClassTable::resolve_method
// below for the address, walking the parent chain through the classes the
// actor sees (ClassTable::find).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/bytecode.hpp"
#include "runtime/chunk.hpp"

namespace vorlu {

/// The interpreter's own instruction set: the 44 external opcodes in their
/// order (bytecode.def), then the guard and fused forms (internal_ops.def).
enum class Op : uint8_t {
#define OPCODE(name, operands, tag, pops, pushes, flow) name,
#include "runtime/bytecode.def"
#undef OPCODE
#define GUARD(name) name,
#define FUSED(name, run) name,
#include "runtime/internal_ops.def"
#undef GUARD
#undef FUSED
};

inline constexpr int kOpCount = kOpCodeCount
#define GUARD(name) +1
#define FUSED(name, run) +1
#include "runtime/internal_ops.def"
#undef GUARD
#undef FUSED
    ;

/// A local slot this far beyond the frame's base is refused: no compiled
/// function has that many locals, and growing to it would exhaust memory.
inline constexpr uint64_t kMaxLocalSlot = uint64_t{1} << 22;

/// One decoded instruction: fixed size, operands ready to use. Operands that
/// index something were checked when the image was built (an invalid one
/// became one of the Bad* forms); addresses were clamped to the end of the
/// code, where the End sentinel stands.
struct Inst {
  Op op = Op::End;
  uint8_t sub = 0;   // fused forms: the arithmetic or comparison opcode
  uint16_t pad = 0;
  uint32_t a = 0;    // local slot (saturated), address, count or constant index
  union {
    uint64_t b;      // second operand
    double num;      // a Float constant folded into a fused form
  };
  uint32_t c = 0;    // third operand (fused forms)
  uint32_t d = 0;
};

/// Hashing for tables keyed by text that are looked up by a view of a text
/// (a constant, a capsule's class name) without copying it first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

/// One capsule class, as one DefineClass instruction declares it.
struct ClassDef {
  std::string name;
  std::optional<std::string> parent;
  /// Every field an instance receives, inherited ones first: the order in
  /// which NewCapsule pops their initial values.
  std::vector<std::string> fields;
  bool fields_distinct = true;     // no name repeats in fields
  TextMap<uint64_t> methods;       // name -> entry address
  TextMap<uint64_t> method_params; // name -> declared parameters (receiver not counted)
};

/// The classes an actor has re-declared while running, where they differ
/// from the classes it started with: class name -> index in ClassTable::defs.
/// Empty unless a program declares one class name twice.
using ClassRebinding = TextMap<uint32_t>;

/// Every class of the program, parsed once at load.
///
/// Every actor starts knowing the classes of the declarations that lie on the
/// path from the start of the code that follows unconditional jumps (stepping
/// over a jump back to code already passed), the last declaration of a name
/// winning: the top-level declarations, before any code has run. Running a
/// DefineClass (re)binds its name to that declaration in the running actor
/// only.
struct ClassTable {
  /// One per DefineClass instruction, in code order; a decoded DefineClass
  /// holds its index here.
  std::vector<ClassDef> defs;
  /// The class of each name that every actor starts with.
  TextMap<uint32_t> initial;
  /// The number of distinct class names: no parent chain without a loop is
  /// longer.
  size_t name_count = 0;

  /// The class an actor with that rebinding sees under the name, or null.
  const ClassDef* find(std::string_view name, const ClassRebinding& rebound) const;
  /// The entry address of the method, looked up on the class and then on its
  /// ancestors; a failure names the class the search started from.
  Result<uint64_t> resolve_method(std::string_view class_name, std::string_view method,
                                  const ClassRebinding& rebound) const;
};

/// The immutable, decoded form of a Chunk, shared read-only by every VM of a
/// run. Constants' texts are immortal (their reference count is never
/// touched), so VMs on different threads copy them without synchronisation.
struct ProgramImage {
  Chunk chunk;                // the original instructions and constants
  std::vector<Inst> code;     // chunk.code.size() + 1 records; the last is End
  ClassTable classes;
  size_t size() const { return chunk.code.size(); }
  /// The address whose work the record at `address` does: itself, except for
  /// a Jump replaced by a copy of the compare-and-jump it targets, which does
  /// the target's work (a failure there belongs to the target).
  uint64_t origin(uint64_t address) const;
  ~ProgramImage();
};

namespace program_image {

/// The name of an operation of the decoded set: an opcode's, or a guard's or
/// fused form's as internal_ops.def gives it.
std::string_view op_name(Op op);

/// Builds the image of a chunk; constants' texts become immortal here. A class
/// declaration the class table cannot read exactly is a load error: an operand
/// that is not a text reads "Expected string constant at {k}, got {constant}",
/// as executing the declaration would; a malformed text reads "Bad class
/// declaration at {address}: {what is wrong}".
Result<std::shared_ptr<const ProgramImage>> load(const Chunk& chunk);

/// The same, with runs fused and jumps threaded or not (load() fuses unless
/// the build turns fusion off); both forms must behave alike, which the fuzz
/// targets compare.
Result<std::shared_ptr<const ProgramImage>> load(const Chunk& chunk, bool fuse);

}  // namespace program_image

}  // namespace vorlu
