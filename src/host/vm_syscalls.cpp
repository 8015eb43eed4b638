// System-call dispatch: the shared entry point of every call, the printed form
// of values, and transmit with its process-wide output buffer.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <string>
#include <variant>
#include <vector>

#include "host/security.hpp"
#include "runtime/syscalls.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

/// Standard output as the actors share it. Lines are appended whole under the
/// lock, so lines of different actors never interleave, and written out when
/// the buffer is large, when a slice ends, before a call that may block, and
/// before the process exits. On a terminal every line goes out at once, so a
/// person watching a long computation sees its progress as it is printed.
struct Output {
  std::mutex lock;
  std::string buffer;
  std::atomic<bool> pending{false};  // buffer non-empty; read without the lock
  bool exit_hook = false;
  bool interactive = isatty(STDOUT_FILENO) == 1;
};

Output& output() {
  static Output* out = new Output;  // never destroyed: threads may print during exit
  return *out;
}

constexpr size_t kFlushAt = size_t{1} << 16;

void write_out(std::string& buffer) {
  if (buffer.empty()) return;
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  std::fflush(stdout);
  buffer.clear();
}

void flush_at_exit() { flush_transmit_output(); }

void emit_line(std::string line) {
  line += '\n';
  Output& out = output();
  std::lock_guard guard(out.lock);
  if (!out.exit_hook) {
    out.exit_hook = true;
    std::atexit(flush_at_exit);
  }
  if (out.buffer.empty() && line.size() >= kFlushAt) {
    write_out(line);
    return;
  }
  out.buffer += line;
  if (out.interactive || out.buffer.size() >= kFlushAt) write_out(out.buffer);
  out.pending = !out.buffer.empty();
}

}  // namespace

void flush_transmit_output() {
  Output& out = output();
  if (!out.pending) return;
  std::lock_guard guard(out.lock);
  write_out(out.buffer);
  out.pending = false;
}

std::string VM::format_for_print(const Value& v) const {
  if (!v.is_object()) return value::format_for_print(v, Heap{});
  const gc::HeapObject* o = gc::object_at(heap_, v.as_object());
  if (!o) return "Object(" + std::to_string(v.as_object()) + ")";
  if (const auto* c = std::get_if<CapsuleObj>(o)) return value::print_capsule(*c);
  if (const auto* l = std::get_if<ListObj>(o)) return value::debug_list(l->items);
  return gc::debug(*o);
}

namespace syscall {

Status transmit(VM& vm) {
  auto v = vm.pop();
  if (!v) return std::unexpected(std::move(v.error()));
  emit_line(vm.format_for_print(*v));
  vm.push(Value());
  return {};
}

}  // namespace syscall

namespace {
using Handler = Status (*)(VM&);
constexpr Handler kHandlers[] = {
#define SYSCALL(kind, name, permit, code, blocks, handler) &syscall::handler,
#include "runtime/syscalls.def"
#undef SYSCALL
};
static_assert(std::size(kHandlers) == kSyscallKindCount);
}  // namespace

Status execute_syscall(VM& vm, SyscallKind kind) {
  (void)security::SecurityEngine::instance();
  auto index = static_cast<size_t>(kind);
  if (index < std::size(kHandlers)) {
    // A call that may wait on the outside world writes pending output first,
    // so that a program's lines appear before it waits.
    if (syscalls::info(kind).may_block) flush_transmit_output();
    return kHandlers[index](vm);
  }
  return std::unexpected("Unknown system call kind " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace vorlu
