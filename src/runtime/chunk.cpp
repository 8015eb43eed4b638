// Chunk operations: the constant table and appending one chunk to another.
#include "runtime/chunk.hpp"

namespace vorlu::chunk {

uint64_t add_constant(Chunk& chunk, Value v) {
  chunk.constants.push_back(std::move(v));
  return chunk.constants.size() - 1;
}

namespace {

// Moves one instruction from a body chunk to its new position: constant
// indices shift by the destination's constant count, code addresses by its
// code length. Slots, upvalue indices, counts and system-call kinds stay.
Instruction relocate(Instruction in, uint64_t const_base, uint64_t code_base) {
  for (int i = 0; i < bytecode::operand_count(in.op); ++i) {
    if (bytecode::is_constant_operand(in.op, i)) in.operands[i] += const_base;
    else if (bytecode::is_address_operand(in.op, i)) in.operands[i] += code_base;
  }
  return in;
}

}  // namespace

// No reserve of the exact new size here: the compiler appends thousands of
// bodies to one chunk, and exact reservations would copy the whole chunk on
// every append (quadratic in the program's size); push_back grows it
// geometrically.
void merge_chunk(Chunk& dest, Chunk&& src, uint64_t const_base, uint64_t code_base) {
  for (auto& v : src.constants) dest.constants.push_back(std::move(v));
  for (const auto& in : src.code) dest.code.push_back(relocate(in, const_base, code_base));
  src.code.clear();
  src.constants.clear();
}

}  // namespace vorlu::chunk
