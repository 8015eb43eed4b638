// Bytecode blob writer and reader.
#include "runtime/serialize.hpp"
#include "runtime/syscalls.hpp"
#include "runtime/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <stdexcept>

namespace vorlu::serialize {
namespace {

// Each constant record starts with one of these tags, and read_constant switches on the same
// values, so changing one here changes the format both ways.
constexpr uint8_t kTagFloat = 0x00, kTagString = 0x01, kTagBoolean = 0x02, kTagVacuum = 0x03,
                  kTagObject = 0x04;
// The fixed bytes before the first constant record: the five magic bytes, one reserved byte, the
// u32 version and the u32 constant count, so 5 + 1 + 4 + 4 = 14.
constexpr size_t kHeaderSize = 14;  // magic, reserved byte, version, constant count

// Reverse of the tag column of bytecode.def: tag byte -> opcode number, or -1.
constexpr std::array<int16_t, 256> make_tag_table() {
  // Every slot starts at -1, so a tag no row uses reads back as "unknown instruction" in
  // read_instruction.
  std::array<int16_t, 256> table{};
  table.fill(-1);
  // Opcode numbers are handed out in row order, so this table agrees with OpCode only while
  // OpCode's enumerators follow the rows of bytecode.def in the same order.
  int16_t op = 0;
#define OPCODE(name, operands, tag, pops, pushes, flow) table[tag] = op++;
#include "runtime/bytecode.def"
#undef OPCODE
  return table;
}
constexpr std::array<int16_t, 256> kOpForTag = make_tag_table();

// Every tag of the list must be distinct, or the reverse table lost one.
constexpr bool tags_distinct() {
  // If two rows share a tag, the later row overwrites the earlier one, leaving fewer than
  // kOpCodeCount slots mapped, and the static_assert below fails the build.
  int mapped = 0;
  for (int16_t op : kOpForTag) mapped += op >= 0;
  return mapped == kOpCodeCount;
}
static_assert(tags_distinct(), "two instructions share a blob tag");

// Formats a byte as two upper-case hex digits after "0x"; a byte of 10 becomes "0x0A".
std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

/// A name in double quotes, control characters escaped, for error texts.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// -- writing ------------------------------------------------------------------

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// Least significant byte first: 0x01020304 is written as 04 03 02 01, the order Reader::u32 puts
// back together.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Every count and length in the format is a u32; a larger size throws rather than being cut to its
// low 32 bits, which would read back as a different program.
uint32_t checked_u32(size_t n, const char* what) {
  if (n > UINT32_MAX) throw std::length_error(std::string("bytecode blob cannot store ") + what);
  return static_cast<uint32_t>(n);
}

// A text is a u32 byte length followed by the raw bytes, with no terminator; Reader::text reads
// the same shape back.
void put_text(std::string& out, std::string_view text, const char* what) {
  put_u32(out, checked_u32(text.size(), what));
  out.append(text);
}

void put_constant(std::string& out, const Value& v) {
  switch (v.type()) {
    case ValueType::Float:
      put_u8(out, kTagFloat);
      // The double's bit pattern is stored unchanged, so the value read back by bit_cast in
      // read_constant has identical bits.
      put_u64(out, std::bit_cast<uint64_t>(v.as_float()));
      break;
    case ValueType::String:
      put_u8(out, kTagString);
      put_text(out, v.as_string(), "a text this long");
      break;
    case ValueType::Boolean:
      put_u8(out, kTagBoolean);
      put_u8(out, v.as_bool() ? 1 : 0);
      break;
    case ValueType::Vacuum:
      put_u8(out, kTagVacuum);
      break;
    case ValueType::Object:
      put_u8(out, kTagObject);
      put_u64(out, v.as_object());
      break;
  }
}

// A Syscall is two bytes, its tag and a one-byte code. Every other instruction is its tag followed
// by operand_count 8-byte operands, whatever their values.
void put_instruction(std::string& out, const Instruction& in) {
  put_u8(out, bytecode::blob_tag(in.op));
  // The in-memory kind number is translated to its stored code, so the two numberings can differ;
  // a kind outside the known range throws rather than index past the syscall table.
  if (in.op == OpCode::Syscall) {
    if (in.a() >= static_cast<uint64_t>(kSyscallKindCount))
      throw std::length_error("bytecode blob cannot store syscall kind " + std::to_string(in.a()));
    put_u8(out, syscall_code(static_cast<SyscallKind>(in.a())));
    return;
  }
  for (int i = 0, n = bytecode::operand_count(in.op); i < n; ++i) put_u64(out, in.operands[i]);
}

/// Entries are written in name order, so the same program always gives the
/// same bytes (readers accept any order).
void put_table(std::string& out, const FunctionTable& table) {
  // The pointers are sorted by name, not the entries, so nothing in the table is copied; equal
  // names cannot occur because the table is keyed by name.
  put_u32(out, checked_u32(table.size(), "this many functions"));
  std::vector<const FunctionTable::value_type*> entries;
  entries.reserve(table.size());
  for (const auto& entry : table) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    put_text(out, entry->first, "a function name this long");
    put_u64(out, entry->second);
  }
}

// -- reading ------------------------------------------------------------------

/// A cursor over the blob. Every read checks the bytes left first, so a
/// count or length can never make the reader look past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  // Never negative, because each read first asks need(), and pos_ only grows by the amount that
  // need() has just allowed.
  size_t left() const { return bytes_.size() - pos_; }

