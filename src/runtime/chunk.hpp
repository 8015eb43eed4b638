// The compiled program: one flat instruction list, one constant table, and the
// two function tables that name the entry points of `system` functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/bytecode.hpp"
#include "runtime/value.hpp"

namespace vorlu {

struct Chunk {
  std::vector<Instruction> code;
  std::vector<Value> constants;
};

using FunctionTable = std::unordered_map<std::string, uint64_t>;

/// What the compiler produces, the blob stores and the scheduler runs.
struct CompiledProgram {
  Chunk chunk;
  FunctionTable fn_addresses;
  FunctionTable fn_arities;
};

namespace chunk {

/// Appends a constant and returns its index; never looks for an equal one.
uint64_t add_constant(Chunk& chunk, Value v);
/// Appends src to dest, relocating constant indices by const_base and
/// addresses by code_base (both the lengths of dest before the call).
void merge_chunk(Chunk& dest, Chunk&& src, uint64_t const_base, uint64_t code_base);

}  // namespace chunk
}  // namespace vorlu
