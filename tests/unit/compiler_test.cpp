// The compiler, tested through the disassembly of small programs: each case
// pins the exact code shape, constant order and jump targets of one form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "front/compiler.hpp"
#include "front/pipeline.hpp"

namespace vorlu {
namespace {

/// Compiled without the permit analysis, so that guarded calls on literal
/// resources need no permit in the fixtures.
Result<CompiledProgram> compile_source(std::string_view source) {
  auto program = parse_source(source);
  // A parse failure becomes an error string prefixed "parse error: ", so callers handle it like a
  // compile error.
  if (!program) return std::unexpected("parse error: " + program.error().message);
  return Compiler().compile(*program);
}

std::string disassemble_source(std::string_view source) {
  auto compiled = compile_source(source);
  // The error comes back as text in place of a disassembly, so a failing golden case shows the
  // message in its diff.
  if (!compiled) return "error: " + compiled.error();
  // Only the chunk is disassembled; the function tables are checked in separate tests below.
  return bytecode::disassemble(compiled->chunk);
}

// One golden case: a label for failure output, the program text, and its exact expected
// disassembly.
struct GoldenCase {
  const char* name;
  const char* source;
  const char* disassembly;
};

// Shared shapes: each expression statement ends in Pop; an assignment statement stores with
// SetLocal, then pushes a fresh Vacuum constant that the Pop drops; each literal gets its own
// constant, equal or not; a list pushes its elements, then its length as a Float; block functions
// and class methods sit behind a Jump over them; each function body ends in Constant Vacuum,
// Return; and a call to a block function pushes its entry as a Float constant before Call with the
// argument count, so f at entry 1 gives Constant Float(1.0), Call 1.
const GoldenCase kGolden[] = {
    {"empty program", "", "0000 Halt\n"},
    {"assignment statement", "x = 1",
     "0000 Constant #0=Float(1.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 Halt\n"},
    {"equal literals get their own constants", "transmit(1) transmit(1)",
     "0000 Constant #0=Float(1.0)\n"
     "0001 Syscall transmit\n"
     "0002 Pop\n"
     "0003 Constant #1=Float(1.0)\n"
     "0004 Syscall transmit\n"
     "0005 Pop\n"
     "0006 Halt\n"},
    {"empty list", "e = []",
     "0000 Constant #0=Float(0.0)\n"
     "0001 MakeList\n"
     "0002 SetLocal 0\n"
     "0003 Constant #1=Vacuum\n"
     "0004 Pop\n"
     "0005 Halt\n"},
    {"list of two and element read", "l = [true, \"b\"] l[Vacuum]",
     "0000 Constant #0=Boolean(true)\n"
     "0001 Constant #1=String(\"b\")\n"
     "0002 Constant #2=Float(2.0)\n"
     "0003 MakeList\n"
     "0004 SetLocal 0\n"
     "0005 Constant #3=Vacuum\n"
     "0006 Pop\n"
     "0007 GetLocal 0\n"
     "0008 Constant #4=Vacuum\n"
     "0009 ListGet\n"
     "0010 Pop\n"
     "0011 Halt\n"},
    {"transmit takes any argument count", "transmit(1, 2)",
     "0000 Constant #0=Float(1.0)\n"
     "0001 Constant #1=Float(2.0)\n"
     "0002 Syscall transmit\n"
     "0003 Pop\n"
     "0004 Halt\n"},
    {"system call without dock", "fs.write(\"p\", \"t\") time.now()",
     "0000 Constant #0=String(\"p\")\n"
     "0001 Constant #1=String(\"t\")\n"
     "0002 Syscall fs.write\n"
     "0003 Pop\n"
     "0004 Syscall time.now\n"
     "0005 Pop\n"
     "0006 Halt\n"},
    {"docked module outside the table is a method call", "dock deep.space.fs fs.read(1)",
     "0000 Constant #0=Vacuum\n"
     "0001 Constant #1=Float(1.0)\n"
     "0002 CallMethod #2=String(\"read\") 1\n"
     "0003 Pop\n"
     "0004 Halt\n"},
    {"call of a value evaluates the callee last", "h = 0 h(1, 2)",
     "0000 Constant #0=Float(0.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 Constant #2=Float(1.0)\n"
     "0005 Constant #3=Float(2.0)\n"
     "0006 GetLocal 0\n"
     "0007 Call 2\n"
     "0008 Pop\n"
     "0009 Halt\n"},
    {"operators, ref, properties", "o = 1 o.x = ref (o.y - 2) >= 3",
     "0000 Constant #0=Float(1.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 GetLocal 0\n"
     "0005 GetLocal 0\n"
     "0006 GetProperty #2=String(\"y\")\n"
     "0007 Constant #3=Float(2.0)\n"
     "0008 Subtract\n"
     "0009 MakeRef\n"
     "0010 Constant #4=Float(3.0)\n"
     "0011 GreaterEqual\n"
     "0012 SetProperty #5=String(\"x\")\n"
     "0013 Pop\n"
     "0014 Halt\n"},
    // The launch body runs inline after the functions; a call by name is
    // the function even where a local of that name holds a closure, while a
    // plain read of the name sees the local.
    {"system block, direct call and closure local", R"(
        system S {
          f(a) { return a }
          launch() { f = fn(x) { return x } f(1) g = f }
        })",
     "0000 Jump 5\n"
     "0001 GetLocal 0\n"
     "0002 Return\n"
     "0003 Constant #0=Vacuum\n"
     "0004 Return\n"
     "0005 Jump 10\n"
     "0006 GetLocal 0\n"
     "0007 Return\n"
     "0008 Constant #1=Vacuum\n"
     "0009 Return\n"
     "0010 MakeClosure 6 1 0\n"
     "0011 SetLocal 0\n"
     "0012 Constant #2=Vacuum\n"
     "0013 Pop\n"
     "0014 Constant #3=Float(1.0)\n"
     "0015 Constant #4=Float(1.0)\n"
     "0016 Call 1\n"
     "0017 Pop\n"
     "0018 GetLocal 0\n"
     "0019 SetLocal 1\n"
     "0020 Constant #5=Vacuum\n"
     "0021 Pop\n"
     "0022 Constant #6=Vacuum\n"
     "0023 Return\n"
     "0024 Halt\n"},
    {"closure captures existing locals by value", "x = 1 c = fn() { transmit(x) }",
     "0000 Constant #0=Float(1.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 GetLocal 0\n"
     "0005 Jump 11\n"
     "0006 GetUpvalue 0\n"
     "0007 Syscall transmit\n"
     "0008 Pop\n"
     "0009 Constant #2=Vacuum\n"
     "0010 Return\n"
     "0011 MakeClosure 6 0 1\n"
     "0012 SetLocal 1\n"
     "0013 Constant #3=Vacuum\n"
     "0014 Pop\n"
     "0015 Halt\n"},
    {"assignment to a captured name makes a closure local", "x = 1 c = fn(a) { x = a transmit(x) }",
     "0000 Constant #0=Float(1.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 GetLocal 0\n"
     "0005 Jump 15\n"
     "0006 GetLocal 0\n"
     "0007 SetLocal 1\n"
     "0008 Constant #2=Vacuum\n"
     "0009 Pop\n"
     "0010 GetLocal 1\n"
     "0011 Syscall transmit\n"
     "0012 Pop\n"
     "0013 Constant #3=Vacuum\n"
     "0014 Return\n"
     "0015 MakeClosure 6 1 1\n"
     "0016 SetLocal 1\n"
     "0017 Constant #4=Vacuum\n"
     "0018 Pop\n"
     "0019 Halt\n"},
    // Fields are pushed in full-field-list order (ancestors first); an
    // initialiser of a non-field and a repeated one are never compiled.
    {"constructor field order", R"(
        capsule Ship { name mass }
        capsule Probe extends Ship { range }
        p = Probe { range: 3, fuel: nope, mass: 2, range: nope })",
     "0000 Jump 1\n"
     "0001 DefineClass #0=String(\"Ship\") #1=Vacuum #2=String(\"name,mass\") #3=String(\"\")\n"
     "0002 Jump 3\n"
     "0003 DefineClass #4=String(\"Probe\") #5=String(\"Ship\") #6=String(\"name,mass,range\") #7=String(\"\")\n"
     "0004 Constant #8=Vacuum\n"
     "0005 Constant #9=Float(2.0)\n"
     "0006 Constant #10=Float(3.0)\n"
     "0007 NewCapsule #11=String(\"Probe\")\n"
     "0008 SetLocal 0\n"
     "0009 Constant #12=Vacuum\n"
     "0010 Pop\n"
     "0011 Halt\n"},
    {"class encodings, self and super", R"(
        capsule Ship { name scan(d) { return self.name } }
        capsule Probe extends Ship { range scan(d) { return super.scan(d) } ping() { } })",
     "0000 Jump 6\n"
     "0001 GetSelf\n"
     "0002 GetProperty #0=String(\"name\")\n"
     "0003 Return\n"
     "0004 Constant #1=Vacuum\n"
     "0005 Return\n"
     "0006 DefineClass #2=String(\"Ship\") #3=Vacuum #4=String(\"name\") #5=String(\"scan:1:1\")\n"
     "0007 Jump 16\n"
     "0008 GetSelf\n"
     "0009 GetLocal 1\n"
     "0010 CallSuper #6=String(\"scan\") 1\n"
     "0011 Return\n"
     "0012 Constant #7=Vacuum\n"
     "0013 Return\n"
     "0014 Constant #8=Vacuum\n"
     "0015 Return\n"
     "0016 DefineClass #9=String(\"Probe\") #10=String(\"Ship\") #11=String(\"name,range\") "
     "#12=String(\"scan:8:1,ping:14:0\")\n"
     "0017 Halt\n"},
    {"a repeated method name keeps the last body's entry", "capsule A { m() { } m(x) { } }",
     "0000 Jump 5\n"
     "0001 Constant #0=Vacuum\n"
     "0002 Return\n"
     "0003 Constant #1=Vacuum\n"
     "0004 Return\n"
     "0005 DefineClass #2=String(\"A\") #3=Vacuum #4=String(\"\") #5=String(\"m:3:1\")\n"
     "0006 Halt\n"},
    {"method call on an instance", "capsule A { } a = A { } a.go(1, 2)",
     "0000 Jump 1\n"
     "0001 DefineClass #0=String(\"A\") #1=Vacuum #2=String(\"\") #3=String(\"\")\n"
     "0002 NewCapsule #4=String(\"A\")\n"
     "0003 SetLocal 0\n"
     "0004 Constant #5=Vacuum\n"
     "0005 Pop\n"
     "0006 GetLocal 0\n"
     "0007 Constant #6=Float(1.0)\n"
     "0008 Constant #7=Float(2.0)\n"
     "0009 CallMethod #8=String(\"go\") 2\n"
     "0010 Pop\n"
     "0011 Halt\n"},
    {"match over every pattern kind", R"(
        v = 2
        match v { 1 => { } "a" => { } Vacuum => { } Ship => { } n => { transmit(n) } _ => { } })",
     "0000 Constant #0=Float(2.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 GetLocal 0\n"
     "0005 Dup\n"
     "0006 MatchConst #2=Float(1.0)\n"
     "0007 JumpIfFalse 10\n"
     "0008 Pop\n"
     "0009 Jump 35\n"
     "0010 Dup\n"
     "0011 MatchConst #3=String(\"a\")\n"
     "0012 JumpIfFalse 15\n"
     "0013 Pop\n"
     "0014 Jump 35\n"
     "0015 Dup\n"
     "0016 MatchConst #4=Vacuum\n"
     "0017 JumpIfFalse 20\n"
     "0018 Pop\n"
     "0019 Jump 35\n"
     "0020 Dup\n"
     "0021 MatchCapsule #5=String(\"Ship\")\n"
     "0022 JumpIfFalse 25\n"
     "0023 Pop\n"
     "0024 Jump 35\n"
     "0025 Dup\n"
     "0026 SetLocal 1\n"
     "0027 Pop\n"
     "0028 GetLocal 1\n"
     "0029 Syscall transmit\n"
     "0030 Pop\n"
     "0031 Jump 35\n"
     "0032 Pop\n"
     "0033 Jump 35\n"
     "0034 Pop\n"
     "0035 Halt\n"},
    {"explore and divert", "explore { jettison } divert (e) { transmit(e) }",
     "0000 PushHandler 5\n"
     "0001 Constant #0=String(\"Program jettisoned.\")\n"
     "0002 Jettison\n"
     "0003 PopHandler\n"
     "0004 Jump 11\n"
     "0005 SetLocal 0\n"
     "0006 Constant #1=Vacuum\n"
     "0007 Pop\n"
     "0008 GetLocal 0\n"
     "0009 Syscall transmit\n"
     "0010 Pop\n"
     "0011 Halt\n"},
    {"orbit, if/else and clip", "i = 0 orbit i < 3 { if i == 1 { clip } else { i = i + 1 } clip }",
     "0000 Constant #0=Float(0.0)\n"
     "0001 SetLocal 0\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Pop\n"
     "0004 GetLocal 0\n"
     "0005 Constant #2=Float(3.0)\n"
     "0006 Less\n"
     "0007 JumpIfFalse 22\n"
     "0008 GetLocal 0\n"
     "0009 Constant #3=Float(1.0)\n"
     "0010 Equal\n"
     "0011 JumpIfFalse 14\n"
     "0012 Jump 22\n"
     "0013 Jump 20\n"
     "0014 GetLocal 0\n"
     "0015 Constant #4=Float(1.0)\n"
     "0016 Add\n"
     "0017 SetLocal 0\n"
     "0018 Constant #5=Vacuum\n"
     "0019 Pop\n"
     "0020 Jump 22\n"
     "0021 Jump 4\n"
     "0022 Halt\n"},
    // A clip drops the handlers of the explore blocks it leaves (the outer
    // block, opened before the loop, stays); one in divert code drops none.
    {"clip inside explore blocks", "explore { orbit 1 { explore { clip } divert (e) { clip } } } divert (f) { }",
     "0000 PushHandler 15\n"
     "0001 Constant #0=Float(1.0)\n"
     "0002 JumpIfFalse 13\n"
     "0003 PushHandler 8\n"
     "0004 PopHandler\n"
     "0005 Jump 13\n"
     "0006 PopHandler\n"
     "0007 Jump 12\n"
     "0008 SetLocal 0\n"
     "0009 Constant #1=Vacuum\n"
     "0010 Pop\n"
     "0011 Jump 13\n"
     "0012 Jump 1\n"
     "0013 PopHandler\n"
     "0014 Jump 18\n"
     "0015 SetLocal 1\n"
     "0016 Constant #2=Vacuum\n"
     "0017 Pop\n"
     "0018 Halt\n"},
    {"clip in an inner loop leaves only that loop", "orbit 1 { orbit 2 { clip } }",
     "0000 Constant #0=Float(1.0)\n"
     "0001 JumpIfFalse 7\n"
     "0002 Constant #1=Float(2.0)\n"
     "0003 JumpIfFalse 6\n"
     "0004 Jump 6\n"
     "0005 Jump 2\n"
     "0006 Jump 0\n"
     "0007 Halt\n"},
    {"return and jettison without values, if without else", "if 1 { return } jettison 2",
     "0000 Constant #0=Float(1.0)\n"
     "0001 JumpIfFalse 4\n"
     "0002 Constant #1=Vacuum\n"
     "0003 Return\n"
     "0004 Constant #2=Float(2.0)\n"
     "0005 Jettison\n"
     "0006 Halt\n"},
    {"spawn, send and receive", R"(
        system S {
          worker(a) { m = receive }
          launch() { p = 0 spawn worker(1) send "hi" to p }
        })",
     "0000 Jump 7\n"
     "0001 Receive\n"
     "0002 SetLocal 1\n"
     "0003 Constant #0=Vacuum\n"
     "0004 Pop\n"
     "0005 Constant #1=Vacuum\n"
     "0006 Return\n"
     "0007 Constant #2=Float(0.0)\n"
     "0008 SetLocal 0\n"
     "0009 Constant #3=Vacuum\n"
     "0010 Pop\n"
     "0011 Constant #4=Float(1.0)\n"
     "0012 Spawn #5=String(\"worker\") 1\n"
     "0013 Pop\n"
     "0014 GetLocal 0\n"
     "0015 Constant #6=String(\"hi\")\n"
     "0016 Send\n"
     "0017 Pop\n"
     "0018 Constant #7=Vacuum\n"
     "0019 Return\n"
     "0020 Halt\n"},
    {"self-recursion resolves to its own entry", "system S { f(n) { return f(n) } }",
     "0000 Jump 7\n"
     "0001 GetLocal 0\n"
     "0002 Constant #0=Float(1.0)\n"
     "0003 Call 1\n"
     "0004 Return\n"
     "0005 Constant #1=Vacuum\n"
     "0006 Return\n"
     "0007 Halt\n"},
    // A function may call one placed later in the same block (mutual
    // recursion included): the reference is patched to the callee's entry.
    {"forward reference inside one block", "system S { f() { return g() } g() { return f() } launch() { } }",
     "0000 Jump 11\n"
     "0001 Constant #0=Float(6.0)\n"
     "0002 Call 0\n"
     "0003 Return\n"
     "0004 Constant #1=Vacuum\n"
     "0005 Return\n"
     "0006 Constant #2=Float(1.0)\n"
     "0007 Call 0\n"
     "0008 Return\n"
     "0009 Constant #3=Vacuum\n"
     "0010 Return\n"
     "0011 Constant #4=Vacuum\n"
     "0012 Return\n"
     "0013 Halt\n"},
    {"forward reference from inside a closure and as a value",
     "system S { f() { c = fn() { return g } } g() { } } transmit(g)",
     "0000 Jump 14\n"
     "0001 Jump 6\n"
     "0002 Constant #0=Float(12.0)\n"  // g, patched once the block is placed
     "0003 Return\n"
     "0004 Constant #1=Vacuum\n"
     "0005 Return\n"
     "0006 MakeClosure 2 0 0\n"
     "0007 SetLocal 0\n"
     "0008 Constant #2=Vacuum\n"
     "0009 Pop\n"
     "0010 Constant #3=Vacuum\n"
     "0011 Return\n"
     "0012 Constant #4=Vacuum\n"
     "0013 Return\n"
     "0014 Constant #5=Float(12.0)\n"
     "0015 Syscall transmit\n"
     "0016 Pop\n"
     "0017 Halt\n"},
    // h is checked against the new f's arity, so it also calls the new f.
    {"a block's own function wins over an earlier block's of that name",
     "system A { f() { } } system B { h() { f() } f() { } }",
     "0000 Jump 3\n"
     "0001 Constant #0=Vacuum\n"
     "0002 Return\n"
     "0003 Jump 11\n"
     "0004 Constant #1=Float(9.0)\n"
     "0005 Call 0\n"
     "0006 Pop\n"
     "0007 Constant #2=Vacuum\n"
     "0008 Return\n"
     "0009 Constant #3=Vacuum\n"
     "0010 Return\n"
     "0011 Halt\n"},
};

