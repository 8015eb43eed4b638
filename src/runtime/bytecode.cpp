// The instruction set's tables (names, operand counts, blob tags), generated
// from bytecode.def, and the disassembler.
#include "runtime/bytecode.hpp"

#include <cstdio>
#include <iterator>

#include "runtime/chunk.hpp"
#include "runtime/syscalls.hpp"

namespace vorlu::bytecode {

namespace {
struct OpInfo {
  std::string_view name;
  int operands;
  uint8_t tag;
};
constexpr OpInfo kOps[] = {
#define OPCODE(name, operands, tag) {#name, operands, tag},
#include "runtime/bytecode.def"
#undef OPCODE
};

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


std::string_view opcode_name(OpCode op) { return kOps[static_cast<int>(op)].name; }
int operand_count(OpCode op) { return kOps[static_cast<int>(op)].operands; }
uint8_t blob_tag(OpCode op) { return kOps[static_cast<int>(op)].tag; }

std::string_view syscall_name(uint64_t kind) {
  return kind < syscalls::kTable.size() ? syscalls::kTable[kind].name : std::string_view("?");
}

std::string disassemble_instruction(const Chunk& chunk, uint64_t address) {
  char addr[24];
  std::snprintf(addr, sizeof addr, "%04llu", static_cast<unsigned long long>(address));
  std::string out = addr;
  if (address >= chunk.code.size()) return out + " <end>";
  const Instruction& in = chunk.code[address];
  if (static_cast<int>(in.op) >= kOpCodeCount) {
    return out + " <bad opcode " + std::to_string(static_cast<int>(in.op)) + ">";
  }
  out += ' ';
  out += opcode_name(in.op);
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

std::string disassemble(const Chunk& chunk) {
  std::string out;
  for (uint64_t addr = 0; addr < chunk.code.size(); ++addr) {
    out += disassemble_instruction(chunk, addr);
    out += '\n';
  }
  return out;
}

}  // namespace vorlu::bytecode
