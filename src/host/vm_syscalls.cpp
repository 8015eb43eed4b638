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

/// Calls that may wait on the outside world; pending output goes out first so
/// that a program's lines appear before it waits.
bool may_block(SyscallKind kind) {
  switch (kind) {
    case SyscallKind::NetFetch:
    case SyscallKind::NetPost:
    case SyscallKind::NetListen:
    case SyscallKind::NetAccept:
    case SyscallKind::NetRecv:
    case SyscallKind::NetSend:
    case SyscallKind::TimeSleep:
      return true;
    default:
      return false;
  }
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

Status execute_syscall(VM& vm, SyscallKind kind) {
  (void)security::SecurityEngine::instance();
  if (may_block(kind)) flush_transmit_output();
  switch (kind) {
    case SyscallKind::Transmit: return syscall::transmit(vm);
    case SyscallKind::FsAirlock: return syscall::fs_airlock(vm);
    case SyscallKind::FsWrite: return syscall::fs_write(vm);
    case SyscallKind::FsExists: return syscall::fs_exists(vm);
    case SyscallKind::FsDelete: return syscall::fs_delete(vm);
    case SyscallKind::NetFetch: return syscall::net_fetch(vm);
    case SyscallKind::NetPost: return syscall::net_post(vm);
    case SyscallKind::NetListen: return syscall::net_listen(vm);
    case SyscallKind::NetAccept: return syscall::net_accept(vm);
    case SyscallKind::NetRecv: return syscall::net_recv(vm);
    case SyscallKind::NetSend: return syscall::net_send(vm);
    case SyscallKind::NetClose: return syscall::net_close(vm);
    case SyscallKind::TimeNow: return syscall::time_now(vm);
    case SyscallKind::TimeFormat: return syscall::time_format(vm);
    case SyscallKind::TimeDiff: return syscall::time_diff(vm);
    case SyscallKind::TimeSleep: return syscall::time_sleep(vm);
    case SyscallKind::TimeParse: return syscall::time_parse(vm);
    case SyscallKind::TimeComponents: return syscall::time_components(vm);
  }
  return std::unexpected("Unknown system call kind " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace vorlu