// In the orbit cases the condition is followed by JumpIfFalse to the loop's exit and the body ends
// with a Jump back to the condition (Jump 4 in the first); clip compiles to a Jump to that exit,
// preceded by PopHandler for each explore block it leaves inside the loop.
TEST(Compiler, GoldenDisassembly) {
  // EXPECT_EQ keeps checking later cases after a mismatch, and the name tags each failure; in the
  // match case every arm begins with Dup of the subject and a JumpIfFalse to the next arm, and
  // every matched arm ends with a Jump to the code after the match (35 there).
  for (const auto& c : kGolden) EXPECT_EQ(disassemble_source(c.source), c.disassembly) << c.name;
}

// An empty program compiles to Halt alone, as the first golden case shows, so nothing else may be
// recorded.
TEST(Compiler, EmptyProgramHasNoConstantsOrFunctions) {
  auto compiled = compile_source("");
  // ASSERT halts before members of a failed result are read.
  ASSERT_TRUE(compiled) << compiled.error();
  // Not even a Vacuum constant, since there is no statement to push one.
  EXPECT_TRUE(compiled->chunk.constants.empty());
  // With no system block, no name maps to an entry or an arity.
  EXPECT_TRUE(compiled->fn_addresses.empty());
  EXPECT_TRUE(compiled->fn_arities.empty());
}

