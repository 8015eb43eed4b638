// Stack depths by following the flow of every body: a worklist over
// addresses, each holding the depth its first path brought and the constant
// that path left on top (MakeList reads its count from there).
#include "runtime/stack_depth.hpp"

#include <algorithm>

#include "runtime/program_image.hpp"

namespace vorlu::stack_depth {
namespace {

constexpr uint64_t kNoConstant = UINT64_MAX;

class Walk {
 public:
  Walk(const Chunk& chunk, const FieldCount& fields)
      : chunk_(chunk), fields_(fields), top_(chunk.code.size(), kNoConstant), reported_(chunk.code.size(), false) {
    result_.depths.resize(chunk.code.size());
  }

  Analysis run(const std::vector<uint64_t>& entries) {
    for (uint64_t entry : entries) arrive(entry, Depth{State::Known, 0}, kNoConstant);
    while (!work_.empty()) {
      uint64_t address = work_.back();
      work_.pop_back();
      step(address);
    }
    return std::move(result_);
  }

 private:
  /// A path reaches `address` with `in` on the stack and `top` (a constant
  /// index or kNoConstant) as its top value.
  void arrive(uint64_t address, Depth in, uint64_t top) {
    if (address >= chunk_.code.size()) return;  // the end of the code: the program ends
    Depth& here = result_.depths[address];
    bool changed = false;
    if (here.state == State::Unreached) {
      here = in;
      top_[address] = top;
      changed = true;
    } else if (here.state == State::Known) {
      if (in.state != State::Known || in.depth != here.depth) {
        if (in.state == State::Known) report(Problem::Kind::Mismatch, address, here.depth, in.depth);
        here.state = State::Unknown;
        changed = true;
      } else if (top_[address] != top && top_[address] != kNoConstant) {
        top_[address] = kNoConstant;
        changed = true;
      }
    }
    if (changed) work_.push_back(address);
  }

  void step(uint64_t address) {
    const Instruction& in = chunk_.code[address];
    if (static_cast<int>(in.op) >= kOpCodeCount) return;  // fails when run
    Depth out = after(address, in);
    uint64_t top = in.op == OpCode::Constant ? in.operands[0] : kNoConstant;
    uint64_t target = in.operands[0];
    switch (bytecode::flow(in.op)) {
      case Flow::Next: arrive(address + 1, out, top); break;
      case Flow::Goto: arrive(target, out, top); break;
      case Flow::Branch:
        arrive(target, out, top);
        arrive(address + 1, out, top);
        break;
      case Flow::Handler: {
        arrive(address + 1, out, top);
        Depth caught = out;
        caught.depth += 1;  // the error value
        arrive(target, caught, kNoConstant);
        break;
      }
      case Flow::Stop: break;
    }
  }

  /// The depth after the instruction at address, from the one before it.
  Depth after(uint64_t address, const Instruction& in) {
    Depth before = result_.depths[address];
    if (before.state != State::Known) return Depth{State::Unknown, 0};
    std::optional<uint64_t> n = 0;
    if (in.op == OpCode::MakeList) n = element_count(address);
    if (in.op == OpCode::NewCapsule) n = fields_ ? fields_(in.operands[0]) : std::nullopt;
    if (!n) {
      report(Problem::Kind::UnknownCount, address, before.depth, 0);
      return Depth{State::Unknown, 0};
    }
    StackEffect effect = bytecode::stack_effect(in, *n);
    if (effect.pops > before.depth) {
      report(Problem::Kind::Underflow, address, before.depth, effect.pops);
      return Depth{State::Unknown, 0};
    }
    return Depth{State::Known, before.depth - effect.pops + effect.pushes};
  }

  /// MakeList's count: the Float constant every path leaves on top, as the
  /// VM reads it.
  std::optional<uint64_t> element_count(uint64_t address) const {
    uint64_t k = top_[address];
    if (k >= chunk_.constants.size() || !chunk_.constants[k].is_float()) return std::nullopt;
    return value::float_to_index(chunk_.constants[k].as_float());
  }

  void report(Problem::Kind kind, uint64_t address, uint64_t depth, uint64_t other) {
    if (reported_[address]) return;
    reported_[address] = true;
    result_.problems.push_back(Problem{kind, address, depth, other});
  }

  const Chunk& chunk_;
  const FieldCount& fields_;
  std::vector<uint64_t> top_;
  std::vector<bool> reported_;
  std::vector<uint64_t> work_;
  Analysis result_;
};

}  // namespace

uint64_t Analysis::max_depth(uint64_t start, uint64_t end) const {
  uint64_t most = 0;
  for (uint64_t a = start; a < std::min<uint64_t>(end, depths.size()); ++a)
    if (depths[a].state == State::Known) most = std::max(most, depths[a].depth);
  return most;
}

Analysis analyse(const Chunk& chunk, const std::vector<uint64_t>& entries, const FieldCount& fields) {
  return Walk(chunk, fields).run(entries);
}

Analysis analyse(const ProgramImage& image, const std::vector<uint64_t>& entries) {
  FieldCount fields = [&image](uint64_t k) -> std::optional<uint64_t> {
    const auto& constants = image.chunk.constants;
    if (k >= constants.size() || !constants[k].is_string()) return std::nullopt;
    // A name no declaration has builds an instance without fields.
    std::optional<uint64_t> count;
    for (const ClassDef& def : image.classes.defs) {
      if (def.name != constants[k].as_string()) continue;
      if (count && *count != def.fields.size()) return std::nullopt;
      count = def.fields.size();
    }
    return count.value_or(0);
  };
  return analyse(image.chunk, entries, fields);
}

}  // namespace vorlu::stack_depth
