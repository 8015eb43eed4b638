// Program image: the load stage between a Chunk and the VMs that run it. The
// chunk's instructions are decoded once into fixed-size records with their
// operands checked, short runs are fused, and jumps are threaded; the result is
// immutable and shared read-only by every actor of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/bytecode.hpp"
#include "runtime/chunk.hpp"

namespace vorlu {

/// The interpreter's own instruction set: the 44 external opcodes in their
/// order (bytecode.def), then the guard and fused forms (internal_ops.def).
enum class Op : uint8_t {
#define OPCODE(name, operands, tag) name,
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

/// The immutable, decoded form of a Chunk, shared read-only by every VM of a
/// run. Constants' texts are immortal (their reference count is never
/// touched), so VMs on different threads copy them without synchronisation.
struct ProgramImage {
  Chunk chunk;                // the original instructions and constants
  std::vector<Inst> code;     // chunk.code.size() + 1 records; the last is End
  size_t size() const { return chunk.code.size(); }
  ~ProgramImage();
};

/// Builds the image of a chunk; constants' texts become immortal here.
std::shared_ptr<const ProgramImage> make_program_image(const Chunk& chunk);

}  // namespace vorlu