// Checks the name-to-entry and name-to-arity tables when two blocks define a function of the same
// name.
TEST(Compiler, FunctionTablesNameEveryBlockFunctionAndTheLaunchEntry) {
  // Block A defines f with two parameters and a launch placed between f and g; block B defines f
  // again with one parameter.
  auto compiled = compile_source(R"(
      system A { f(a, b) { } launch() { } g() { } }
      system B { f(x) { } })");
  // The tables below exist only in a successful result, so the test stops here on failure.
  ASSERT_TRUE(compiled) << compiled.error();
  // Block A: Jump, f (2 instructions), g (2), then the launch code at 5;
  // block B's Jump at 7, and its f, which replaces A's, at 8.
  EXPECT_EQ(compiled->fn_addresses, (FunctionTable{{"f", 8}, {"g", 3}, {"launch", 5}}));
  // Arities follow the same replacement: f has B's single parameter, not A's two.
  EXPECT_EQ(compiled->fn_arities, (FunctionTable{{"f", 1}, {"g", 0}, {"launch", 0}}));
  // Block A's leading Jump skips f and g and lands on the launch code at 5, which runs inline
  // rather than being jumped over.
  EXPECT_EQ(compiled->chunk.code[0], bytecode::make(OpCode::Jump, 5));
  // Block B's Jump at 7 skips its f at 8 and 9 and lands on 10, just past its last function.
  EXPECT_EQ(compiled->chunk.code[7], bytecode::make(OpCode::Jump, 10));
  // No pending address survives: every function constant is a real entry.
  for (const auto& k : compiled->chunk.constants) {
    // Only Float constants can carry function addresses, so only they are checked.
    if (k.is_float()) {
      // A Float at or above ADDRESS_PENDING would be a function reference that was never patched
      // to its entry.
      EXPECT_LT(k.as_float(), ADDRESS_PENDING);
    }
  }
}

