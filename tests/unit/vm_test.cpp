// VM: hand-built chunks run through run_to_yield, checking outcomes, error
// texts, taint flags, frames, capsules and error handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {
namespace {

using bytecode::make;
using K = SlotOutcome::Kind;

// Tests the bytecode VM by assembling small chunks by hand, loading each into a program image and
// running one slice with run_to_yield. Each test then reads the outcome kind, error text, stack,
// locals, frames, handlers or class table. Program appends constants and instructions and hands
// out their indices, so jump targets are raw instruction indices that tests count by hand or patch
// after emitting. The helpers run, failure and top wrap the common run-and-inspect steps.
// Hierarchy builds a three-level class chain, and FakePort records spawns and sends and serves a
// queued inbox in place of the actor scheduler. Later groups check running out of memory in a
// forked child and fused instruction runs.
struct Program {
  // Constants and code grow in emission order, so indices handed out by k and here stay valid
  // while more is added.
  Chunk chunk;
  // Returns the constant's index in the table, which instructions take as an operand.
  uint64_t k(Value v) { return chunk::add_constant(chunk, std::move(v)); }
  uint64_t num(double d) { return k(Value::number(d)); }
  uint64_t str(std::string_view s) { return k(Value::string(s)); }
  void emit(Instruction in) { chunk.code.push_back(in); }
  // Unused operands default to 0; make packs the opcode with up to four operands into one
  // instruction.
  void emit(OpCode op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    chunk.code.push_back(make(op, a, b, c, d));
  }
  // The index the next instruction will occupy, used to record method entry points and to patch
  // forward jumps.
  uint64_t here() const { return chunk.code.size(); }
  // Each call loads the current chunk into a new image and a new VM.
  std::unique_ptr<VM> vm() const {
    auto image = program_image::load(chunk);
    // A load error is recorded as a test failure and an empty chunk is loaded instead, so the test
    // goes on with a VM rather than using an empty result.
    if (!image) {
      ADD_FAILURE() << image.error();
      image = program_image::load(Chunk{});
    }
    return std::make_unique<VM>(*image);
  }
};

/// Runs a program to its first outcome and returns the VM for inspection.
struct Ran {
  // Kept so a test can read the stack and locals after the slice, or run another slice.
  std::unique_ptr<VM> vm;
  // The outcome of the first slice only.
  SlotOutcome out;
};
Ran run(const Program& p) {
  Ran r{p.vm(), {}};
  r.out = r.vm->run_to_yield();
  return r;
}

// Records a mismatch when the run did not fail, then returns the error field anyway for the
// caller's own comparison.
std::string failure(const Program& p) {
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Failed);
  return r.out.error;
}

// The caller must know the stack is non-empty: with size 0, size - 1 wraps to the largest size_t.
const Value& top(const Ran& r) { return r.vm->stack_at(r.vm->stack_size() - 1); }

// -- core ---------------------------------------------------------------------

TEST(VmCore, EmptyChunkFinishesAndStaysFinished) {
  // An empty chunk finishes on the first slice, and another slice on the finished VM reports
  // Finished again.
  Program p;
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Finished);
  EXPECT_EQ(r.vm->run_to_yield().kind, K::Finished);
}

// Running past the last instruction counts as finishing. The second slice must not restart at 0,
// which the unchanged stack size of 1 shows.
TEST(VmCore, RunningOffTheEndFinishesAgainOnTheNextSlice) {
  Program p;
  p.emit(OpCode::Constant, p.num(1));
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Finished);
  EXPECT_EQ(r.vm->stack_size(), 1u);
  EXPECT_EQ(r.vm->run_to_yield().kind, K::Finished);
  EXPECT_EQ(r.vm->stack_size(), 1u);  // nothing ran again
}

// Pop on an empty stack does not fail the slice, and the Dup that follows leaves a single Vacuum.
TEST(VmCore, PopAndDupOnEmptyStack) {
  Program p;
  p.emit(OpCode::Pop);
  p.emit(OpCode::Dup);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished);
  ASSERT_EQ(r.vm->stack_size(), 1u);
  EXPECT_TRUE(top(r).is_vacuum());
}

