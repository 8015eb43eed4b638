// Bytecode blob: exact bytes of the writer, round trips, and the reader's
// refusal of every malformed blob.
#include "runtime/utf8.hpp"
#include "runtime/serialize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vorlu {
namespace {

using bytecode::make;

// Each int keeps only its low 8 bits through the char cast. This lets a test spell exact bytes,
// including 0x00, which would end a string literal.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Writes the value least-significant byte first. For example, u32le(0x0102) gives the bytes 02 01
// 00 00. This matches the order the writer uses for counts and lengths.
std::string u32le(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Writes the 64-bit value least-significant byte first, the layout of operands, object handles and
// function-table values.
std::string u64le(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The 10-byte header: the five magic letters, one reserved byte that must be 0, and version 2 as a
// little-endian u32.
const std::string kHeader = std::string("VORLU") + '\0' + u32le(2);

CompiledProgram empty_program() {
  CompiledProgram p;
  p.chunk.code.push_back(make(OpCode::Halt));
  return p;
}

// The record a single constant serializes to: the bytes between the constant
// count and the instruction count of a blob with no instructions.
std::string constant_record(Value v) {
  CompiledProgram p;
  p.chunk.constants.push_back(std::move(v));
  std::string blob = serialize::serialize_blob(p);
  // The 14 bytes of header and constant count are dropped from the front. From the back go 4 bytes
  // of instruction count and 8 bytes holding the two empty function-table counts.
  return blob.substr(14, blob.size() - 14 - 4 - 8);
}

// The record starts after 18 bytes (header 10, constant count 4, instruction count 4) and ends
// before the 8 bytes of two empty table counts.
std::string instruction_record(Instruction in) {
  CompiledProgram p;
  p.chunk.code.push_back(in);
  std::string blob = serialize::serialize_blob(p);
  return blob.substr(18, blob.size() - 18 - 8);
}

// Floats are compared by bit pattern, not with ==. NaN never equals itself, and -0.0 == 0.0 would
// hide a lost sign, so only bit equality proves the NaN payload and the sign survived.
void expect_same_value(const Value& a, const Value& b, size_t index) {
  ASSERT_EQ(a.type(), b.type()) << "constant " << index;
  switch (a.type()) {
    case ValueType::Float:
      EXPECT_EQ(std::bit_cast<uint64_t>(a.as_float()), std::bit_cast<uint64_t>(b.as_float())) << "constant " << index;
      break;
    case ValueType::String: EXPECT_EQ(a.as_string(), b.as_string()) << "constant " << index; break;
    case ValueType::Boolean: EXPECT_EQ(a.as_bool(), b.as_bool()) << "constant " << index; break;
    case ValueType::Object: EXPECT_EQ(a.as_object(), b.as_object()) << "constant " << index; break;
    case ValueType::Vacuum: break;
  }
}

// Constants are checked one at a time so a failure names the index. Code and both function tables
// are compared whole.
void expect_same_program(const CompiledProgram& a, const CompiledProgram& b) {
  ASSERT_EQ(a.chunk.constants.size(), b.chunk.constants.size());
  for (size_t i = 0; i < a.chunk.constants.size(); ++i) expect_same_value(a.chunk.constants[i], b.chunk.constants[i], i);
  EXPECT_EQ(a.chunk.code, b.chunk.code);
  EXPECT_EQ(a.fn_addresses, b.fn_addresses);
  EXPECT_EQ(a.fn_arities, b.fn_arities);
}

// A program holding every instruction (with distinct operand values, so a
// swapped operand shows), every syscall kind and every constant variant.
CompiledProgram every_instruction_program() {
  CompiledProgram p;
  uint64_t next = 1;
  // Operands get 0x0101010101, 0x0202020202 and so on in turn. Each is distinct and several bytes
  // wide, so a swapped operand or a reversed byte order changes the result.
  for (int op = 0; op < kOpCodeCount; ++op) {
    auto code = static_cast<OpCode>(op);
    // Syscall is skipped here because its operand must be a known kind and is stored as one byte.
    // Each kind is added on its own below.
    if (code == OpCode::Syscall) continue;
    Instruction in{code, {}};
    for (int i = 0; i < bytecode::operand_count(code); ++i) in.operands[i] = next++ * 0x0101010101ULL;
    p.chunk.code.push_back(in);
  }
  // An all-ones operand checks that all 8 operand bytes are written and read back.
  p.chunk.code.push_back(make(OpCode::Jump, UINT64_MAX));
  for (int kind = 0; kind < kSyscallKindCount; ++kind) p.chunk.code.push_back(make(OpCode::Syscall, kind));

  auto& k = p.chunk.constants;
  k.push_back(Value::number(1.5));
  k.push_back(Value::number(-0.0));
  k.push_back(Value::number(std::bit_cast<double>(0x7FF8000000000123ULL)));  // NaN with a payload
  k.push_back(Value::number(std::numeric_limits<double>::infinity()));
  k.push_back(Value::string(""));
  k.push_back(Value::string("ünïcode ✓ 🚀 \n\t\"q\""));
  // The explicit length of 10 keeps the embedded NUL and the bytes after it, which the char*
  // constructor alone would cut off.
  k.push_back(Value::string(std::string("nul\0inside", 10)));
  k.push_back(Value::boolean(true));
  k.push_back(Value::boolean(false));
  k.push_back(Value::vacuum());
  k.push_back(Value::object(0xDEADBEEF12345678ULL));

  // Includes a non-ASCII name, an empty name and a UINT64_MAX value, so table entries are tested
  // at their edges.
  p.fn_addresses = {{"launch", 3}, {"worker", 17}, {"ünï", UINT64_MAX}, {"", 0}};
  p.fn_arities = {{"launch", 0}, {"worker", 2}, {"ünï", 5}, {"", 1}};
  return p;
}

TEST(Blob, EmptyProgramIs27Bytes) {
  std::string blob = serialize::serialize_blob(empty_program());
  // Worked size: header 10 + constant count 4 + instruction count 4 + Halt's one-byte tag 1 + two
  // empty table counts 4 + 4 = 27.
  std::string want = kHeader + u32le(0) + u32le(1) + bytes({0x14}) + u32le(0) + u32le(0);
  EXPECT_EQ(blob, want);
  EXPECT_EQ(blob.size(), 27u);
}

TEST(Blob, ConstantRecords) {
  // A string constant is a tag byte, a u32 byte length, then the raw bytes. "hi" gives length 2
  // followed by 0x68 0x69.
  EXPECT_EQ(constant_record(Value::string("hi")), bytes({0x01, 0x02, 0, 0, 0, 0x68, 0x69}));
  EXPECT_EQ(constant_record(Value::string("")), bytes({0x01, 0, 0, 0, 0}));
  // A float is its tag followed by the IEEE-754 double in little-endian order. 1.0 is
  // 0x3FF0000000000000, so the last two bytes are F0 3F.
  EXPECT_EQ(constant_record(Value::number(1.0)), bytes({0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(constant_record(Value::boolean(true)), bytes({0x02, 0x01}));
  EXPECT_EQ(constant_record(Value::boolean(false)), bytes({0x02, 0x00}));
  EXPECT_EQ(constant_record(Value::vacuum()), bytes({0x03}));
  // An object constant is its tag followed by the handle as 8 little-endian bytes, so 0x0102
  // begins 02 01.
  EXPECT_EQ(constant_record(Value::object(0x0102)), bytes({0x04, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(Blob, InstructionRecords) {
  // Ordinary operands are 8 little-endian bytes after the tag. A Syscall carries a single code
  // byte instead, and that code is not the kind: TimeNow is written as 0x14.
  EXPECT_EQ(instruction_record(make(OpCode::Jump, 3)), bytes({0x43, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(instruction_record(make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::TimeNow))), bytes({0x50, 0x14}));
  EXPECT_EQ(instruction_record(make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::Transmit))), bytes({0x50, 0x00}));
  EXPECT_EQ(instruction_record(make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::NetClose))), bytes({0x50, 0x0B}));
  EXPECT_EQ(instruction_record(make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::TimeComponents))),
            bytes({0x50, 0x19}));
  // Multiple operands are written in operand order, each as a full u64.
  EXPECT_EQ(instruction_record(make(OpCode::DefineClass, 4, 5, 6, 7)),
            bytes({0x5D}) + u64le(4) + u64le(5) + u64le(6) + u64le(7));
  EXPECT_EQ(instruction_record(make(OpCode::MakeClosure, 9, 2, 1)), bytes({0x5A}) + u64le(9) + u64le(2) + u64le(1));
  EXPECT_EQ(instruction_record(make(OpCode::Spawn, 1, 2)), bytes({0x5F}) + u64le(1) + u64le(2));
  EXPECT_EQ(instruction_record(make(OpCode::PushHandler, 8)), bytes({0x5E}) + u64le(8));
  // Operand slots beyond the instruction's own count are not written.
  EXPECT_EQ(instruction_record(make(OpCode::Add, 7, 7, 7, 7)), bytes({0x01}));
}

// Each function table is a u32 entry count, then for each entry a u32 name length, the name bytes
// and a u64 value. Arities use the same 8-byte value as addresses.
TEST(Blob, TableRecordLayout) {
  CompiledProgram p;
  p.fn_addresses = {{"go", 0x1234}};
  p.fn_arities = {{"go", 2}};
  std::string blob = serialize::serialize_blob(p);
  std::string entry_a = u32le(2) + "go" + u64le(0x1234);
  std::string entry_b = u32le(2) + "go" + u64le(2);
  EXPECT_EQ(blob, kHeader + u32le(0) + u32le(0) + u32le(1) + entry_a + u32le(1) + entry_b);
}

// Names are inserted out of order, but the expected bytes list them in ascending order. Two
// programs with the same tables therefore give identical blobs.
TEST(Blob, TablesAreWrittenInNameOrderSoBlobsAreReproducible) {
  CompiledProgram p;
  for (const char* name : {"zeta", "alpha", "mid", "beta", "omega", "launch"}) p.fn_addresses[name] = 7;
  std::string blob = serialize::serialize_blob(p);
  std::string table = u32le(6);
  for (const char* name : {"alpha", "beta", "launch", "mid", "omega", "zeta"})
    table += u32le(static_cast<uint32_t>(std::string_view(name).size())) + name + u64le(7);
  EXPECT_EQ(blob, kHeader + u32le(0) + u32le(0) + table + u32le(0));
}

TEST(Blob, RoundTripsEveryInstructionAndConstant) {
  CompiledProgram original = every_instruction_program();
  std::string blob = serialize::serialize_blob(original);
  auto back = serialize::deserialize_blob(blob);
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same_program(original, *back);
  // Writing what was read gives a blob that reads back the same again
  // (table order may differ, so compare programs, not bytes).
  auto again = serialize::deserialize_blob(serialize::serialize_blob(*back));
  ASSERT_TRUE(again.has_value()) << again.error();
  expect_same_program(original, *again);
}

// Each opcode is wrapped alone in a minimal blob: header, zero constants, one instruction, and two
// empty tables. The test checks that the written tag is blob_tag(code) and that reading it back
// gives the same instruction.
TEST(Blob, EveryTagOfTheListIsDecodedToItsInstruction) {
  for (int op = 0; op < kOpCodeCount; ++op) {
    auto code = static_cast<OpCode>(op);
    Instruction in{code, {}};
    // A Syscall needs a valid kind even here, because an unknown kind cannot be written.
    if (code == OpCode::Syscall) in.operands[0] = static_cast<uint64_t>(SyscallKind::TimeSleep);
    std::string record = instruction_record(in);
    EXPECT_EQ(static_cast<uint8_t>(record[0]), bytecode::blob_tag(code));
    std::string blob = kHeader + u32le(0) + u32le(1) + record + u32le(0) + u32le(0);
    auto back = serialize::deserialize_blob(blob);
    ASSERT_TRUE(back.has_value()) << bytecode::opcode_name(code) << ": " << back.error();
    ASSERT_EQ(back->chunk.code.size(), 1u);
    EXPECT_EQ(back->chunk.code[0], in) << bytecode::opcode_name(code);
  }
}

// error is a fragment the reader's message must contain, not the whole text.
struct Malformed {
  const char* what;
  std::string blob;
  const char* error;
};

TEST(Blob, RejectsMalformedBlobs) {
  // empty_tables is the tail of a blob with no function entries. no_code puts an instruction count
  // of zero in front of it, giving a complete empty body after the constants.
  const std::string empty_tables = u32le(0) + u32le(0);
  const std::string no_code = u32le(0) + empty_tables;
  // Offsets in the expected messages follow the layout. For example, in "string longer than blob"
  // the tag is at 14, the length is at 15–18 and the data starts at 19, where 100 bytes are needed
  // and 3 are left.
  const Malformed cases[] = {
      {"empty input", "", "Truncated blob: magic at byte 0"},
      {"wrong magic", std::string("VORLA") + '\0' + u32le(2) + u32le(0) + no_code, "bad magic"},
      {"short wrong magic", "XY", "bad magic"},
      {"reserved byte set", std::string("VORLU") + '\x01' + u32le(2) + u32le(0) + no_code,
       "Bad reserved header byte 0x01"},
      {"version 1", std::string("VORLU") + '\0' + u32le(1) + u32le(0) + no_code, "Unsupported blob version 1"},
      {"version 3", std::string("VORLU") + '\0' + u32le(3) + u32le(0) + no_code, "Unsupported blob version 3"},
      {"header cut in version", std::string("VORLU") + '\0' + "\x02\x00", "Truncated blob: version at byte 6"},
      {"no constant count", kHeader, "Truncated blob: constant count at byte 10"},
      {"unknown constant tag", kHeader + u32le(1) + bytes({0x05}) + no_code, "Unknown constant tag 0x05 at byte 14"},
      {"float cut short", kHeader + u32le(1) + bytes({0x00, 0, 0, 0}), "Truncated blob: float constant at byte 15"},
      {"string longer than blob", kHeader + u32le(1) + bytes({0x01}) + u32le(100) + "abc",
       "Truncated blob: string constant at byte 19 needs 100 bytes, 3 left"},
      {"string length cut", kHeader + u32le(1) + bytes({0x01, 0x02}), "Truncated blob: string constant at byte 15"},
      {"string not UTF-8", kHeader + u32le(1) + bytes({0x01, 2, 0, 0, 0, 0xC3, 0x28}) + no_code,
       "string constant at byte 19 is not valid UTF-8"},
      {"surrogate in string", kHeader + u32le(1) + bytes({0x01, 3, 0, 0, 0, 0xED, 0xA0, 0x80}) + no_code,
       "not valid UTF-8"},
      {"overlong in string", kHeader + u32le(1) + bytes({0x01, 2, 0, 0, 0, 0xC0, 0xAF}) + no_code, "not valid UTF-8"},
      {"boolean byte 2", kHeader + u32le(1) + bytes({0x02, 0x02}) + no_code, "Bad boolean byte 0x02 at byte 15"},
      {"hostile constant count", kHeader + u32le(0xFFFFFFFF), "Truncated blob: constant tag at byte 14"},
      {"no instruction count", kHeader + u32le(0), "Truncated blob: instruction count at byte 14"},
      {"unused tag 0x15", kHeader + u32le(0) + u32le(1) + bytes({0x15}) + empty_tables,
       "Unknown instruction tag 0x15 at byte 18"},
      {"unused tag 0x4E", kHeader + u32le(0) + u32le(1) + bytes({0x4E}) + empty_tables, "Unknown instruction tag 0x4E"},
      {"unused tag 0xFF", kHeader + u32le(0) + u32le(1) + bytes({0xFF}) + empty_tables, "Unknown instruction tag 0xFF"},
      {"syscall code 12", kHeader + u32le(0) + u32le(1) + bytes({0x50, 12}) + empty_tables,
       "Unknown syscall code 12 at byte 19"},
      {"syscall code 19", kHeader + u32le(0) + u32le(1) + bytes({0x50, 19}) + empty_tables, "Unknown syscall code 19"},
      {"syscall code 27", kHeader + u32le(0) + u32le(1) + bytes({0x50, 27}) + empty_tables, "Unknown syscall code 27"},
      {"syscall code missing", kHeader + u32le(0) + u32le(1) + bytes({0x50}), "Truncated blob: syscall code at byte 19"},
      {"operand cut short", kHeader + u32le(0) + u32le(1) + bytes({0x5D}) + u64le(1) + u64le(2),
       "Truncated blob: instruction operand at byte 35"},
      {"hostile instruction count", kHeader + u32le(0) + u32le(0xFFFFFFFF) + bytes({0x14}),
       "Truncated blob: instruction tag at byte 19"},
      {"missing second table", kHeader + u32le(0) + u32le(0) + u32le(0), "Truncated blob: function table count at byte 22"},
      {"hostile table count", kHeader + u32le(0) + u32le(0) + u32le(0xFFFFFFFF), "Truncated blob: function name at byte 22"},
      {"table value cut", kHeader + u32le(0) + u32le(0) + u32le(1) + u32le(1) + "f" + bytes({1, 2}),
       "Truncated blob: function table value at byte 27"},
      {"table name not UTF-8", kHeader + u32le(0) + u32le(0) + u32le(1) + u32le(1) + bytes({0xFF}) + u64le(0) + u32le(0),
       "function name at byte 26 is not valid UTF-8"},
      {"duplicate name", kHeader + u32le(0) + u32le(0) + u32le(2) + u32le(1) + "f" + u64le(1) + u32le(1) + "f" +
                             u64le(2) + u32le(0),
       "Duplicate function name \"f\" in fn_addresses"},
      {"duplicate arity", kHeader + u32le(0) + u32le(0) + u32le(0) + u32le(2) + u32le(1) + "f" + u64le(1) + u32le(1) +
                              "f" + u64le(2),
       "Duplicate function name \"f\" in fn_arities"},
      {"trailing byte", kHeader + u32le(0) + no_code + bytes({0}), "1 trailing bytes after the function tables at byte 26"},
      {"trailing blob", serialize::serialize_blob(empty_program()) + serialize::serialize_blob(empty_program()),
       "27 trailing bytes"},
  };
  // Every case must be refused, and the message must contain the expected fragment. find is used,
  // so extra detail in the message still passes.
  for (const auto& c : cases) {
    auto result = serialize::deserialize_blob(c.blob);
    // Skipping to the next case avoids calling error() on an accepted result.
    if (result.has_value()) {
      ADD_FAILURE() << c.what << ": accepted";
      continue;
    }
    EXPECT_NE(result.error().find(c.error), std::string::npos)
        << c.what << ": got \"" << result.error() << "\", want it to contain \"" << c.error << "\"";
  }
}

TEST(Blob, EveryProperPrefixIsRejected) {
  std::string blob = serialize::serialize_blob(every_instruction_program());
  for (size_t len = 0; len < blob.size(); ++len) {
    // A string_view substring avoids copying the blob for each length, including the empty prefix
    // at length 0.
    auto result = serialize::deserialize_blob(std::string_view(blob).substr(0, len));
    EXPECT_FALSE(result.has_value()) << "prefix of " << len << " bytes accepted";
  }
}

TEST(Blob, CorruptedBytesNeverCrashTheReader) {
  // Every single-byte change either reads back or fails with a text; the
  // point is that none of them crashes, hangs or allocates without bound.
  std::string blob = serialize::serialize_blob(every_instruction_program());
  size_t rejected = 0;
  for (size_t i = 0; i < blob.size(); ++i) {
    // Three flips per byte: the lowest bit, the highest bit, and all eight bits.
    for (int flip : {0x01, 0x80, 0xFF}) {
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      auto result = serialize::deserialize_blob(bad);
      // Any refusal must carry a non-empty message.
      if (!result) {
        EXPECT_FALSE(result.error().empty());
        ++rejected;
      }
    }
  }
  // At least one corruption must be refused, so a reader that accepted everything would fail here.
  EXPECT_GT(rejected, 0u);
}

// Every system call's kind and blob code, pinned: the kinds are stored in
// memory and the codes in blob files, so neither may move when a call is
// added to the table.
TEST(Blob, EverySyscallKeepsItsKindAndBlobCode) {
  // Pins the written name, the in-memory kind and the one-byte blob code of each call.
  struct Case {
    std::string_view name;
    uint64_t kind;
    uint8_t code;
  };
  // Kinds 0–11 use codes 0x00–0x0B. From time.now the codes jump to 0x14, so codes 12–19 are
  // unused and are refused, as the malformed cases for 12 and 19 show. 0x1A is the last code in
  // use.
  const Case cases[] = {
      {"transmit", 0, 0x00},     {"fs.airlock", 1, 0x01},   {"fs.write", 2, 0x02},      {"fs.exists", 3, 0x03},
      {"fs.delete", 4, 0x04},    {"net.fetch", 5, 0x05},    {"net.post", 6, 0x06},      {"net.listen", 7, 0x07},
      {"net.accept", 8, 0x08},   {"net.recv", 9, 0x09},     {"net.send", 10, 0x0A},     {"net.close", 11, 0x0B},
      {"time.now", 12, 0x14},    {"time.format", 13, 0x15}, {"time.diff", 14, 0x16},    {"time.sleep", 15, 0x17},
      {"time.parse", 16, 0x18},  {"time.components", 17, 0x19}, {"net.handoff", 18, 0x1A},
  };
  // A kind added without a row here makes the counts differ and stops the test.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kSyscallKindCount));
  for (const auto& c : cases) {
    EXPECT_EQ(bytecode::syscall_name(c.kind), c.name);
    EXPECT_EQ(instruction_record(make(OpCode::Syscall, c.kind)), bytes({0x50, c.code})) << c.name;
    CompiledProgram p;
    p.chunk.code.push_back(make(OpCode::Syscall, c.kind));
    // Also checks that each code reads back as the same kind, not only that it is written
    // correctly.
    auto back = serialize::deserialize_blob(serialize::serialize_blob(p));
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    EXPECT_EQ(back->chunk.code, p.chunk.code) << c.name;
  }
}

TEST(Blob, CheckStorableRefusesUnknownSyscallKind) {
  // The program that holds every instruction and constant passes the check.
  EXPECT_TRUE(serialize::check_storable(every_instruction_program()).has_value());
  CompiledProgram p;
  // kSyscallKindCount is one past the last kind, the smallest out-of-range value.
  p.chunk.code.push_back(make(OpCode::Syscall, kSyscallKindCount));
  auto status = serialize::check_storable(p);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Unknown syscall kind 19");
  // For the same program, the writer throws std::length_error instead of returning an error text.
  EXPECT_THROW(serialize::serialize_blob(p), std::length_error);
}

TEST(Blob, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Covers the edges a UTF-8 check must reject: above U+10FFFF, surrogates, overlong forms, cut
  // sequences, lone continuation bytes and five-byte forms. U+10FFFF itself is the valid limit.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                 // é
      {"\xF0\x9F\x9A\x80", true},         // U+1F680
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xED\xBF\xBF", false},            // surrogate
      {"\xE0\x80\xAF", false},            // overlong
      {"\xC3", false},                    // cut sequence
      {"\x80", false},                    // lone continuation
      {"\xF8\x88\x80\x80\x80", false},    // five-byte form
      {"ok\xE2\x82", false},              // cut at the end
  };
  // The text is streamed on failure so the failing case can be seen.
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vorlu
