// System-call dispatch: the host's side of the runtime's system port (every
// call's entry point, the sockets an actor is handed and the output service),
// and transmit (its buffered output is the output module's).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <string>
#include <variant>
#include <vector>

#include "host/output.hpp"
#include "host/security.hpp"
#include "host/sockets.hpp"
#include "host/system.hpp"
#include "runtime/syscalls.hpp"
#include "runtime/system_port.hpp"
#include "runtime/vm.hpp"

namespace vorlu {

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

/// The runtime's system port, as the host fills it: the handlers of
/// syscalls.def and the output module.
class HostSystem final : public SystemPort {
 public:
  Status call(VM& vm, SyscallKind kind) override {
    (void)security::SecurityEngine::instance();
    auto index = static_cast<size_t>(kind);
    if (index < std::size(kHandlers)) {
      // A call that may wait on the outside world writes pending output first,
      // so that a program's lines appear before it waits.
      if (syscalls::info(kind).may_block) output::flush();
      return kHandlers[index](vm);
    }
    return std::unexpected("Unknown system call kind " + std::to_string(static_cast<unsigned>(kind)));
  }
  Result<uint64_t> adopt_connection(VM& vm, HandedConnection connection) override {
    return sys::sockets_of(vm).add_connection(connection.release());
  }
  void flush_output() override { output::flush(); }
  void serve_output(const std::atomic<bool>& finished, const std::function<void()>& on_quit) override {
    output::serve(finished, on_quit);
  }
  void wake_output() override { output::wake(); }
};

}  // namespace

namespace host {

void connect() {
  static HostSystem system;
  system_port::connect(system);
}

}  // namespace host

}  // namespace vorlu