// Each case builds a program that fails, and the whole error text is compared. The texts show
// operands in debug form, for example Float(2.0) for the constant 2.
TEST(VmCore, ErrorTexts) {
  struct Case {
    const char* name;
    std::function<void(Program&)> build;
    std::string error;
  };
  std::vector<Case> cases = {
      {"add one value", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Add); },
       "Stack underflow"},
      {"add texts",
       [](Program& p) {
         p.emit(OpCode::Constant, p.str("a"));
         p.emit(OpCode::Constant, p.str("b"));
         p.emit(OpCode::Add);
       },
       "Add: expected two numbers, got String(\"a\") and String(\"b\")"},
      {"subtract bool",
       [](Program& p) {
         p.emit(OpCode::Constant, p.k(Value::boolean(true)));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::Subtract);
       },
       "Subtract: expected two numbers, got Boolean(true) and Float(2.0)"},
      {"less vacuum",
       [](Program& p) {
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Constant, p.k(Value()));
         p.emit(OpCode::Less);
       },
       "Less: expected two numbers, got Float(1.0) and Vacuum"},
      {"divide by zero",
       [](Program& p) {
         p.emit(OpCode::Constant, p.num(1));
         // Dividing by -0.0 fails like dividing by 0.0: both signed zeros count as zero.
         p.emit(OpCode::Constant, p.num(-0.0));
         p.emit(OpCode::Divide);
       },
       "Division by zero"},
      {"bad constant", [](Program& p) { p.emit(OpCode::Constant, 7); }, "Bad constant index 7"},
      {"opcode outside the set", [](Program& p) { p.emit(static_cast<OpCode>(200)); }, "Bad instruction 200"},
      {"name constant not a string",
       [](Program& p) { p.emit(OpCode::GetProperty, p.num(3)); },
       "Expected string constant at 0, got Some(Float(3.0))"},
      {"name constant missing", [](Program& p) { p.emit(OpCode::NewCapsule, 9); },
       "Expected string constant at 9, got None"},
      {"match const beyond table", [](Program& p) { p.emit(OpCode::MatchConst, 4); }, "MatchConst: bad const 4"},
      {"make list count",
       [](Program& p) {
         // MakeList takes its count from the top of the stack, so a text there is a type error.
         p.emit(OpCode::Constant, p.str("x"));
         p.emit(OpCode::MakeList);
       },
       "MakeList: count must be Float, got String(\"x\")"},
      {"make list short",
       [](Program& p) {
         // A count of 2 with nothing below it underflows.
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::MakeList);
       },
       "Stack underflow"},
      {"list get on number",
       [](Program& p) {
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::ListGet);
       },
       "ListGet: expected list, got Float(2.0)"},
      {"list get index type checked first",
       [](Program& p) {
         // The index is checked before the receiver, so a number receiver with a text index
         // reports the index error.
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::Constant, p.str("i"));
         p.emit(OpCode::ListGet);
       },
       "ListGet: index must be Float, got String(\"i\")"},
      {"list get dangling",
       [](Program& p) {
         // Object(5) as a constant points into an empty heap, so the lookup fails on the index.
         p.emit(OpCode::Constant, p.k(Value::object(5)));
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::ListGet);
       },
       "ListGet: bad heap idx 5"},
      {"list get not a list",
       [](Program& p) {
         // MakeRef wraps the number in a heap reference: an object, but not a list.
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::MakeRef);
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::ListGet);
       },
       "ListGet: not a list"},
      {"call a text", [](Program& p) { p.emit(OpCode::Constant, p.str("f")); p.emit(OpCode::Call, 0); },
       "Call: expected address, got String(\"f\")"},
      {"call dangling", [](Program& p) { p.emit(OpCode::Constant, p.k(Value::object(3))); p.emit(OpCode::Call, 0); },
       "Call: bad heap index 3"},
      {"call a reference",
       [](Program& p) {
         // The reference is a valid heap object, so this reaches the callable check rather than
         // the address check.
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::MakeRef);
         p.emit(OpCode::Call, 0);
       },
       "Call: heap object is not a callable"},
      {"closure arity",
       [](Program& p) {
         // Operands are entry address, parameter count and upvalue count. Call 1 passes the
         // constant 1 as the single argument to a closure that declares 2.
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::MakeClosure, 0, 2, 0);
         p.emit(OpCode::Call, 1);
       },
       "Closure expects 2 args, got 1"},
      {"return on empty stack", [](Program& p) { p.emit(OpCode::Return); }, "Stack underflow"},
      {"get property of number",
       [](Program& p) {
         // The name constant is added before the number, so GetProperty's operand is index 0 and
         // the receiver is the 1.
         uint64_t name = p.str("x");
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::GetProperty, name);
       },
       "GetProperty 'x': expected object, got Float(1.0)"},
      {"get property of list",
       [](Program& p) {
         uint64_t name = p.str("x");
         // A count of 0 makes an empty list, an object that is not a capsule, and its debug form
         // appears in the error.
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::MakeList);
         p.emit(OpCode::GetProperty, name);
       },
       "GetProperty 'x': not a capsule (List([]))"},
      {"set property dangling",
       [](Program& p) {
         uint64_t name = p.str("x");
         // Index 9 points into an empty heap, so this fails before the field name is looked at.
         p.emit(OpCode::Constant, p.k(Value::object(9)));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::SetProperty, name);
       },
       "SetProperty: bad heap idx 9"},
      {"set property of list",
       [](Program& p) {
         uint64_t name = p.str("x");
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::MakeList);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::SetProperty, name);
       },
       "SetProperty 'x': not a capsule"},
      {"method on number",
       [](Program& p) {
         // CallMethod operands are the method name constant and the argument count.
         uint64_t name = p.str("m");
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::CallMethod, name, 0);
       },
       "CallMethod 'm': receiver is not an object (Float(1.0))"},
      {"super on reference",
       [](Program& p) {
         // A reference is an object but not a capsule, so the error differs from the CallMethod
         // receiver error above.
         uint64_t name = p.str("m");
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::MakeRef);
         p.emit(OpCode::CallSuper, name, 0);
       },
       "CallSuper: receiver is not a capsule"},
      {"jettison number", [](Program& p) { p.emit(OpCode::Constant, p.num(42)); p.emit(OpCode::Jettison); },
       "Jettisoned: Float(42.0)"},
      {"jettison text", [](Program& p) { p.emit(OpCode::Constant, p.str("boom")); p.emit(OpCode::Jettison); },
       "boom"},
      {"jettison empty", [](Program& p) { p.emit(OpCode::Jettison); }, "Stack underflow"},
      {"jettison default", [](Program& p) { p.emit(OpCode::JettisonDefault); }, "Program jettisoned."},
      {"spawn without scheduler", [](Program& p) { p.emit(OpCode::Spawn, p.str("f"), 0); },
       "spawn: no scheduler attached. Phase 5 opcodes require running through the actor scheduler."},
      {"send without scheduler", [](Program& p) { p.emit(OpCode::Send); }, "send: no scheduler attached"},
      {"receive without scheduler", [](Program& p) { p.emit(OpCode::Receive); }, "receive: no scheduler attached"},
  };
  // Each case starts from an empty constant table, so the indices quoted in the texts (0, 7, 9)
  // match what the case itself added.
  for (const Case& c : cases) {
    Program p;
    c.build(p);
    EXPECT_EQ(failure(p), c.error) << c.name;
  }
}

TEST(VmCore, ArithmeticAndComparisonResults) {
  // Pushes a and then b, so a is the left operand: 7, 2, Subtract gives 5.
  auto eval = [](double a, double b, OpCode op) {
    Program p;
    p.emit(OpCode::Constant, p.num(a));
    p.emit(OpCode::Constant, p.num(b));
    p.emit(op);
    Ran r = run(p);
    EXPECT_EQ(r.out.kind, K::Finished);
    return top(r);
  };
  // A NaN divisor is not treated as zero: 0 / NaN yields NaN instead of the division error.
  EXPECT_TRUE(std::isnan(eval(0, NAN, OpCode::Divide).as_float()));
  // NaN compares false in both directions, so neither Less nor GreaterEqual holds.
  EXPECT_FALSE(eval(NAN, 1, OpCode::Less).as_bool());
  EXPECT_FALSE(eval(NAN, 1, OpCode::GreaterEqual).as_bool());
  // Equal and NotEqual follow values_equal, so these two one-ulp-apart pairs get the same answers
  // as in the value tests.
  EXPECT_TRUE(eval(0.1 + 0.2, 0.3, OpCode::Equal).as_bool());
  EXPECT_TRUE(eval(1e20, 1e20 + 16384, OpCode::NotEqual).as_bool());
  EXPECT_EQ(eval(7, 2, OpCode::Subtract).as_float(), 5);
  EXPECT_TRUE(eval(2, 2, OpCode::LessEqual).as_bool());
}

// Reading local 3 before any local exists pushes Vacuum. SetLocal 5 grows the locals to 6 slots
// and fills the gap with Vacuum.
TEST(VmCore, LocalsGrowAndReadAsVacuum) {
  Program p;
  p.emit(OpCode::GetLocal, 3);
  p.emit(OpCode::Constant, p.num(8));
  p.emit(OpCode::SetLocal, 5);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished);
  EXPECT_TRUE(top(r).is_vacuum());
  ASSERT_EQ(r.vm->locals_size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(r.vm->local_at(i).is_vacuum());
  EXPECT_EQ(r.vm->local_at(5).as_float(), 8);
}

// A slot of 2^40 = 1099511627776 fails the slice with the full number in the text, instead of
// growing the locals to that size.
TEST(VmCore, AbsurdLocalSlotFailsInsteadOfExhaustingMemory) {
  Program p;
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::SetLocal, uint64_t{1} << 40);
  EXPECT_EQ(failure(p), "SetLocal: slot 1099511627776 is out of range");
}

TEST(VmCore, ListGetConvertsIndices) {
  // Builds [10, 20, 30] and reads one index, which goes through the float-to-index rule.
  auto get = [](double index) {
    Program p;
    for (double d : {10.0, 20.0, 30.0}) p.emit(OpCode::Constant, p.num(d));
    p.emit(OpCode::Constant, p.num(3));
    p.emit(OpCode::MakeList);
    p.emit(OpCode::Constant, p.num(index));
    p.emit(OpCode::ListGet);
    return run(p);
  };
  // 2.9 truncates to 2, giving 30; -1 clamps to 0, giving 10. 3 is past the end of the
  // three-element list.
  EXPECT_EQ(top(get(2.9)).as_float(), 30);
  EXPECT_EQ(top(get(-1)).as_float(), 10);
  Ran r = get(3);
  EXPECT_EQ(r.out.error, "ListGet: index 3 out of bounds");
}

// A zero count consumes only the count, so the text pushed first stays at slot 0 below the new
// empty list.
TEST(VmCore, MakeListWithCountZero) {
  Program p;
  p.emit(OpCode::Constant, p.str("below"));
  p.emit(OpCode::Constant, p.num(0));
  p.emit(OpCode::MakeList);
  Ran r = run(p);
  ASSERT_EQ(r.vm->stack_size(), 2u);
  EXPECT_EQ(r.vm->format_for_print(top(r)), "[]");
  EXPECT_EQ(r.vm->stack_at(0).as_string(), "below");
}

