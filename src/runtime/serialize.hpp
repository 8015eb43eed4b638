// Bytecode blob: the byte layout that stores a compiled program (chunk and
// function tables) and the strict reader that turns it back into one.
//
// Layout, little-endian, no padding:
//   "VORLU" 0x00, u32 version (2), u32 constant count, constant records,
//   u32 instruction count, instruction records, fn_addresses table, fn_arities table.
// Nothing follows the second table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/chunk.hpp"
#include "runtime/value.hpp"

namespace vorlu::serialize {

inline constexpr std::string_view kBlobMagic = "VORLU";
inline constexpr uint32_t kBlobVersion = 2;

/// The one-byte code that stores a SyscallKind: its row's code in
/// syscalls.def.
uint8_t syscall_code(SyscallKind kind);

/// Whether a program can be stored: every count and text length fits in 32
/// bits, and every Syscall instruction names a known kind. The compiler never
/// produces anything else; the native build checks before writing.
Status check_storable(const CompiledProgram& program);

/// Writes the blob. The program must pass check_storable; anything larger
/// than the format can describe throws std::length_error rather than write a
/// blob that would read back differently.
std::string serialize_blob(const CompiledProgram& program);

/// Reads a blob back into the exact program it was written from. Any
/// malformation (magic, version, unknown tag or syscall code, a record or
/// text running past the end, text that is not UTF-8, a repeated function
/// name, bytes after the second table) is an error text; no partial program
/// is ever returned. Counts are never trusted for allocation.
Result<CompiledProgram> deserialize_blob(std::string_view bytes);

}  // namespace vorlu::serialize
