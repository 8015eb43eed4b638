// Stack depths: how many values each instruction finds on the operand stack,
// worked out from the stack-effect and flow columns of bytecode.def without
// running anything. The disassembler prints them, and the tests hold every
// compiled program to them: the compiler's code shapes promise that an
// expression leaves one value and a statement leaves the stack as it found
// it, and a column that drifts from what the compiler emits shows up here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/chunk.hpp"

namespace vorlu {

struct ProgramImage;

namespace stack_depth {

/// What the analysis knows of one instruction.
enum class State : uint8_t {
  Unreached,  // no path from an entry leads here
  Known,      // every path arrives with the same depth
  Unknown,    // paths disagree, a count is not known, or the stack ran short
};

struct Depth {
  State state = State::Unreached;
  uint64_t depth = 0;  // for Known: values above the body's entry depth
};

/// Why a depth became Unknown, at the instruction where it happened.
struct Problem {
  enum class Kind : uint8_t {
    Mismatch,       // two paths arrive with different depths (depth, other)
    Underflow,      // the instruction pops more than there is (depth, pops)
    UnknownCount,   // MakeList or NewCapsule whose count is not known
  } kind;
  uint64_t address = 0;
  uint64_t depth = 0;
  uint64_t other = 0;
};

struct Analysis {
  std::vector<Depth> depths;  // one per instruction
  std::vector<Problem> problems;
  /// The largest Known depth reached in [start, end), counting the values an
  /// instruction pushes; what a frame of that body needs at most.
  uint64_t max_depth(uint64_t start, uint64_t end) const;
};

/// The field count of the class whose name is constant k, when known.
using FieldCount = std::function<std::optional<uint64_t>(uint64_t k)>;

/// Follows every path from each entry address (a body's first instruction,
/// where its own operand stack is empty) through the chunk. MakeList's count
/// is known when the instruction before it on every path is a Float constant
/// holding a whole number; NewCapsule's from `fields`.
Analysis analyse(const Chunk& chunk, const std::vector<uint64_t>& entries, const FieldCount& fields);

/// The same on a loaded program: NewCapsule's field count is its class's, when
/// every declaration of that class name has the same number of fields.
Analysis analyse(const ProgramImage& image, const std::vector<uint64_t>& entries);

}  // namespace stack_depth
}  // namespace vorlu
