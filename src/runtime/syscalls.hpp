// The system-call table, generated from syscalls.def: what the compiler, the
// permit analysis, the blob and the disassembler know about each call. The
// handlers are the host's (host/syscall_dispatch.cpp reads the same list).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/bytecode.hpp"

namespace vorlu::syscalls {

struct SyscallInfo {
  SyscallKind kind;
  std::string_view name;    // as written: "fs.airlock", "transmit"
  std::string_view module;  // the part before the dot; "" for a bare name
  std::string_view method;  // the part after the dot, or the bare name
  uint8_t args;             // the values it pops
  std::string_view permit;  // "" when the call needs no permit
  uint8_t blob_code;
  bool may_block;
};

namespace detail {
constexpr std::string_view module_of(std::string_view name) {
  auto dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}
constexpr std::string_view method_of(std::string_view name) {
  auto dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}
}  // namespace detail

inline constexpr std::array<SyscallInfo, kSyscallKindCount> kTable{{
#define SYSCALL(kind, name, args, permit, code, blocks, handler) \
  {SyscallKind::kind, name, detail::module_of(name), detail::method_of(name), args, permit, code, blocks},
#include "runtime/syscalls.def"
#undef SYSCALL
}};

/// The row of a kind; the kind must be one of the table's.
constexpr const SyscallInfo& info(SyscallKind kind) { return kTable[static_cast<size_t>(kind)]; }

/// The call written as module.method, or as a bare name when module is "".
constexpr const SyscallInfo* find(std::string_view module, std::string_view method) {
  for (const auto& row : kTable)
    if (row.module == module && row.method == method) return &row;
  return nullptr;
}

/// The kind a blob code stores, if any row has that code.
constexpr std::optional<SyscallKind> kind_for_blob_code(uint8_t code) {
  for (const auto& row : kTable)
    if (row.blob_code == code) return row.kind;
  return std::nullopt;
}

namespace detail {
constexpr bool rows_well_formed() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<size_t>(kTable[i].kind) != i || kTable[i].method.empty()) return false;
    for (size_t j = 0; j < i; ++j)
      if (kTable[j].blob_code == kTable[i].blob_code || kTable[j].name == kTable[i].name) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_well_formed(), "two system calls share a blob code or a name");

}  // namespace vorlu::syscalls
