// The instruction list's stack-effect and flow columns, held to what the VM
// does and to what the compiler emits: the effects of single instructions run
// on a VM, the argument counts of the system calls against their handlers,
// the depth analysis on hand-built chunks, and every golden program and
// example compiled and analysed. Also: every operation has a listing name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "front/pipeline.hpp"
#include "runtime/program_image.hpp"
#include "runtime/stack_depth.hpp"
#include "runtime/syscalls.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

using bytecode::make;
using stack_depth::Problem;
using stack_depth::State;

struct Program {
  Chunk chunk;
  uint64_t k(Value v) { return chunk::add_constant(chunk, std::move(v)); }
  uint64_t num(double d) { return k(Value::number(d)); }
  uint64_t str(std::string_view s) { return k(Value::string(s)); }
  void emit(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    chunk.code.push_back(make(op, a, b, c, d));
  }
  uint64_t here() const { return chunk.code.size(); }
};

std::unique_ptr<VM> vm_of(const Chunk& chunk) {
  auto image = program_image::load(chunk, /*fuse=*/false);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error());
  return std::make_unique<VM>(image ? *image : *program_image::load(Chunk{}));
}

// -- names ----------------------------------------------------------------------

TEST(InstructionNames, EveryOperationHasItsOwnName) {
  std::set<std::string_view> seen;
  for (int i = 0; i < kOpCount; ++i) {
    std::string_view name = program_image::op_name(static_cast<Op>(i));
    EXPECT_FALSE(name.empty() || name == "?") << "operation " << i;
    EXPECT_TRUE(seen.insert(name).second) << "two operations are called " << name;
    if (i < kOpCodeCount) {
      EXPECT_EQ(name, bytecode::opcode_name(static_cast<OpCode>(i)));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kOpCount));
}

TEST(InstructionNames, EveryInstructionIsListedByItsName) {
  for (int i = 0; i < kOpCodeCount; ++i) {
    Chunk c;
    c.code.push_back(make(static_cast<OpCode>(i)));
    std::string text = bytecode::instruction_text(c, 0);
    EXPECT_TRUE(text.starts_with(bytecode::opcode_name(static_cast<OpCode>(i)))) << text;
  }
}

TEST(InstructionNames, EverySystemCallIsListedByItsWrittenName) {
  for (const auto& row : syscalls::kTable) {
    Chunk c;
    c.code.push_back(make(OpCode::Syscall, static_cast<uint64_t>(row.kind)));
    EXPECT_EQ(bytecode::instruction_text(c, 0), "Syscall " + std::string(row.name));
  }
  Chunk unknown;
  unknown.code.push_back(make(OpCode::Syscall, syscalls::kTable.size()));
  EXPECT_EQ(bytecode::instruction_text(unknown, 0), "Syscall " + std::to_string(syscalls::kTable.size()));
}

// -- the columns against the VM -------------------------------------------------

/// One instruction run on a VM after `setup` left `below` values on the
/// stack: the stack must change by its pushes minus its pops.
struct EffectCase {
  const char* name;
  std::function<void(Program&)> setup;  // pushes the operands, then the instruction under test last
  uint64_t below;                       // values on the stack before the instruction under test
  uint64_t n = 0;                       // MakeList's or NewCapsule's count
};