// Code is 0 Constant, 1 JumpIfFalse 4, 2 Constant, 3 Halt, 4 Constant, so the top text shows which
// path ran for each value.
TEST(VmCore, JumpIfFalseFollowsTruthiness) {
  struct Case { Value v; bool jumps; };
  std::vector<Case> cases = {{Value(), true}, {Value::boolean(false), true}, {Value::number(0), true},
                             {Value::number(-0.0), true}, {Value::string(""), false},
                             {Value::number(NAN), false}, {Value::boolean(true), false}};
  for (const Case& c : cases) {
    Program p;
    p.emit(OpCode::Constant, p.k(c.v));
    p.emit(OpCode::JumpIfFalse, 4);
    p.emit(OpCode::Constant, p.str("fell through"));
    p.emit(OpCode::Halt);
    p.emit(OpCode::Constant, p.str("jumped"));
    Ran r = run(p);
    EXPECT_EQ(top(r).as_string(), c.jumps ? "jumped" : "fell through") << value::debug(c.v);
  }
}

TEST(VmCore, TaintTravelsThroughLocalsAndAddOnly) {
  Program p;
  p.emit(OpCode::SetLocal, 0);     // the external text
  p.emit(OpCode::GetLocal, 0);     // flag 1
  p.emit(OpCode::Dup);             // flag 0
  p.emit(OpCode::SetLocalKeep, 1); // slot 1 gets the top's flag (0)
  p.emit(OpCode::Pop);
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::SetLocal, 2);
  auto vm = p.vm();
  // push_external_string pushes the text with its taint flag set; the program's first SetLocal 0
  // takes it from here.
  vm->push_external_string("outside");
  ASSERT_EQ(vm->run_to_yield().kind, K::Finished);
  EXPECT_TRUE(vm->local_at(0).tainted());
  EXPECT_TRUE(vm->stack_at(0).tainted());
  EXPECT_FALSE(vm->local_at(1).tainted());
  // pop_string returns the text with its taint flag and takes the tainted copy left on the stack
  // by GetLocal 0.
  auto s = vm->pop_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "outside");
  EXPECT_TRUE(s->second);

  // Two tainted reads compared with Equal leave an untainted boolean.
  Program r;
  r.emit(OpCode::SetLocal, 0);
  r.emit(OpCode::GetLocal, 0);
  r.emit(OpCode::GetLocal, 0);
  r.emit(OpCode::Equal);  // comparison results carry flag 0
  auto x = r.vm();
  x->push_external_string("a");
  ASSERT_EQ(x->run_to_yield().kind, K::Finished);
  EXPECT_FALSE(x->stack_at(0).tainted());
}

// pop_string fails on an empty stack and on a non-text. In the second case the value is still
// removed, so the stack ends empty.
TEST(VmCore, PopStringErrors) {
  Program p;
  auto vm = p.vm();
  EXPECT_EQ(vm->pop_string().error(), "Stack underflow");
  vm->push(Value::number(2));
  EXPECT_EQ(vm->pop_string().error(), "Expected string, got Float(2.0)");
  EXPECT_EQ(vm->stack_size(), 0u);
}

// Each match pops one value and pushes a boolean: four values in, four results out. The text "3"
// does not match the number 3.
TEST(VmCore, MatchInstructions) {
  Program p;
  uint64_t cls = p.str("P");
  // DefineClass operands are name, parent (Vacuum for none), a comma-separated fields text and a
  // methods text; P has one field x and no methods.
  p.emit(OpCode::DefineClass, cls, p.k(Value()), p.str("x"), p.str(""));
  p.emit(OpCode::Constant, p.num(1));
  // NewCapsule takes one value per declared field from the stack, here the 1 for x.
  p.emit(OpCode::NewCapsule, cls);
  p.emit(OpCode::MatchCapsule, cls);                 // true
  p.emit(OpCode::Constant, p.k(Value::object(99)));
  p.emit(OpCode::MatchCapsule, cls);                 // dangling: false
  p.emit(OpCode::Constant, p.num(3));
  p.emit(OpCode::MatchConst, p.num(3));              // true
  p.emit(OpCode::Constant, p.str("3"));
  p.emit(OpCode::MatchConst, p.num(3));              // false
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  ASSERT_EQ(r.vm->stack_size(), 4u);
  EXPECT_TRUE(r.vm->stack_at(0).as_bool());
  EXPECT_FALSE(r.vm->stack_at(1).as_bool());
  EXPECT_TRUE(r.vm->stack_at(2).as_bool());
  EXPECT_FALSE(r.vm->stack_at(3).as_bool());
}

// -- calls and closures -------------------------------------------------------

TEST(VmCalls, FunctionCallReturnsToCallerAndDropsItsLocals) {
  Program p;
  // 0: Jump 4; 1..3: f(a, b) = a - b
  p.emit(OpCode::Jump, 5);
  p.emit(OpCode::GetLocal, 0);
  p.emit(OpCode::GetLocal, 1);
  p.emit(OpCode::Subtract);
  p.emit(OpCode::Return);
  // Arguments are pushed in order before the callee address, so inside f local 0 is 10 and local 1
  // is 4, and 10 - 4 = 6.
  p.emit(OpCode::Constant, p.num(10));
  p.emit(OpCode::Constant, p.num(4));
  p.emit(OpCode::Constant, p.num(1));  // entry address
  p.emit(OpCode::Call, 2);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  EXPECT_EQ(top(r).as_float(), 6);
  // Return removes the frame and its locals, leaving only the result.
  EXPECT_EQ(r.vm->frame_count(), 0u);
  EXPECT_EQ(r.vm->locals_size(), 0u);
}

TEST(VmCalls, TopLevelReturnDropsTheValueAndGoesOn) {
  // With no frame nothing takes the value; kept, it piled up once per loop.
  Program p;
  p.emit(OpCode::Constant, p.num(5));
  p.emit(OpCode::Return);
  // Execution continues after a top-level Return, so 6 is pushed and 5 is gone.
  p.emit(OpCode::Constant, p.num(6));
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Finished);
  ASSERT_EQ(r.vm->stack_size(), 1u);
  EXPECT_EQ(r.vm->stack_at(0).as_float(), 6);
}

// A top-level Return still needs a value to drop.
TEST(VmCalls, TopLevelReturnOnAnEmptyStackFails) {
  Program p;
  p.emit(OpCode::Return);
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Failed);
  EXPECT_EQ(r.out.error, "Stack underflow");
}

// 1.8446744073709552e19 is 2^64, which the index rule clamps to UINT64_MAX. Calling there runs off
// the code and finishes, so the address is consumed and nothing after the Call runs.
TEST(VmCalls, CallOfAddressBeyondCodeFinishes) {
  Program p;
  p.emit(OpCode::Constant, p.num(1.8446744073709552e19));
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::Constant, p.str("not reached"));
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Finished);
  EXPECT_EQ(r.vm->stack_size(), 0u);
}

TEST(VmCalls, SetUpvalueIsVisibleOnlyToTheSameCall) {
  Program p;
  // closure body at 1: GetUpvalue 0; Constant 100; SetUpvalue 0; GetUpvalue 0; Add; Return
  p.emit(OpCode::Jump, 7);
  p.emit(OpCode::GetUpvalue, 0);
  p.emit(OpCode::Constant, p.num(100));
  p.emit(OpCode::SetUpvalue, 0);
  p.emit(OpCode::GetUpvalue, 0);
  p.emit(OpCode::Add);
  p.emit(OpCode::Return);
  // The pushed 1 becomes the closure's single upvalue: entry 1, no parameters, one upvalue.
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::MakeClosure, 1, 0, 1);
  // Kept in local 0 so the same closure object is called twice.
  p.emit(OpCode::SetLocal, 0);
  p.emit(OpCode::GetLocal, 0);
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::GetLocal, 0);
  p.emit(OpCode::Call, 0);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  ASSERT_EQ(r.vm->stack_size(), 2u);
  EXPECT_EQ(r.vm->stack_at(0).as_float(), 101);  // the captured 1, then 100 in this call
  EXPECT_EQ(r.vm->stack_at(1).as_float(), 101);  // a second call starts again from 1
}