  // Errors name what was being read and where. A u32 read with 2 bytes left at byte 40 yields
  // "Truncated blob: version at byte 40 needs 4 bytes, 2 left".
  Status need(size_t n, const char* what) const {
    if (n <= left()) return {};
    return std::unexpected("Truncated blob: " + std::string(what) + " at byte " + std::to_string(pos_) +
                           " needs " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
  }

  Result<uint8_t> u8(const char* what) {
    if (auto ok = need(1, what); !ok) return std::unexpected(ok.error());
    return static_cast<uint8_t>(bytes_[pos_++]);
  }

  Result<uint32_t> u32(const char* what) {
    if (auto ok = need(4, what); !ok) return std::unexpected(ok.error());
    uint32_t v = 0;
    // The byte is cast to uint8_t before widening so that a char that is signed cannot sign-extend
    // into the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }

  Result<uint64_t> u64(const char* what) {
    if (auto ok = need(8, what); !ok) return std::unexpected(ok.error());
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }

  /// A u32 length followed by that many bytes of UTF-8 text.
  Result<std::string_view> text(const char* what) {
    // The UTF-8 error reports the offset after the length prefix, where the text bytes begin,
    // saved before any bytes are consumed.
    auto len = u32(what);
    if (!len) return std::unexpected(len.error());
    size_t start = pos_;
    // The length is checked against the bytes left before substr, so a length of 4 billion in a
    // short blob is a truncation error, not an allocation.
    if (auto ok = need(*len, what); !ok) return std::unexpected(ok.error());
    std::string_view t = bytes_.substr(pos_, *len);
    // pos_ only advances once the text is valid, and the returned view points into the caller's
    // buffer.
    if (!utf8::is_valid(t))
      return std::unexpected(std::string(what) + " at byte " + std::to_string(start) + " is not valid UTF-8");
    pos_ += *len;
    return t;
  }

  /// How many records of at least min_size bytes can still follow: a bound on
  /// what a count may reserve, whatever the count claims.
  size_t capacity_for(uint32_t count, size_t min_size) const {
    // With a count of 1,000,000, 24 bytes left and a min_size of 12, this reserves 2, so a lying
    // count cannot force a large allocation.
    return std::min<size_t>(count, left() / min_size);
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

Status read_header(Reader& r) {
  // A wrong start is reported as such even when the blob is also short.
  for (char expected : kBlobMagic) {
    auto b = r.u8("magic");
    if (!b) return std::unexpected(b.error());
    if (static_cast<char>(*b) != expected) return std::unexpected(std::string("Not a Vorlu bytecode blob: bad magic"));
  }
  // The reserved byte must be zero, so a blob whose header uses that byte is rejected here rather
  // than silently misread.
  auto reserved = r.u8("header");
  if (!reserved) return std::unexpected(reserved.error());
  if (*reserved != 0) return std::unexpected("Bad reserved header byte " + hex_byte(*reserved));
  auto version = r.u32("version");
  if (!version) return std::unexpected(version.error());
  if (*version != kBlobVersion)
    return std::unexpected("Unsupported blob version " + std::to_string(*version) + " (expected " +
                           std::to_string(kBlobVersion) + ")");
  return {};
}

Result<Value> read_constant(Reader& r) {
  // The offset is taken before the tag so that an unknown-tag error points at the tag byte itself.
  size_t at = r.offset();
  auto tag = r.u8("constant tag");
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kTagFloat: {
      auto bits = r.u64("float constant");
      if (!bits) return std::unexpected(bits.error());
      return Value::number(std::bit_cast<double>(*bits));
    }
    case kTagString: {
      auto text = r.text("string constant");
      if (!text) return std::unexpected(text.error());
      return Value::string(*text);
    }
    case kTagBoolean: {
      size_t byte_at = r.offset();
      auto b = r.u8("boolean constant");
      if (!b) return std::unexpected(b.error());
      // Only 0 and 1 are accepted, so each boolean has a single stored form and reading then
      // writing gives the same bytes.
      if (*b > 1) return std::unexpected("Bad boolean byte " + hex_byte(*b) + " at byte " + std::to_string(byte_at));
      return Value::boolean(*b == 1);
    }
    case kTagVacuum:
      return Value::vacuum();
    case kTagObject: {
      auto index = r.u64("object constant");
      if (!index) return std::unexpected(index.error());
      return Value::object(*index);
    }
    default:
      return std::unexpected("Unknown constant tag " + hex_byte(*tag) + " at byte " + std::to_string(at));
  }
}

// The lookup goes by the stored code, the reverse of syscall_code; a code with no row is reported
// with the offset of the code byte.
Result<SyscallKind> kind_for_code(uint8_t code, size_t at) {
  if (auto kind = syscalls::kind_for_blob_code(code)) return *kind;
  return std::unexpected("Unknown syscall code " + std::to_string(code) + " at byte " + std::to_string(at));
}

Result<Instruction> read_instruction(Reader& r) {
  size_t at = r.offset();
  auto tag = r.u8("instruction tag");
  if (!tag) return std::unexpected(tag.error());
  // An index into the reverse table built at compile time; any byte value is a valid index, since
  // the table has 256 slots.
  int16_t op_number = kOpForTag[*tag];
  if (op_number < 0) return std::unexpected("Unknown instruction tag " + hex_byte(*tag) + " at byte " + std::to_string(at));
  // The operands start zeroed, so a Syscall fills only operands[0] and the rest stay 0, just as
  // they must have been for a written Syscall.
  Instruction in{static_cast<OpCode>(op_number), {}};
  if (in.op == OpCode::Syscall) {
    size_t code_at = r.offset();
    auto code = r.u8("syscall code");
    if (!code) return std::unexpected(code.error());
    auto kind = kind_for_code(*code, code_at);
    if (!kind) return std::unexpected(kind.error());
    in.operands[0] = static_cast<uint64_t>(*kind);
    return in;
  }
  for (int i = 0, n = bytecode::operand_count(in.op); i < n; ++i) {
    auto operand = r.u64("instruction operand");
    if (!operand) return std::unexpected(operand.error());
    in.operands[i] = *operand;
  }
  return in;
}

Result<FunctionTable> read_table(Reader& r, const char* table_name) {
  auto count = r.u32("function table count");
  if (!count) return std::unexpected(count.error());
  FunctionTable table;
  // The minimum entry size is a 4-byte length (empty name) plus an 8-byte value.
  table.reserve(r.capacity_for(*count, 4 + 8));
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = r.text("function name");
    if (!name) return std::unexpected(name.error());
    auto value = r.u64("function table value");
    if (!value) return std::unexpected(value.error());
    // emplace reports a name it did not insert, so a repeated name is an error instead of silently
    // keeping the first value.
    if (!table.emplace(std::string(*name), *value).second)
      return std::unexpected("Duplicate function name " + quote(*name) + " in " + table_name);
  }
  return table;
}

}  // namespace

uint8_t syscall_code(SyscallKind kind) { return syscalls::info(kind).blob_code; }

// Runs the same checks serialize_blob enforces by throwing, but returns an error text instead, so
// a caller can refuse to write before any bytes exist.
Status check_storable(const CompiledProgram& program) {
  auto too_many = [](size_t n, const char* what) -> Status {
    if (n <= UINT32_MAX) return {};
    return std::unexpected("Program too large for a bytecode blob: " + std::to_string(n) + " " + what);
  };
  const Chunk& chunk = program.chunk;
  if (auto ok = too_many(chunk.constants.size(), "constants"); !ok) return ok;
  if (auto ok = too_many(chunk.code.size(), "instructions"); !ok) return ok;
  // Only string constants carry a length; the other constant kinds have a fixed size.
  for (const Value& v : chunk.constants)
    if (v.is_string())
      if (auto ok = too_many(v.as_string().size(), "bytes in one text"); !ok) return ok;
  for (const Instruction& in : chunk.code)
    if (in.op == OpCode::Syscall && in.a() >= static_cast<uint64_t>(kSyscallKindCount))
      return std::unexpected("Unknown syscall kind " + std::to_string(in.a()));
  // Both tables are stored in the same shape, so they are checked alike, for the entry count and
  // for each name's length.
  for (const FunctionTable* table : {&program.fn_addresses, &program.fn_arities}) {
    if (auto ok = too_many(table->size(), "functions"); !ok) return ok;
    for (const auto& entry : *table)
      if (auto ok = too_many(entry.first.size(), "bytes in one function name"); !ok) return ok;
  }
  return {};
}

std::string serialize_blob(const CompiledProgram& program) {
  const Chunk& chunk = program.chunk;
  std::string out;
  // An estimate that assumes about 9 bytes per record (a tag and one 8-byte value); it sets only
  // capacity, and the string grows past it when needed.
  out.reserve(kHeaderSize + 4 + chunk.constants.size() * 9 + chunk.code.size() * 9);
  // The write order here is the exact order deserialize_blob reads in; moving a section breaks
  // reading unless the reader moves with it.
  out.append(kBlobMagic);
  put_u8(out, 0);
  put_u32(out, kBlobVersion);
  put_u32(out, checked_u32(chunk.constants.size(), "this many constants"));
  for (const Value& v : chunk.constants) put_constant(out, v);
  put_u32(out, checked_u32(chunk.code.size(), "this many instructions"));
  for (const Instruction& in : chunk.code) put_instruction(out, in);
  put_table(out, program.fn_addresses);
  put_table(out, program.fn_arities);
  return out;
}

Result<CompiledProgram> deserialize_blob(std::string_view bytes) {
  Reader r(bytes);
  if (auto ok = read_header(r); !ok) return std::unexpected(ok.error());

  CompiledProgram program;
  auto constant_count = r.u32("constant count");
  if (!constant_count) return std::unexpected(constant_count.error());
  // A constant record is at least one byte (a vacuum tag), so at most left() constants can follow.
  program.chunk.constants.reserve(r.capacity_for(*constant_count, 1));
  for (uint32_t i = 0; i < *constant_count; ++i) {
    auto v = read_constant(r);
    if (!v) return std::unexpected(v.error());
    program.chunk.constants.push_back(std::move(*v));
  }

  auto instruction_count = r.u32("instruction count");
  if (!instruction_count) return std::unexpected(instruction_count.error());
  // An instruction with no operands is a single tag byte, so one byte is the bound here.
  program.chunk.code.reserve(r.capacity_for(*instruction_count, 1));
  for (uint32_t i = 0; i < *instruction_count; ++i) {
    auto in = read_instruction(r);
    if (!in) return std::unexpected(in.error());
    program.chunk.code.push_back(*in);
  }

  auto addresses = read_table(r, "fn_addresses");
  if (!addresses) return std::unexpected(addresses.error());
  auto arities = read_table(r, "fn_arities");
  if (!arities) return std::unexpected(arities.error());
  // Bytes after the second table mean a damaged or mismatched blob, so they are rejected even
  // though the program would already be complete.
  if (r.left() != 0)
    return std::unexpected(std::to_string(r.left()) + " trailing bytes after the function tables at byte " +
                           std::to_string(r.offset()));
  // The tables are moved into the program only after every check has passed; any earlier error
  // returns before the program is handed back.
  program.fn_addresses = std::move(*addresses);
  program.fn_arities = std::move(*arities);
  return program;
}

}  // namespace vorlu::serialize
