// System-call dispatch: the shared entry point of every call, the printed form
// of values, and transmit (its buffered output is the output module's).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <string>
#include <variant>
#include <vector>

#include "host/output.hpp"
#include "host/security.hpp"
#include "runtime/syscalls.hpp"
#include "runtime/vm.hpp"

namespace vorlu {

void flush_transmit_output() { output::flush(); }

void serve_transmit_output(const std::atomic<bool>& finished, const std::function<void()>& on_quit) {
  output::serve(finished, on_quit);
}

void wake_transmit_output() { output::wake(); }

std::string VM::format_for_print(const Value& v) const {
  if (!v.is_object()) return value::format_for_print(v);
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
  output::write_line(vm.format_for_print(*v));
  vm.push(Value());
  return {};
}

}  // namespace syscall

namespace {
using Handler = Status (*)(VM&);
constexpr Handler kHandlers[] = {
#define SYSCALL(kind, name, args, permit, code, blocks, handler) &syscall::handler,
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