TEST(StackEffect, TheVmPopsAndPushesWhatTheColumnsSay) {
  const std::vector<EffectCase> cases = {
      {"Constant", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); }, 0},
      {"GetLocal", [](Program& p) { p.emit(OpCode::GetLocal, 0); }, 0},
      {"SetLocal", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::SetLocal, 0); }, 1},
      {"Pop", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Pop); }, 1},
      {"Add", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Constant, p.num(2)); p.emit(OpCode::Add); }, 2},
      {"LessEqual", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Constant, p.num(2)); p.emit(OpCode::LessEqual); }, 2},
      {"Equal", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Constant, p.str("a")); p.emit(OpCode::Equal); }, 2},
      {"Dup", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Dup); }, 1},
      {"MakeRef", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::MakeRef); }, 1},
      {"MatchConst", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::MatchConst, p.num(1)); }, 1},
      {"MatchCapsule", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::MatchCapsule, p.str("P")); }, 1},
      {"SetLocalKeep", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::SetLocalKeep, 2); }, 1},
      {"GetSelf", [](Program& p) { p.emit(OpCode::GetSelf); }, 0},
      {"Jump", [](Program& p) { p.emit(OpCode::Jump, p.here() + 1); }, 0},
      {"JumpIfFalse", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::JumpIfFalse, p.here() + 1); }, 1},
      {"PushHandler", [](Program& p) { p.emit(OpCode::PushHandler, 0); }, 0},
      {"PopHandler", [](Program& p) { p.emit(OpCode::PushHandler, 0); p.emit(OpCode::PopHandler); }, 0},
      {"MakeList of 3",
       [](Program& p) {
         for (int i = 0; i < 3; ++i) p.emit(OpCode::Constant, p.num(i));
         p.emit(OpCode::Constant, p.num(3));
         p.emit(OpCode::MakeList);
       },
       4, 3},
      {"ListGet",
       [](Program& p) {
         p.emit(OpCode::Constant, p.num(7));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::MakeList);
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::ListGet);
       },
       2},
      {"DefineClass and NewCapsule of 2",
       [](Program& p) {
         p.emit(OpCode::DefineClass, p.str("P"), p.k(Value()), p.str("x,y"), p.str(""));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::NewCapsule, p.str("P"));
       },
       2, 2},
      {"GetProperty",
       [](Program& p) {
         p.emit(OpCode::DefineClass, p.str("P"), p.k(Value()), p.str("x"), p.str(""));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::NewCapsule, p.str("P"));
         p.emit(OpCode::GetProperty, p.str("x"));
       },
       1},
      {"SetProperty",
       [](Program& p) {
         p.emit(OpCode::DefineClass, p.str("P"), p.k(Value()), p.str("x"), p.str(""));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::NewCapsule, p.str("P"));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::SetProperty, p.str("x"));
       },
       2},
      {"MakeClosure capturing 2",
       [](Program& p) {
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::MakeClosure, 0, 0, 2);
       },
       2},
      // Call and Return together: the callee's Return hands its value to
      // the caller's stack, which is the Call's one push.
      {"Call with 2 arguments",
       [](Program& p) {
         uint64_t entry = p.num(0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::Constant, entry);
         p.emit(OpCode::Call, 2);
         p.emit(OpCode::Halt);
         p.chunk.constants[entry] = Value::number(static_cast<double>(p.here()));
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::Return);
       },
       3},
      {"CallMethod with 1 argument",
       [](Program& p) {
         p.emit(OpCode::Jump, 3);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::Return);
         p.emit(OpCode::DefineClass, p.str("P"), p.k(Value()), p.str(""), p.str("m:1:1"));
         p.emit(OpCode::NewCapsule, p.str("P"));
         p.emit(OpCode::Constant, p.num(5));
         p.emit(OpCode::CallMethod, p.str("m"), 1);
       },
       2},
  };
  for (const EffectCase& c : cases) {
    Program p;
    c.setup(p);
    // The instruction under test is the last one before any Halt.
    uint64_t at = p.here() - 1;
    for (uint64_t i = 0; i < p.here(); ++i)
      if (p.chunk.code[i].op == OpCode::Halt) {
        at = i - 1;
        break;
      }
    StackEffect effect = bytecode::stack_effect(p.chunk.code[at], c.n);
    ASSERT_GE(c.below, effect.pops) << c.name;
    auto vm = vm_of(p.chunk);
    SlotOutcome out = vm->run_to_yield();
    ASSERT_EQ(out.kind, SlotOutcome::Kind::Finished) << c.name << ": " << out.error;
    EXPECT_EQ(vm->stack_size(), c.below - effect.pops + effect.pushes) << c.name;
  }
}

/// Arguments of the right types for each call, chosen so that the call
/// succeeds or fails at once, only after taking all of them, without
/// waiting, touching the network or any file that exists.
struct CallCase {
  std::string_view name;
  std::vector<Value> args;
};

