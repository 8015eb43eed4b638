// The instruction set: opcodes, system-call kinds and the instruction record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlu {

struct Chunk;

enum class OpCode : uint8_t {
#define OPCODE(name, operands, tag, pops, pushes, flow) name,
#include "runtime/bytecode.def"
#undef OPCODE
};

inline constexpr int kOpCodeCount = 0
#define OPCODE(name, operands, tag, pops, pushes, flow) +1
#include "runtime/bytecode.def"
#undef OPCODE
    ;
static_assert(kOpCodeCount == 44);

/// What a bare `jettison` raises (the compiler pushes it before Jettison) and
/// JettisonDefault raises. Nobody catching it ends the actor quietly.
inline constexpr std::string_view kDefaultJettison = "Program jettisoned.";

/// The system calls the compiler recognises, in the order of syscalls.def
/// (runtime/syscalls.hpp has the rest of each row).
enum class SyscallKind : uint8_t {
#define SYSCALL(kind, name, args, permit, code, blocks, handler) kind,
#include "runtime/syscalls.def"
#undef SYSCALL
};

inline constexpr int kSyscallKindCount = 0
#define SYSCALL(kind, name, args, permit, code, blocks, handler) +1
#include "runtime/syscalls.def"
#undef SYSCALL
    ;

/// Where execution goes after an instruction (the flow column of bytecode.def).
enum class Flow : uint8_t {
  Next,     // the following instruction
  Goto,     // operand a
  Branch,   // operand a or the following instruction
  Handler,  // the following instruction; a later error lands at operand a
  Stop,     // nowhere in this body: it returns, ends or raises
};

/// How many values an instruction takes from the top of the operand stack and
/// how many it leaves there (the pops and pushes columns of bytecode.def).
struct StackEffect {
  uint64_t pops = 0;
  uint64_t pushes = 0;
};

/// One instruction with its operands in the order the instruction lists them.
/// Syscall keeps its SyscallKind in operands[0].
struct Instruction {
  OpCode op = OpCode::Halt;
  std::array<uint64_t, 4> operands{};

  uint64_t a() const { return operands[0]; }
  uint64_t b() const { return operands[1]; }
  bool operator==(const Instruction&) const = default;
};

namespace bytecode {

std::string_view opcode_name(OpCode op);
int operand_count(OpCode op);
uint8_t blob_tag(OpCode op);
/// Whether operand i of op indexes the constant table, or is a code address:
/// the two kinds that move when a chunk is appended to another.
bool is_constant_operand(OpCode op, int i);
bool is_address_operand(OpCode op, int i);
Flow flow(OpCode op);
/// The stack effect of an instruction. `n` is the count that MakeList and
/// NewCapsule take from outside their operands (the element count, the
/// class's field count) and is ignored by every other instruction. Counts
/// too large for any stack saturate rather than wrap, so an operand read from
/// a hostile blob still yields an effect that no stack can satisfy.
StackEffect stack_effect(const Instruction& in, uint64_t n = 0);
/// Instruction constructors for the common shapes.
inline Instruction make(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  return Instruction{op, {a, b, c, d}};
}

/// How a system call is written in source ("transmit", "fs.write", ...);
/// "?" for a kind outside the table.
std::string_view syscall_name(uint64_t kind);
/// One instruction as text: its name and operands; a constant operand is
/// shown as #k=<debug form of the constant>, a system-call kind by its source
/// name. No trailing line feed.
std::string instruction_text(const Chunk& chunk, uint64_t address);
/// The same after the address (4 digits) and a space.
std::string disassemble_instruction(const Chunk& chunk, uint64_t address);
/// The whole chunk, one instruction per line, each line ending in a line feed.
std::string disassemble(const Chunk& chunk);

}  // namespace bytecode
}  // namespace vorlu
