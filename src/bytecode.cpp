/*
 * Gives each opcode's name, operand count and blob tag from one constant table built from
 * bytecode.def, indexed by the opcode's numeric value.
 */
#include "bytecode.hpp"

namespace vorlu::bytecode {

namespace {
struct OpInfo {
  std::string_view name;
  int operands;
  uint8_t tag;
};
constexpr OpInfo kOps[] = {
#define OPCODE(name, operands, tag) {#name, operands, tag},
#include "bytecode.def"
#undef OPCODE
};
}  // namespace

std::string_view opcode_name(OpCode op) { return kOps[static_cast<int>(op)].name; }
int operand_count(OpCode op) { return kOps[static_cast<int>(op)].operands; }
uint8_t blob_tag(OpCode op) { return kOps[static_cast<int>(op)].tag; }

}  // namespace vorlu::bytecode