// f at 1 calls itself with no way out. Each call adds a frame until there are more than 100000
// nested calls.
TEST(VmCalls, RecursionBeyondTheFrameLimitFails) {
  Program p;
  p.emit(OpCode::Jump, 4);
  p.emit(OpCode::Constant, p.num(1));  // f() = f()
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::Return);
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::Call, 0);
  EXPECT_EQ(failure(p), "Stack overflow: more than 100000 nested calls");
}

// -- capsules -----------------------------------------------------------------

/// Base <- Mid <- Leaf. Methods return a marker text so the test sees which
/// body ran: Base.who, Mid.who, Mid.up (calls super.who), Leaf.who (super.who).
struct Hierarchy {
  Program p;
  // Constant indices of the names that tests pass to call.
  uint64_t leaf, who, up;
  Hierarchy() {
    uint64_t base = p.str("Base"), mid = p.str("Mid");
    leaf = p.str("Leaf");
    who = p.str("who");
    up = p.str("up");
    // Each body returns the index of its first instruction, which the methods text uses as the
    // method's address.
    auto body_returning = [&](const char* text) {
      uint64_t at = p.here();
      p.emit(OpCode::Constant, p.str(text));
      p.emit(OpCode::Return);
      return at;
    };
    auto body_calling_super = [&](uint64_t method) {
      uint64_t at = p.here();
      p.emit(OpCode::GetSelf);
      p.emit(OpCode::CallSuper, method, 0);
      p.emit(OpCode::Return);
      return at;
    };
    // A placeholder jump over the method bodies, patched once they are emitted so that running
    // from 0 goes straight to the declarations.
    p.emit(OpCode::Jump, 0);  // patched below
    uint64_t base_who = body_returning("Base.who");
    uint64_t mid_who = body_returning("Mid.who");
    uint64_t mid_up = body_calling_super(who);
    uint64_t leaf_who = body_calling_super(who);
    p.chunk.code[0].operands[0] = p.here();
    // Builds comma-separated name:address:params entries; every method here takes 0 parameters.
    auto methods = [](std::initializer_list<std::pair<const char*, uint64_t>> list) {
      std::string s;
      for (auto& [n, a] : list) s += (s.empty() ? "" : ",") + std::string(n) + ":" + std::to_string(a) + ":0";
      return s;
    };
    p.emit(OpCode::DefineClass, base, p.k(Value()), p.str("x"), p.str(methods({{"who", base_who}})));
    // Mid's parent operand reuses the "Base" name constant, so the parent is given by name.
    p.emit(OpCode::DefineClass, mid, base, p.str("x"), p.str(methods({{"who", mid_who}, {"up", mid_up}})));
    p.emit(OpCode::DefineClass, leaf, mid, p.str("x"), p.str(methods({{"who", leaf_who}})));
  }
  // Appends code that builds a Leaf with x = 1, pushes argc numeric arguments and calls the
  // method, then runs the whole program. Each call appends to the same program, so one Hierarchy
  // serves one call.
  std::string call(uint64_t method, uint64_t argc = 0) {
    p.emit(OpCode::Constant, p.num(1));
    p.emit(OpCode::NewCapsule, leaf);
    for (uint64_t i = 0; i < argc; ++i) p.emit(OpCode::Constant, p.num(static_cast<double>(i)));
    p.emit(OpCode::CallMethod, method, argc);
    Ran r = run(p);
    // A failure comes back as "failed: " plus its error, so one string comparison covers both
    // outcomes.
    if (r.out.kind == K::Failed) return "failed: " + r.out.error;
    return std::string(top(r).as_string());
  }
};

TEST(VmCapsules, SuperResolvesFromTheParentOfTheReceiversClass) {
  // Two Hierarchy objects are built here; only the index of "who" comes from the second, which
  // matches because both build the same constant table. Leaf.who calls super.who, which resolves
  // to Mid.who.
  EXPECT_EQ(Hierarchy().call(Hierarchy().who), "Mid.who");
  // Mid.up runs on a Leaf: super starts at Leaf's parent (Mid), not Base.
  Hierarchy h;
  EXPECT_EQ(h.call(h.up), "Mid.who");
}

TEST(VmCapsules, MissingMethodNamesTheReceiversClass) {
  Hierarchy h;
  // The name "m" is added as a new constant before call appends the call, so its index is valid in
  // the program that runs.
  EXPECT_EQ(h.call(h.p.str("m")), "failed: No method 'm' found on 'Leaf' or its ancestors");
}

TEST(VmCapsules, SuperWithoutParentFails) {
  Program p;
  uint64_t cls = p.str("Solo"), m = p.str("m");
  // A Vacuum parent means no parent, so CallSuper has no class to start from.
  p.emit(OpCode::DefineClass, cls, p.k(Value()), p.str(""), p.str(""));
  p.emit(OpCode::NewCapsule, cls);
  p.emit(OpCode::CallSuper, m, 0);
  EXPECT_EQ(failure(p), "CallSuper: 'Solo' has no parent");
}

TEST(VmCapsules, CyclicParentChainFailsInsteadOfLooping) {
  Program p;
  uint64_t a = p.str("A"), b = p.str("B"), m = p.str("m");
  // A names B and B names A as parent, so method lookup must detect the cycle instead of walking
  // it.
  p.emit(OpCode::DefineClass, a, b, p.str(""), p.str(""));
  p.emit(OpCode::DefineClass, b, a, p.str(""), p.str(""));
  p.emit(OpCode::NewCapsule, a);
  p.emit(OpCode::CallMethod, m, 0);
  EXPECT_EQ(failure(p), "Capsule 'A' has a parent chain that loops back on itself");
}

