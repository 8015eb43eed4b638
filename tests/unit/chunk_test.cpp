// Constant table, chunk merging with operand relocation, and the disassembler.
#include <gtest/gtest.h>

#include "runtime/chunk.hpp"

namespace vorlu {
namespace {

using bytecode::make;

// add_constant returns the index it appends at and never reuses a slot: number 1 goes to 0, number
// 1 again to 1, and "a" to 2.
TEST(Chunk, AddConstantAppendsWithoutDeduplicating) {
  Chunk c;
  EXPECT_EQ(chunk::add_constant(c, Value::number(1)), 0u);
  EXPECT_EQ(chunk::add_constant(c, Value::number(1)), 1u);
  EXPECT_EQ(chunk::add_constant(c, Value::string("a")), 2u);
  ASSERT_EQ(c.constants.size(), 3u);
  // The first two slots hold equal values, so their distinct indices come from appending alone.
  EXPECT_TRUE(value::values_equal(c.constants[0], c.constants[1]));
}

TEST(Chunk, MergeRelocatesConstantIndicesAndAddressesOnly) {
  // Every opcode with its operands set to 2,3,4,5 (Syscall: kind 2); after a
  // merge at constant base 5 and code base 100, only constant indices and
  // addresses change.
  struct Case {
    OpCode op;
    std::array<uint64_t, 4> expected;
  };
  // Constant indices gain the base 5 (2 becomes 7) and addresses gain 100 (2 becomes 102);
  // DefineClass shifts all four operands as constant indices, and local slots, counts and the
  // Syscall kind stay as they were.
  const Case cases[] = {
      {OpCode::Constant, {7, 3, 4, 5}},     {OpCode::GetProperty, {7, 3, 4, 5}},
      {OpCode::SetProperty, {7, 3, 4, 5}},  {OpCode::NewCapsule, {7, 3, 4, 5}},
      {OpCode::MatchConst, {7, 3, 4, 5}},   {OpCode::MatchCapsule, {7, 3, 4, 5}},
      {OpCode::CallMethod, {7, 3, 4, 5}},   {OpCode::CallSuper, {7, 3, 4, 5}},
      {OpCode::Spawn, {7, 3, 4, 5}},        {OpCode::DefineClass, {7, 8, 9, 10}},
      {OpCode::Jump, {102, 3, 4, 5}},       {OpCode::JumpIfFalse, {102, 3, 4, 5}},
      {OpCode::PushHandler, {102, 3, 4, 5}}, {OpCode::MakeClosure, {102, 3, 4, 5}},
      {OpCode::GetLocal, {2, 3, 4, 5}},     {OpCode::SetLocal, {2, 3, 4, 5}},
      {OpCode::SetLocalKeep, {2, 3, 4, 5}}, {OpCode::GetUpvalue, {2, 3, 4, 5}},
      {OpCode::SetUpvalue, {2, 3, 4, 5}},   {OpCode::Call, {2, 3, 4, 5}},
      {OpCode::Syscall, {2, 3, 4, 5}},      {OpCode::Pop, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // A fresh destination per case: its five constants and 100 instructions match the bases passed
    // to merge_chunk, so the new instruction lands at index 100.
    Chunk dest;
    for (int i = 0; i < 5; ++i) dest.constants.push_back(Value::number(i));
    dest.code.resize(100, make(OpCode::Pop));
    Chunk src;
    src.code.push_back(make(c.op, 2, 3, 4, 5));
    chunk::merge_chunk(dest, std::move(src), 5, 100);
    ASSERT_EQ(dest.code.size(), 101u);
    EXPECT_EQ(dest.code[100].op, c.op);
    EXPECT_EQ(dest.code[100].operands, c.expected) << bytecode::opcode_name(c.op);
  }
}

TEST(Chunk, MergeAppendsConstantsInOrderAndKeepsFloatAddresses) {
  Chunk dest;
  dest.constants.push_back(Value::string("d"));
  dest.code.push_back(make(OpCode::Halt));
  Chunk src;
  src.constants.push_back(Value::number(42));  // a function address: never relocated
  src.constants.push_back(Value::string("s"));
  src.code.push_back(make(OpCode::Constant, 0));
  // Operand 0, the method-name constant, is shifted; operand 1, the count 4, is not.
  src.code.push_back(make(OpCode::CallMethod, 1, 4));
  src.code.push_back(make(OpCode::Jump, 3));  // the end of src
  // Both bases are 1 because dest already holds one constant and one instruction.
  chunk::merge_chunk(dest, std::move(src), 1, 1);
  ASSERT_EQ(dest.constants.size(), 3u);
  // The Float 42 is copied unchanged: merging shifts operands, not the values in the constant
  // table.
  EXPECT_EQ(dest.constants[1].as_float(), 42);
  EXPECT_EQ(dest.constants[2].as_string(), "s");
  // Constant 0 plus 1 is 1, CallMethod 1 becomes 2 and keeps 4, and Jump 3 plus 1 is 4, which is
  // dest's size once three instructions join its one.
  EXPECT_EQ(dest.code[1], make(OpCode::Constant, 1));
  EXPECT_EQ(dest.code[2], make(OpCode::CallMethod, 2, 4));
  EXPECT_EQ(dest.code[3], make(OpCode::Jump, 4));  // still the end of the code
}

TEST(Chunk, MergeOfEmptyChunksChangesNothing) {
  Chunk dest;
  dest.constants.push_back(Value::number(1));
  dest.code.push_back(make(OpCode::Constant, 0));
  // An empty source appends nothing, whatever the bases.
  chunk::merge_chunk(dest, Chunk{}, 1, 1);
  EXPECT_EQ(dest.code.size(), 1u);
  EXPECT_EQ(dest.constants.size(), 1u);

  Chunk empty;
  Chunk src;
  src.constants.push_back(Value::number(7));
  src.code.push_back(make(OpCode::Jump, 1));
  src.code.push_back(make(OpCode::Constant, 0));
  // Zero bases leave every operand as it was, so this merge copies src as is.
  chunk::merge_chunk(empty, std::move(src), 0, 0);
  ASSERT_EQ(empty.code.size(), 2u);
  EXPECT_EQ(empty.code[0], make(OpCode::Jump, 1));
  EXPECT_EQ(empty.code[1], make(OpCode::Constant, 0));
  EXPECT_EQ(empty.constants[0].as_float(), 7);
}

TEST(Disassembler, ShowsAddressesOperandsConstantsAndSyscallNames) {
  Chunk c;
  c.constants.push_back(Value::number(1));
  c.constants.push_back(Value::string("scan"));
  c.code = {make(OpCode::Constant, 0),     make(OpCode::CallMethod, 1, 2), make(OpCode::Syscall, 2),
            make(OpCode::JumpIfFalse, 12), make(OpCode::Constant, 9),      make(OpCode::Syscall, 200),
            make(OpCode::Halt)};
  // Each line shows a four-digit address, the opcode and its operands: a constant as #index=value,
  // or #index=? when out of range (9 here), a known Syscall kind by name (2 is fs.write) and an
  // unknown one as its number, and jump targets raw, even past the end.
  EXPECT_EQ(bytecode::disassemble(c),
            "0000 Constant #0=Float(1.0)\n"
            "0001 CallMethod #1=String(\"scan\") 2\n"
            "0002 Syscall fs.write\n"
            "0003 JumpIfFalse 12\n"
            "0004 Constant #9=?\n"
            "0005 Syscall 200\n"
            "0006 Halt\n");
  // Index 7 is one past the last instruction and renders as <end> instead of failing.
  EXPECT_EQ(bytecode::disassemble_instruction(c, 7), "0007 <end>");
}

}  // namespace
}  // namespace vorlu