TEST(StackEffect, EverySystemCallPopsItsArgumentCount) {
  const std::string missing = "/nonexistent-vorlu-test-dir/file.txt";
  // Refused by the self-protection rules before any connection is tried.
  const std::string blocked_url = "http://127.0.0.1/../../etc/passwd";
  const std::vector<CallCase> cases = {
      {"transmit", {Value::string("")}},
      {"fs.airlock", {Value::string(missing)}},
      {"fs.write", {Value::string(missing), Value::string("x")}},
      {"fs.exists", {Value::string(missing)}},
      {"fs.delete", {Value::string(missing)}},
      {"net.fetch", {Value::string(blocked_url)}},
      {"net.post", {Value::string(blocked_url), Value::string("x")}},
      {"net.listen", {Value::number(-1)}},
      {"net.accept", {Value::number(9999)}},
      {"net.recv", {Value::number(9999)}},
      {"net.send", {Value::number(9999), Value::string("x")}},
      {"net.close", {Value::number(9999)}},
      {"time.now", {}},
      {"time.format", {Value::number(0), Value::string("%Y")}},
      {"time.diff", {Value::number(1), Value::number(2)}},
      {"time.sleep", {Value::number(0)}},
      {"time.parse", {Value::string("2024-01-01 00:00:00")}},
      {"time.components", {Value::number(0)}},
      {"net.handoff", {Value::number(9999), Value::number(1)}},
  };
  for (const auto& row : syscalls::kTable) {
    auto c = std::find_if(cases.begin(), cases.end(), [&](const CallCase& x) { return x.name == row.name; });
    ASSERT_NE(c, cases.end()) << "no arguments chosen for " << row.name;
    EXPECT_EQ(c->args.size(), row.args) << row.name;
    auto vm = vm_of(Chunk{});
    vm->push(Value::string("below"));
    for (const Value& v : c->args) vm->push(v);
    Status st = execute_syscall(*vm, row.kind);
    // On success the result sits on the value below the arguments; a failure
    // pushes nothing.
    ASSERT_EQ(vm->stack_size(), st ? 2u : 1u) << row.name << ": " << (st ? "" : st.error());
    ASSERT_TRUE(vm->stack_at(0).is_string()) << row.name;
    EXPECT_EQ(vm->stack_at(0).as_string(), "below") << row.name;
  }
}

// -- the depth analysis ---------------------------------------------------------

stack_depth::Analysis analyse(const Chunk& chunk, std::vector<uint64_t> entries = {0}) {
  return stack_depth::analyse(chunk, entries, [](uint64_t) { return std::optional<uint64_t>(2); });
}

std::vector<std::string> depths_of(const stack_depth::Analysis& a) {
  std::vector<std::string> out;
  for (const auto& d : a.depths)
    out.push_back(d.state == State::Known ? std::to_string(d.depth) : d.state == State::Unknown ? "?" : "-");
  return out;
}

using Depths = std::vector<std::string>;

TEST(StackDepth, FollowsJumpsBranchesAndHandlers) {
  Program p;
  p.emit(OpCode::PushHandler, 7);          // 0
  p.emit(OpCode::Constant, p.num(1));      // 1
  p.emit(OpCode::JumpIfFalse, 5);          // 2
  p.emit(OpCode::Constant, p.str("x"));    // 3
  p.emit(OpCode::Jettison);                // 4: raises, never falls through
  p.emit(OpCode::PopHandler);              // 5
  p.emit(OpCode::Jump, 9);                 // 6
  p.emit(OpCode::SetLocal, 0);             // 7: the handler, entered with the error value
  p.emit(OpCode::Constant, p.num(2));      // 8
  p.emit(OpCode::Constant, p.num(0));      // 9 (reached with 0 from 6, with 1 from 8: differ)
  p.emit(OpCode::Halt);                    // 10
  auto a = analyse(p.chunk);
  EXPECT_EQ(depths_of(a), (Depths{"0", "0", "1", "0", "1", "0", "0", "1", "0", "?", "?"}));
  ASSERT_EQ(a.problems.size(), 1u);
  EXPECT_EQ(a.problems[0].kind, Problem::Kind::Mismatch);
  EXPECT_EQ(a.problems[0].address, 9u);
}

TEST(StackDepth, EachBodyStartsEmptyAndCodeAfterReturnIsUnreached) {
  Program p;
  p.emit(OpCode::Jump, 4);                  // 0
  p.emit(OpCode::GetLocal, 0);              // 1: body
  p.emit(OpCode::Return);                   // 2
  p.emit(OpCode::Pop);                      // 3: after the return
  p.emit(OpCode::Constant, p.num(1));       // 4
  p.emit(OpCode::Constant, p.num(1));       // 5: the body's entry address
  p.emit(OpCode::Call, 1);                  // 6
  p.emit(OpCode::Halt);                     // 7
  auto a = analyse(p.chunk, {0, 1});
  EXPECT_EQ(depths_of(a), (Depths{"0", "0", "1", "-", "0", "1", "2", "1"}));
  EXPECT_TRUE(a.problems.empty());
  EXPECT_EQ(a.max_depth(0, 8), 2u);
  EXPECT_EQ(a.max_depth(1, 4), 1u);
}