// The two Halts place the declaration at address 2, so the method addresses 0 and 1 lie inside the
// code. Repeated field names stay in order and clear fields_distinct, and the parent B loads
// without being declared.
TEST(VmCapsules, ClassTableReadsFieldAndMethodTexts) {
  Program p;
  p.emit(OpCode::Halt);
  p.emit(OpCode::Halt);
  p.emit(OpCode::DefineClass, p.str("C"), p.str("B"), p.str("a,b,a"), p.str("m:1:1,n:0:2"));
  auto vm = p.vm();
  const ClassDef* c = vm->find_class("C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, std::optional<std::string>("B"));
  EXPECT_EQ(c->fields, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(c->fields_distinct);
  EXPECT_EQ(c->methods.size(), 2u);
  EXPECT_EQ(c->methods.at("m"), 1u);
  EXPECT_EQ(c->method_params.at("m"), 1u);
  EXPECT_EQ(c->methods.at("n"), 0u);
  EXPECT_EQ(c->method_params.at("n"), 2u);
}

TEST(VmCapsules, MalformedClassDeclarationIsALoadError) {
  struct Case {
    const char* what;
    std::function<void(Program&)> declare;  // the class at address 1
    const char* error;
  };
  // Builds a declaration of C with no parent from a fields text and a methods text.
  auto with = [](const char* fields, const char* methods) {
    return [=](Program& p) {
      uint64_t name = p.str("C"), parent = p.k(Value()), f = p.str(fields);
      p.emit(OpCode::DefineClass, name, parent, f, p.str(methods));
    };
  };
  const Case cases[] = {
      {"name not a text", [](Program& p) {
         uint64_t name = p.num(5);
         p.emit(OpCode::DefineClass, name, p.k(Value()), p.str(""), p.str(""));
       },
       "Expected string constant at 0, got Some(Float(5.0))"},
      {"empty name", [](Program& p) { p.emit(OpCode::DefineClass, p.str(""), p.k(Value()), p.str(""), p.str("")); },
       "empty class name"},
      {"parent outside the table", [](Program& p) { p.emit(OpCode::DefineClass, p.str("C"), 99, p.str(""), p.str("")); },
       "Expected parent name or Vacuum at 99, got None"},
      {"parent a number", [](Program& p) {
         uint64_t name = p.str("C"), parent = p.num(1);
         p.emit(OpCode::DefineClass, name, parent, p.str(""), p.str(""));
       },
       "Expected parent name or Vacuum at 1, got Some(Float(1.0))"},
      {"fields not a text", [](Program& p) {
         uint64_t name = p.str("C"), parent = p.k(Value()), fields = p.num(2);
         p.emit(OpCode::DefineClass, name, parent, fields, p.str(""));
       },
       "Expected string constant at 2, got Some(Float(2.0))"},
      {"empty field name", with("a,,b", ""), "empty field name in \"a,,b\""},
      {"entry of one part", with("", "m:0:1,bad"), "method entry \"bad\" is not name:address:params"},
      {"entry of four parts", with("", "m:0:1:2"), "method entry \"m:0:1:2\" is not name:address:params"},
      {"address not decimal", with("", "n:x:2"), "method entry \"n:x:2\" is not name:address:params"},
      {"signed address", with("", "o:+0:1"), "method entry \"o:+0:1\" is not name:address:params"},
      {"count overflows", with("", "p:0:18446744073709551616"),
       "method entry \"p:0:18446744073709551616\" is not name:address:params"},
      {"empty method name", with("", ":0:1"), "method entry \":0:1\" is not name:address:params"},
      {"address beyond the code", with("", "m:2:0"), "method \"m\" starts at 2, beyond the code"},
      {"method listed twice", with("", "m:0:0,m:1:1"), "method \"m\" is listed twice"},
  };
  // Each program has Halt at 0, so the declaration sits at 1, and a method address of 2 lies past
  // the two-instruction code.
  for (const Case& c : cases) {
    Program p;
    p.emit(OpCode::Halt);
    c.declare(p);
    // Malformed declarations are refused by program_image::load, before any VM exists.
    auto image = program_image::load(p.chunk);
    ASSERT_FALSE(image.has_value()) << c.what;
    // Operands that are not texts keep the instruction's own words; the rest
    // name the declaration.
    std::string want = c.error;
    if (!want.starts_with("Expected string constant")) want = "Bad class declaration at 1: " + want;
    EXPECT_EQ(image.error(), want) << c.what;
  }
}

TEST(VmCapsules, InstancesPropertiesAndPrinting) {
  Program p;
  uint64_t cls = p.str("P"), x = p.str("x"), z = p.str("z");
  // Fields y,x,y take the three pushed values in order, so the second y's 2 replaces the first y's
  // 1.
  p.emit(OpCode::DefineClass, cls, p.k(Value()), p.str("y,x,y"), p.str(""));
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::Constant, p.str("a"));
  p.emit(OpCode::Constant, p.num(2));   // a repeated field keeps the last value
  p.emit(OpCode::NewCapsule, cls);
  p.emit(OpCode::Dup);
  p.emit(OpCode::GetProperty, z);       // missing: Vacuum
  p.emit(OpCode::Pop);
  p.emit(OpCode::Constant, p.num(0));
  p.emit(OpCode::MakeList);
  p.emit(OpCode::SetProperty, z);       // leaves the object
  p.emit(OpCode::Dup);
  p.emit(OpCode::GetProperty, x);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  ASSERT_EQ(r.vm->stack_size(), 2u);
  EXPECT_EQ(r.vm->stack_at(1).as_string(), "a");
  std::string printed = r.vm->format_for_print(r.vm->stack_at(0));
  // Fields print sorted by entry text, and the list in z prints by its heap index, 1 here, rather
  // than by its contents.
  EXPECT_EQ(printed, "P { x: String(\"a\"), y: Float(2.0), z: Object(1) }");
}

TEST(VmCapsules, CapsuleWithoutFieldsPrints) {
  Program p;
  uint64_t cls = p.str("E");
  p.emit(OpCode::NewCapsule, cls);  // unknown class: no fields
  Ran r = run(p);
  EXPECT_EQ(r.vm->format_for_print(top(r)), "E {  }");
}

// -- classes an actor starts with ---------------------------------------------

TEST(VmClasses, TopLevelDeclarationsAreKnownBeforeAnythingRuns) {
  // Loading collects top-level declarations by walking the code and following jumps. The walk
  // reaches B past a backward jump and skips D behind a forward one, while ip and the stack stay
  // untouched until the first slice.
  Program p;
  uint64_t a = p.str("A"), b = p.str("B");
  p.emit(OpCode::Constant, p.str("never pushed"));
  p.emit(OpCode::DefineClass, a, p.k(Value()), p.str("f"), p.str(""));
  p.emit(OpCode::JumpIfFalse, 0);  // conditional jumps fall through
  p.emit(OpCode::Jump, 0);         // a loop before the last declaration
  p.emit(OpCode::DefineClass, b, a, p.str(""), p.str(""));
  auto vm = p.vm();
  EXPECT_EQ(vm->ip(), 0u);
  EXPECT_EQ(vm->stack_size(), 0u);
  EXPECT_NE(vm->find_class("A"), nullptr);
  EXPECT_NE(vm->find_class("B"), nullptr);  // the walk steps over the loop's back jump

  Program q;
  q.emit(OpCode::Jump, 2);
  q.emit(OpCode::DefineClass, q.str("D"), q.k(Value()), q.str(""), q.str(""));  // skipped by the jump
  q.emit(OpCode::DefineClass, q.str("C"), q.k(Value()), q.str(""), q.str(""));
  auto w = q.vm();
  EXPECT_NE(w->find_class("C"), nullptr);
  EXPECT_EQ(w->find_class("D"), nullptr);

  // A chunk with no declarations leaves the class table empty.
  Program none;
  none.emit(OpCode::Constant, none.num(1));
  EXPECT_EQ(none.vm()->find_class("A"), nullptr);
}

// The declaration sits after the Halt and never runs, yet the table built at load serves
// NewCapsule and the method at address 1.
TEST(VmClasses, ClassDeclaredAfterItsUseServesInstances) {
  Program p;
  uint64_t cls = p.str("P"), m = p.str("get");
  p.emit(OpCode::Jump, 4);
  p.emit(OpCode::GetSelf);
  p.emit(OpCode::GetProperty, p.str("v"));
  p.emit(OpCode::Return);
  p.emit(OpCode::Constant, p.num(7));
  p.emit(OpCode::NewCapsule, cls);
  p.emit(OpCode::CallMethod, m, 0);
  p.emit(OpCode::Halt);
  p.emit(OpCode::DefineClass, cls, p.k(Value()), p.str("v"), p.str("get:1:0"));
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  EXPECT_EQ(r.vm->stack_at(0).as_float(), 7);
}

TEST(VmClasses, RedeclaringAClassChangesOnlyTheRunningActor) {
  // Every actor starts with the last top-level declaration of A (fields y);
  // the one that runs the first declaration sees that one (fields x), and
  // running the second brings it back.
  Program p;
  uint64_t a = p.str("A");
  p.emit(OpCode::DefineClass, a, p.k(Value()), p.str("x"), p.str(""));
  p.emit(OpCode::Halt);
  p.emit(OpCode::DefineClass, a, p.k(Value()), p.str("y"), p.str(""));
  p.emit(OpCode::Halt);
  auto image = program_image::load(p.chunk);
  ASSERT_TRUE(image) << image.error();
  // Two VMs loaded from one image, each with its own class table.
  VM runner(*image), other(*image);
  using Fields = std::vector<std::string>;
  // Before any run, the table holds the last top-level declaration.
  EXPECT_EQ(runner.find_class("A")->fields, Fields{"y"});
  ASSERT_EQ(runner.run_to_yield().kind, K::Finished);
  EXPECT_EQ(runner.find_class("A")->fields, Fields{"x"});
  EXPECT_EQ(other.find_class("A")->fields, Fields{"y"});
  ASSERT_EQ(runner.run_to_yield().kind, K::Finished);  // resumes after the Halt
  EXPECT_EQ(runner.find_class("A")->fields, Fields{"y"});
}

TEST(VmPrinting, PrintedFormsOfHeapObjects) {
  // Objects are allocated straight into the heap of an empty program's VM; alloc returns the index
  // that Object values carry.
  auto vm = Program{}.vm();
  uint64_t capsule = vm->alloc(CapsuleObj{"P", {{"y", Value::number(2)}, {"x", Value::string("a")}}});
  // The list holds the capsule by index, so it prints as Object(0) instead of the capsule's
  // fields.
  uint64_t list = vm->alloc(ListObj{{Value::number(1), Value::string("a"), Value::object(capsule)}});
  uint64_t ref = vm->alloc(ReferenceObj{Value::number(3)});
  uint64_t closure = vm->alloc(ClosureObj{12, 2, {Value::boolean(true)}});
  struct Case {
    uint64_t index;
    const char* printed;
  } cases[] = {
      {capsule, "P { x: String(\"a\"), y: Float(2.0) }"},
      {list, "[Float(1.0), String(\"a\"), Object(0)]"},
      {ref, "Reference(Float(3.0))"},
      {closure, "Closure { ip: 12, param_count: 2, upvalues: [Boolean(true)] }"},
      {99, "Object(99)"},  // beyond the heap
  };
  for (const Case& c : cases) EXPECT_EQ(vm->format_for_print(Value::object(c.index)), c.printed) << c.index;
}

// -- error handlers -----------------------------------------------------------

TEST(VmHandlers, JettisonIsCaughtWithItsValue) {
  // PushHandler names the divert address 4. The jettisoned 42 arrives there and is stored by
  // SetLocal 0, and the handler is gone afterwards.
  Program p;
  p.emit(OpCode::PushHandler, 4);
  p.emit(OpCode::Constant, p.num(42));
  p.emit(OpCode::Jettison);
  p.emit(OpCode::Halt);
  p.emit(OpCode::SetLocal, 0);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  EXPECT_EQ(r.vm->local_at(0).as_float(), 42);
  EXPECT_EQ(r.vm->handler_count(), 0u);
}

TEST(VmHandlers, ErrorThreeFramesDeepUnwindsToTheBlock) {
  Program p;
  // f3 jettisons; f2 calls f3; f1 calls f2; top level calls f1 inside a block.
  p.emit(OpCode::Jump, 0);
  uint64_t f3 = p.here();
  p.emit(OpCode::Constant, p.num(9));
  // f3 writes its own local 0, which must disappear with its frame so that the top level's "kept"
  // survives.
  p.emit(OpCode::SetLocal, 0);
  p.emit(OpCode::Constant, p.str("deep"));
  p.emit(OpCode::Jettison);
  uint64_t f2 = p.here();
  p.emit(OpCode::Constant, p.num(static_cast<double>(f3)));
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::Return);
  uint64_t f1 = p.here();
  p.emit(OpCode::Constant, p.num(static_cast<double>(f2)));
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::Return);
  // Patches the first jump to land on the top-level code after the three functions.
  p.chunk.code[0].operands[0] = p.here();
  p.emit(OpCode::Constant, p.str("kept"));
  p.emit(OpCode::SetLocal, 0);
  p.emit(OpCode::PushHandler, 0);  // patched
  size_t push_at = p.here() - 1;
  p.emit(OpCode::Constant, p.num(static_cast<double>(f1)));
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::PopHandler);
  p.emit(OpCode::Halt);
  // The divert address is the instruction after Halt, known only now.
  p.chunk.code[push_at].operands[0] = p.here();
  p.emit(OpCode::SetLocal, 1);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  EXPECT_EQ(r.vm->frame_count(), 0u);
  ASSERT_EQ(r.vm->locals_size(), 2u);
  EXPECT_EQ(r.vm->local_at(0).as_string(), "kept");
  EXPECT_EQ(r.vm->local_at(1).as_string(), "deep");
  // Unwinding drops all three frames, their locals and whatever they pushed; only the error value
  // reaches SetLocal 1.
  EXPECT_EQ(r.vm->stack_size(), 0u);
}