// Each source must fail to compile with exactly this message.
TEST(Compiler, ErrorTexts) {
  struct Case {
    const char* source;
    const char* error;
  };
  // fs.read is no known system call, so without a dock fs is an undefined name; bare transmit is
  // no value; a block function sees neither top-level locals nor functions of a later block; a
  // capsule must be declared before it is constructed, and a parent declared after its child
  // leaves the child unbuildable; spawn checks that the function exists and then its arity; and in
  // the two-class cycle the error names B, the later class.
  const Case cases[] = {
      {"transmit(y)", "Undefined identifier: 'y'"},
      {"fs.read(1)", "Undefined identifier: 'fs'"},
      {"transmit", "Undefined identifier: 'transmit'"},
      {"x = 1 system S { f() { transmit(x) } }", "Undefined identifier: 'x'"},
      {"system A { f() { g() } } system B { g() { } }", "Undefined identifier: 'g'"},
      // A closure inside a closure sees only the outer closure's locals.
      {"x = 1 c = fn() { d = fn() { transmit(x) } }", "Undefined identifier: 'x'"},
      {"system S { f(a) { } } f(1, 2)", "Arg count mismatch for 'f': expected 1, got 2"},
      {"system S { f() { f(1) } }", "Arg count mismatch for 'f': expected 0, got 1"},
      {"p = Probe { }", "Unknown capsule class 'Probe'"},
      {"p = A { } capsule A { }", "Unknown capsule class 'A'"},
      {"capsule Probe extends Ship { } p = Probe { }", "Unknown capsule class 'Ship'"},
      // Probe's declared field list lacks Ship's fields, so it stays unbuildable.
      {"capsule Probe extends Ship { } capsule Ship { name } p = Probe { }", "Unknown capsule class 'Ship'"},
      {"clip", "'clip' used outside of an orbit loop."},
      {"orbit true { c = fn() { clip } }", "'clip' used outside of an orbit loop."},
      {"spawn w()", "spawn: unknown function 'w'"},
      {"system S { w(a) { } } spawn w(1, 2)", "spawn: 'w' expects 1 args, got 2"},
      {"capsule A extends A { }", "Capsule class 'A' has a cyclic parent chain"},
      {"capsule A extends B { } capsule B extends A { }", "Capsule class 'B' has a cyclic parent chain"},
  };
  // ASSERT_FALSE stops the test at a source that compiles, because error() may only be read from a
  // failed result.
  for (const auto& c : cases) {
    auto compiled = compile_source(c.source);
    ASSERT_FALSE(compiled) << c.source;
    // The message is compared whole, with the source printed on a mismatch.
    EXPECT_EQ(compiled.error(), c.error) << c.source;
  }
}

// A binding made by a match arm stays visible after the match, so the transmit(n) that follows
// compiles.
TEST(Compiler, AcceptedEdgeForms) {
  // Each of these compiles: a method constructing its own class, a
  // never-declared parent ancestor that is not constructed, a binding that
  // creates its local, a closure seeing a local the outer closure assigned.
  const char* sources[] = {
      "capsule A { make() { return A { } } }",
      "capsule A extends Missing { x }",
      "match 1 { n => { } } transmit(n)",
      "x = 1 c = fn() { y = x d = fn() { transmit(y) } }",
  };
  for (const char* source : sources) {
    auto compiled = compile_source(source);
    // The source and its error text are printed when one of these fails to compile.
    EXPECT_TRUE(compiled) << source << ": " << compiled.error();
  }
}

}  // namespace
}  // namespace vorlu
