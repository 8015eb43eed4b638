// The instruction set's tables (names, operand counts, blob tags), generated
// from bytecode.def, and the disassembler.
#include "runtime/bytecode.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "runtime/chunk.hpp"
#include "runtime/syscalls.hpp"

namespace vorlu::bytecode {

namespace {
// One row of bytecode.def as the lookups below need it; the pops and pushes columns are not kept
// here but expanded into stack_effect's switch.
struct OpInfo {
  std::string_view name;
  int operands;
  uint8_t tag;
  Flow flow;
};
// Indexed by an OpCode's underlying value: the enum and this table expand the same rows in the
// same order. The lookups index it directly, so instruction_text checks the opcode against
// kOpCodeCount before using them.
constexpr OpInfo kOps[] = {
#define OPCODE(name, operands, tag, pops, pushes, flow) {#name, operands, tag, Flow::flow},
#include "runtime/bytecode.def"
#undef OPCODE
};

/// Beyond any stack a VM can hold: a count this large can only underflow.
constexpr uint64_t kCountCap = uint64_t{1} << 60;
// Keeps the sums in the pops and pushes columns from wrapping: an operand of 2^64-1 plus 1 would
// wrap to 0, while the capped 2^60 plus 1 stays far beyond any stack.
uint64_t capped(uint64_t v) { return std::min(v, kCountCap); }

/// A kind outside the table fails when run, taking nothing.
uint64_t syscall_args(uint64_t kind) { return kind < syscalls::kTable.size() ? syscalls::kTable[kind].args : 0; }

// Constant 3 shows as "#3=" followed by its debug form, or as "#3=?" when the table has fewer than
// four entries.
std::string constant_operand(const Chunk& chunk, uint64_t k) {
  std::string out = "#";
  out += std::to_string(k);
  out += '=';
  if (k < chunk.constants.size()) {
    out += value::debug(chunk.constants[k]);
  } else {
    out += "?";
  }
  return out;
}
}  // namespace

// DefineClass's operands are all constant indexes; the other listed opcodes have only their first.
bool is_constant_operand(OpCode op, int i) {
  switch (op) {
    case OpCode::Constant:
    case OpCode::GetProperty:
    case OpCode::SetProperty:
    case OpCode::NewCapsule:
    case OpCode::MatchConst:
    case OpCode::MatchCapsule:
    case OpCode::CallMethod:
    case OpCode::CallSuper:
    case OpCode::Spawn:
      return i == 0;
    case OpCode::DefineClass:
      return true;
    default:
      return false;
  }
}

bool is_address_operand(OpCode op, int i) {
  switch (op) {
    case OpCode::Jump:
    case OpCode::JumpIfFalse:
    case OpCode::PushHandler:
    case OpCode::MakeClosure:
      return i == 0;
    default:
      return false;
  }
}


Flow flow(OpCode op) { return kOps[static_cast<int>(op)].flow; }

// Each case returns the columns as written, as expressions over a, b, c and n.
StackEffect stack_effect(const Instruction& in, uint64_t n) {
  // The names the pops and pushes columns are written in.
  const uint64_t a = capped(in.operands[0]), b = capped(in.operands[1]), c = capped(in.operands[2]);
  n = capped(n);
  switch (in.op) {
#define OPCODE(name, operands, tag, pops, pushes, flow) \
  case OpCode::name:                                    \
    return StackEffect{pops, pushes};
#include "runtime/bytecode.def"
#undef OPCODE
  }
  // Reached only by a value outside the enum: no pops, no pushes.
  return {};
}

std::string_view opcode_name(OpCode op) { return kOps[static_cast<int>(op)].name; }
int operand_count(OpCode op) { return kOps[static_cast<int>(op)].operands; }
uint8_t blob_tag(OpCode op) { return kOps[static_cast<int>(op)].tag; }

std::string_view syscall_name(uint64_t kind) {
  return kind < syscalls::kTable.size() ? syscalls::kTable[kind].name : std::string_view("?");
}

std::string instruction_text(const Chunk& chunk, uint64_t address) {
  if (address >= chunk.code.size()) return "<end>";
  const Instruction& in = chunk.code[address];
  if (static_cast<int>(in.op) >= kOpCodeCount) return "<bad opcode " + std::to_string(static_cast<int>(in.op)) + ">";
  std::string out(opcode_name(in.op));
  for (int i = 0; i < operand_count(in.op); ++i) {
    out += ' ';
    if (is_constant_operand(in.op, i)) {
      out += constant_operand(chunk, in.operands[i]);
    } else if (in.op == OpCode::Syscall) {
      std::string_view name = syscall_name(in.operands[0]);
      out += name == "?" ? std::to_string(in.operands[0]) : std::string(name);
    } else {
      out += std::to_string(in.operands[i]);
    }
  }
  return out;
}

std::string disassemble_instruction(const Chunk& chunk, uint64_t address) {
  char addr[24];
  // A width of 4 pads short addresses with zeros (7 becomes "0007 ") and longer ones print in
  // full; 24 bytes hold any 64-bit value, the space and the terminator.
  std::snprintf(addr, sizeof addr, "%04llu ", static_cast<unsigned long long>(address));
  return addr + instruction_text(chunk, address);
}

std::string disassemble(const Chunk& chunk) {
  std::string out;
  for (uint64_t addr = 0; addr < chunk.code.size(); ++addr) {
    out += disassemble_instruction(chunk, addr);
    out += '\n';
  }
  return out;
}

}  // namespace vorlu::bytecode