TEST(VmHandlers, BlockLeftByReturnNoLongerCatches) {
  Program p;
  // g enters a block and returns inside it; a later jettison must not jump
  // into g's divert code.
  p.emit(OpCode::Jump, 5);
  p.emit(OpCode::PushHandler, 4);
  p.emit(OpCode::Constant, p.num(0));
  p.emit(OpCode::Return);
  p.emit(OpCode::Halt);  // g's divert code
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::Call, 0);
  p.emit(OpCode::Constant, p.str("late"));
  p.emit(OpCode::Jettison);
  Ran r = run(p);
  EXPECT_EQ(r.out.kind, K::Failed);
  EXPECT_EQ(r.out.error, "late");
  // Returning from g also dropped the handler that g pushed.
  EXPECT_EQ(r.vm->handler_count(), 0u);
}

TEST(VmHandlers, PopHandlerWithoutBlockAndUncaughtTypeError) {
  // PopHandler with no handler does not fail. The Add type error then escapes although a handler
  // pointing at the Halt at 5 is active, so the slice fails with the Add text.
  Program p;
  p.emit(OpCode::PopHandler);
  p.emit(OpCode::PushHandler, 5);
  p.emit(OpCode::Constant, p.str("a"));
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::Add);
  p.emit(OpCode::Halt);
  EXPECT_EQ(failure(p), "Add: expected two numbers, got String(\"a\") and Float(1.0)");
}

TEST(VmHandlers, OnlyAnUncaughtBareJettisonEndsQuietly) {
  // In these cases jettisoned is set only for the default message failing uncaught, whether it
  // comes from JettisonDefault, a Jettison of the same text, or a rethrow from divert code.
  struct Case {
    const char* name;
    void (*build)(Program&);
    std::string error;
    bool jettisoned;
  } cases[] = {
      {"bare", [](Program& p) { p.emit(OpCode::Constant, p.str("Program jettisoned.")); p.emit(OpCode::Jettison); },
       "Program jettisoned.", true},
      {"default instruction", [](Program& p) { p.emit(OpCode::JettisonDefault); }, "Program jettisoned.", true},
      {"text", [](Program& p) { p.emit(OpCode::Constant, p.str("boom")); p.emit(OpCode::Jettison); }, "boom", false},
      {"number", [](Program& p) { p.emit(OpCode::Constant, p.num(1)); p.emit(OpCode::Jettison); },
       "Jettisoned: Float(1.0)", false},
      // Caught, then another failure: that one is reported.
      {"caught, then division by zero",
       [](Program& p) {
         p.emit(OpCode::PushHandler, 3);
         p.emit(OpCode::JettisonDefault);
         p.emit(OpCode::Halt);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Constant, p.num(0));
         p.emit(OpCode::Divide);
       },
       "Division by zero", false},
      // Caught and jettisoned again by the divert code: still the bare one.
      {"caught and raised again",
       [](Program& p) {
         p.emit(OpCode::PushHandler, 3);
         p.emit(OpCode::JettisonDefault);
         p.emit(OpCode::Halt);
         p.emit(OpCode::Jettison);
       },
       "Program jettisoned.", true},
  };
  for (const Case& c : cases) {
    Program p;
    c.build(p);
    Ran r = run(p);
    EXPECT_EQ(r.out.kind, K::Failed) << c.name;
    EXPECT_EQ(r.out.error, c.error) << c.name;
    EXPECT_EQ(r.out.jettisoned, c.jettisoned) << c.name;
  }
}