TEST(StackDepth, CountsFromOutsideTheOperands) {
  Program p;
  p.emit(OpCode::Constant, p.str("a"));       // 0
  p.emit(OpCode::Constant, p.num(1));         // 1
  p.emit(OpCode::MakeList);                   // 2: one element and the count
  p.emit(OpCode::NewCapsule, p.str("P"));     // 3: two fields (the callback's count)
  p.emit(OpCode::Halt);                       // 4
  auto a = analyse(p.chunk);
  // The NewCapsule finds only the list: it needs two values.
  EXPECT_EQ(depths_of(a), (Depths{"0", "1", "2", "1", "?"}));
  ASSERT_EQ(a.problems.size(), 1u);
  EXPECT_EQ(a.problems[0].kind, Problem::Kind::Underflow);
  EXPECT_EQ(a.problems[0].address, 3u);

  Program q;
  q.emit(OpCode::Constant, q.str("not a count"));  // 0
  q.emit(OpCode::MakeList);                         // 1
  q.emit(OpCode::Halt);                             // 2
  auto b = analyse(q.chunk);
  ASSERT_EQ(b.problems.size(), 1u);
  EXPECT_EQ(b.problems[0].kind, Problem::Kind::UnknownCount);
}

TEST(StackDepth, HostileOperandsNeitherWrapNorEscape) {
  Program p;
  p.emit(OpCode::Call, UINT64_MAX);               // 0: pops more than any stack holds
  p.emit(OpCode::JumpIfFalse, UINT64_MAX);        // 1: a target past the end
  p.emit(static_cast<OpCode>(200));               // 2
  p.emit(OpCode::Jump, 0);                        // 3
  auto a = analyse(p.chunk, {0, 1, 3, UINT64_MAX});
  EXPECT_EQ(depths_of(a), (Depths{"0", "?", "?", "0"}));
  ASSERT_FALSE(a.problems.empty());
  EXPECT_EQ(a.problems[0].kind, Problem::Kind::Underflow);
}

// -- every compiled program -----------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every golden program and example that compiles has one depth at every
/// instruction, with two exceptions whose programs make the stack differ on
/// purpose: a system call written with too few arguments, and a class
/// declared again with other fields.
TEST(StackDepth, EveryCompiledProgramHasOneDepthPerInstruction) {
  const std::map<std::string, Problem::Kind> expected = {
      {"time/diff_sleep_now.vrl", Problem::Kind::Underflow},
      {"language/constructor_declared_fields.vrl", Problem::Kind::UnknownCount},
  };
  const std::filesystem::path root = VORLU_SOURCE_ROOT;
  size_t analysed = 0;
  for (const char* folder : {"tests/programs", "examples"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (entry.path().extension() != ".vrl") continue;
      SpanTable spans;
      auto program = front_end(read_file(entry.path()), &spans);
      if (!program) continue;
      auto image = program_image::load(program->chunk);
      ASSERT_TRUE(image.has_value()) << entry.path();
      std::vector<uint64_t> entries{0};
      for (const FunctionRange& f : spans.functions) entries.push_back(f.start);
      auto a = stack_depth::analyse(**image, entries);
      std::string name = std::filesystem::relative(entry.path(), root / folder).string();
      ++analysed;
      if (auto it = expected.find(name); it != expected.end()) {
        ASSERT_FALSE(a.problems.empty()) << name;
        EXPECT_EQ(a.problems[0].kind, it->second) << name;
        continue;
      }
      for (const Problem& problem : a.problems)
        ADD_FAILURE() << name << ": problem " << static_cast<int>(problem.kind) << " at "
                      << bytecode::disassemble_instruction(program->chunk, problem.address);
      // Every body's entry is reached with an empty stack, and a statement
      // boundary never leaves values behind: the top level ends at depth 0.
      const auto& halt = a.depths[program->chunk.code.size() - 1];
      if (halt.state == State::Known) {
        EXPECT_EQ(halt.depth, 0u) << name;
      }
    }
  }
  EXPECT_GT(analysed, 100u);
}

}  // namespace
}  // namespace vorlu
