// The host's side of the runtime's system port: the handler of every system
// call, and the call that connects them and the program's output to the
// runtime.
#pragma once

#include "runtime/vm.hpp"

namespace vorlu {

namespace host {

/// Connects the host's system calls, its socket tables (for connections
/// handed between actors) and its output service to the runtime (see
/// runtime/system_port.hpp). Call before a program runs; calling it again
/// changes nothing.
void connect();

}  // namespace host

namespace syscall {
// The handlers named in syscalls.def. Each pops its own arguments and pushes
// its result; a failure returns the call's error text.
#define SYSCALL(kind, name, args, permit, code, blocks, handler) Status handler(VM&);
#include "runtime/syscalls.def"
#undef SYSCALL
}  // namespace syscall

}  // namespace vorlu