TEST(VmHandlers, FailingSystemCallIsCatchable) {
  Program p;
  p.emit(OpCode::PushHandler, 3);
  // The Transmit system call underflows on the empty stack; that failure is diverted like a
  // jettison, with its error text as the value.
  p.emit(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::Transmit));  // empty stack
  p.emit(OpCode::Halt);
  p.emit(OpCode::SetLocal, 0);
  Ran r = run(p);
  ASSERT_EQ(r.out.kind, K::Finished) << r.out.error;
  EXPECT_EQ(r.vm->local_at(0).as_string(), "Stack underflow");
}

// -- actors -------------------------------------------------------------------

/// An actor port that records what the VM asks of it.
struct FakePort final : ActorPort {
  // The arity table consulted by Spawn: f with two parameters.
  FunctionTable arity_table{{"f", 2}};
  std::deque<MessagePayload> inbox;
  bool closed = false;
  std::vector<std::pair<uint64_t, MessagePayload>> sent;
  std::vector<std::pair<std::string, std::vector<MessagePayload>>> spawned;
  // The answer to every spawn request; a test replaces it with an error.
  Result<uint64_t> spawn_answer = 5;

  const FunctionTable& arities() const override { return arity_table; }
  Result<uint64_t> spawn(const std::string& f, std::vector<MessagePayload> args) override {
    spawned.emplace_back(f, std::move(args));
    return spawn_answer;
  }
  void send(uint64_t pid, MessagePayload m) override { sent.emplace_back(pid, std::move(m)); }
  Take receive(MessagePayload& out) override {
    // An empty inbox reports Empty while open and Closed once closed is set, so a test can drive
    // both blocking and shutdown.
    if (inbox.empty()) return closed ? Take::Closed : Take::Empty;
    out = std::move(inbox.front());
    inbox.pop_front();
    return Take::Ok;
  }
};

// Receive on an empty open inbox blocks without advancing ip, so the next slice retries the same
// Receive and gets the queued message.
TEST(VmActors, ReceiveBlocksOnTheReceiveAndResumes) {
  Program p;
  p.emit(OpCode::Receive);
  p.emit(OpCode::SetLocal, 0);
  FakePort port;
  auto vm = p.vm();
  vm->actor_port = &port;
  SlotOutcome out = vm->run_to_yield();
  EXPECT_EQ(out.kind, K::Blocked);
  EXPECT_EQ(vm->ip(), 0u);
  port.inbox.push_back(MessagePayload(std::string("hi")));
  ASSERT_EQ(vm->run_to_yield().kind, K::Finished);
  EXPECT_EQ(vm->local_at(0).as_string(), "hi");

  // A new VM reading from the now closed and empty inbox fails instead of blocking.
  port.closed = true;
  auto again = p.vm();
  again->actor_port = &port;
  EXPECT_EQ(again->run_to_yield().error, "receive: mailbox channel closed");
}

TEST(VmActors, SendRules) {
  FakePort port;
  // Pushes a target and a message, sends, and reports either the error or whether Send left
  // Vacuum.
  auto send = [&](Value target, Value msg) {
    Program p;
    p.emit(OpCode::Constant, p.k(std::move(target)));
    p.emit(OpCode::Constant, p.k(std::move(msg)));
    p.emit(OpCode::Send);
    auto vm = p.vm();
    vm->actor_port = &port;
    SlotOutcome out = vm->run_to_yield();
    if (out.kind == K::Failed) return out.error;
    return std::string(vm->stack_at(0).is_vacuum() ? "Vacuum" : "?");
  };
  EXPECT_EQ(send(Value::number(7), Value::number(3)), "Vacuum");
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].first, 7u);
  // The message reached the port as a payload holding the double 3.
  EXPECT_EQ(std::get<double>(port.sent[0].second), 3);
  // A pid that is not a whole number saturates like any index.
  EXPECT_EQ(send(Value::number(-4), Value::boolean(true)), "Vacuum");
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[1].first, 0u);
  // A text target fails the slice, and nothing is added to sent.
  EXPECT_EQ(send(Value::string("x"), Value::number(1)), "send: target must be a PID (Float), got String(\"x\")");
  Program list;
  list.emit(OpCode::Constant, list.num(7));
  list.emit(OpCode::Constant, list.num(0));
  list.emit(OpCode::MakeList);
  list.emit(OpCode::Send);
  auto vm = list.vm();
  vm->actor_port = &port;
  EXPECT_EQ(vm->run_to_yield().error,
            "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, Boolean, Vacuum). "
            "Use serialize in 5.1.");
  EXPECT_EQ(port.sent.size(), 2u);  // the refused ones reached nobody
}

// Name and arity are checked against arities() before the port is asked, so the failing cases
// leave spawned empty.
TEST(VmActors, SpawnChecksNameAndArityBeforeRequesting) {
  FakePort port;
  auto spawn = [&](const char* name, uint64_t argc) {
    Program p;
    for (uint64_t i = 0; i < argc; ++i) p.emit(OpCode::Constant, p.num(1));
    p.emit(OpCode::Spawn, p.str(name), argc);
    auto vm = p.vm();
    vm->actor_port = &port;
    return vm->run_to_yield();
  };
  EXPECT_EQ(spawn("g", 0).error, "spawn: function 'g' is not registered");
  EXPECT_EQ(spawn("f", 1).error, "spawn: 'f' expects 2 args, got 1");
  EXPECT_TRUE(port.spawned.empty());

  // The port answers with pid 5; its refusal becomes the actor's error.
  Program p;
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::Constant, p.str("two"));
  p.emit(OpCode::Spawn, p.str("f"), 2);
  auto vm = p.vm();
  vm->actor_port = &port;
  ASSERT_EQ(vm->run_to_yield().kind, K::Finished);
  EXPECT_EQ(vm->stack_at(0).as_float(), 5);
  ASSERT_EQ(port.spawned.size(), 1u);
  EXPECT_EQ(port.spawned[0].first, "f");
  ASSERT_EQ(port.spawned[0].second.size(), 2u);
  // The arguments reach the port in push order, so the text "two" is the second payload.
  EXPECT_EQ(std::get<std::string>(port.spawned[0].second[1]), "two");

  // A new VM from the same program reruns the spawn against the new answer.
  port.spawn_answer = std::unexpected(std::string("no room"));
  auto refused = p.vm();
  refused->actor_port = &port;
  EXPECT_EQ(refused->run_to_yield().error, "no room");
}

// prepare_for_spawn sets up one frame entering at address 1 with the given arguments. The entry's
// Return ends the run instead of continuing to the text at 5, and the Halt at 0 is never run.
TEST(VmActors, PrepareForSpawnRunsTheEntryAsTheWholeProgram) {
  Program p;
  p.emit(OpCode::Halt);
  p.emit(OpCode::GetLocal, 1);
  p.emit(OpCode::SetLocal, 2);
  p.emit(OpCode::Constant, p.num(0));
  p.emit(OpCode::Return);
  p.emit(OpCode::Constant, p.str("after return: not reached"));
  auto vm = p.vm();
  vm->prepare_for_spawn(1, {Value::number(1), Value::string("b")});
  EXPECT_EQ(vm->frame_count(), 1u);
  ASSERT_EQ(vm->run_to_yield().kind, K::Finished);
  EXPECT_EQ(vm->frame_count(), 0u);
  EXPECT_EQ(vm->stack_size(), 1u);  // the return value only
}

}  // namespace
}  // namespace vorlu

namespace vorlu {
namespace {

TEST(VmLimits, RunningOutOfMemoryFailsTheActorNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes cannot run under a small address-space limit";
#endif
  // l = [l] for ever: every list stays reachable. In a child process with a
  // small address-space limit the slice must end with a runtime error.
  Program p;
  p.emit(OpCode::GetLocal, 0);
  p.emit(OpCode::Constant, p.num(1));
  p.emit(OpCode::MakeList);
  p.emit(OpCode::SetLocal, 0);
  p.emit(OpCode::Jump, 0);
  auto vm = p.vm();
  // Flushes stdio buffers before fork so that output still buffered is not written once by each
  // process.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {};
    // 768 shifted left by 20 is 768 MiB of address space for the child.
    limit.rlim_cur = limit.rlim_max = rlim_t{768} << 20;
    setrlimit(RLIMIT_AS, &limit);
    SlotOutcome out = vm->run_to_yield();
    // _exit skips the exit handlers inherited from the test process; the exit code alone carries
    // the verdict back.
    _exit(out.kind == SlotOutcome::Kind::Failed && out.error == "Out of memory" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal does not count as exited, so a crash fails here rather than passing
  // silently.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died instead of failing the slice";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorlu

namespace vorlu {
namespace {

// The decoder fuses common runs (local arithmetic, compare-and-jump,
// assignment statements, calls of constant addresses, l[i], self.x); the
// fused records must keep the exact behaviour of the instructions they
// stand for, including their errors and jumps into the middle of a run.
TEST(VmFused, RunsBehaveLikeTheirInstructions) {
  struct Case {
    const char* name;
    std::function<void(Program&)> build;
    std::string result;  // the printed top of the stack, or "failed: <text>"
  };
  // setup stores a in local 0 and b in local 1 with four instructions, so each case's own code
  // starts at index 4.
  auto setup = [](Program& p, Value a, Value b) {
    p.emit(OpCode::Constant, p.k(std::move(a)));
    p.emit(OpCode::SetLocal, 0);
    p.emit(OpCode::Constant, p.k(std::move(b)));
    p.emit(OpCode::SetLocal, 1);
  };
  std::vector<Case> cases = {
      {"local minus constant",
       [&](Program& p) {
         setup(p, Value::number(10), Value());
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(3));
         p.emit(OpCode::Subtract);
       },
       "7"},
      {"text local plus constant",
       [&](Program& p) {
         setup(p, Value::string("t"), Value());
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(3));
         p.emit(OpCode::Add);
       },
       "failed: Add: expected two numbers, got String(\"t\") and Float(3.0)"},
      {"unset local times local",
       [&](Program& p) {
         setup(p, Value::number(2), Value::number(5));
         // Local 7 was never set and reads as Vacuum, which the fused run must report exactly as
         // the plain Multiply does.
         p.emit(OpCode::GetLocal, 7);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::Multiply);
       },
       "failed: Multiply: expected two numbers, got Vacuum and Float(5.0)"},
      {"assignment of local arithmetic",
       [&](Program& p) {
         setup(p, Value::number(2), Value::number(5));
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::Add);
         p.emit(OpCode::SetLocal, 4);
         p.emit(OpCode::Constant, p.k(Value()));
         p.emit(OpCode::Pop);
         p.emit(OpCode::GetLocal, 4);
       },
       "7"},
      {"compare text with number jumps nowhere",
       [&](Program& p) {
         setup(p, Value::string("a"), Value());
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Less);
         // The target 0 would loop back to the start, but Less fails first.
         p.emit(OpCode::JumpIfFalse, 0);
       },
       "failed: Less: expected two numbers, got String(\"a\") and Float(1.0)"},
      {"equality of texts in locals",
       [&](Program& p) {
         setup(p, Value::string("a"), Value::string("a"));
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::Equal);
         p.emit(OpCode::JumpIfFalse, 12);
         p.emit(OpCode::Constant, p.str("equal"));
         p.emit(OpCode::Halt);
         p.emit(OpCode::Constant, p.str("different"));
       },
       "equal"},
      {"not equal across kinds",
       [&](Program& p) {
         setup(p, Value::string("1"), Value());
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::NotEqual);
         p.emit(OpCode::JumpIfFalse, 12);
         p.emit(OpCode::Constant, p.str("unequal"));
         p.emit(OpCode::Halt);
         p.emit(OpCode::Constant, p.str("equal"));
       },
       "unequal"},
      {"jump into the middle of a run",
       [&](Program& p) {
         setup(p, Value::number(1), Value());
         p.emit(OpCode::Jump, 6);  // skips the GetLocal of the run below
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(100));
         p.emit(OpCode::Add);
       },
       "failed: Stack underflow"},
      {"element of a local list",
       [&](Program& p) {
         p.emit(OpCode::Constant, p.str("x"));
         p.emit(OpCode::Constant, p.str("y"));
         p.emit(OpCode::Constant, p.num(2));
         p.emit(OpCode::MakeList);
         p.emit(OpCode::SetLocal, 0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::SetLocal, 1);
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::ListGet);
       },
       "y"},
      {"element of a number",
       [&](Program& p) {
         setup(p, Value::number(3), Value::number(0));
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::ListGet);
       },
       "failed: ListGet: expected list, got Float(3.0)"},
      {"property of a non-capsule self",
       [&](Program& p) {
         setup(p, Value::number(3), Value());
         p.emit(OpCode::GetSelf);
         p.emit(OpCode::GetProperty, p.str("x"));
       },
       "failed: GetProperty 'x': expected object, got Float(3.0)"},
      {"loop whose back edge jumps to a fused condition, with a local copy",
       [&](Program& p) {
         setup(p, Value::number(0), Value::number(0));  // i = 0, sum = 0
         uint64_t cond = p.here();
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(5));
         p.emit(OpCode::Less);
         p.emit(OpCode::JumpIfFalse, 0);  // patched to the exit
         // Remembers the JumpIfFalse so it can be patched once the exit address is known.
         size_t exit_jump = p.here() - 1;
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Add);
         p.emit(OpCode::SetLocal, 1);
         p.emit(OpCode::Constant, p.k(Value()));
         p.emit(OpCode::Pop);
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Add);
         p.emit(OpCode::SetLocal, 0);
         p.emit(OpCode::Constant, p.k(Value()));
         p.emit(OpCode::Pop);
         // The back edge lands on the GetLocal that starts the fused compare-and-jump run.
         p.emit(OpCode::Jump, cond);
         p.chunk.code[exit_jump].operands[0] = p.here();
         p.emit(OpCode::GetLocal, 1);
         p.emit(OpCode::SetLocal, 2);
         p.emit(OpCode::Constant, p.k(Value()));
         p.emit(OpCode::Pop);
         // The sum of i for i = 0 to 4 is 10, copied to local 2 and read back.
         p.emit(OpCode::GetLocal, 2);
       },
       "10"},
      {"call of a constant address",
       [&](Program& p) {
         // The function at 1 returns its argument plus 1; Call 1 with the constant address 1
         // passes 41 and gets 42.
         p.emit(OpCode::Jump, 5);
         p.emit(OpCode::GetLocal, 0);
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Add);
         p.emit(OpCode::Return);
         p.emit(OpCode::Constant, p.num(41));
         p.emit(OpCode::Constant, p.num(1));
         p.emit(OpCode::Call, 1);
       },
       "42"},
  };
  for (const Case& c : cases) {
    Program p;
    c.build(p);
    Ran r = run(p);
    // The top prints in the VM's print form, so a number shows as 7, not Float(7.0).
    std::string got = r.out.kind == K::Failed ? "failed: " + r.out.error
                      : r.vm->stack_size() ? r.vm->format_for_print(top(r))
                                           : "empty stack";
    EXPECT_EQ(got, c.result) << c.name;
  }
}

}  // namespace
}  // namespace vorlu
