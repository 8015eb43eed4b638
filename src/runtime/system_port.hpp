// The system port: how the runtime reaches the world outside the process (the
// system calls, the sockets an actor is handed and the program's buffered
// output). The runtime declares it
// and calls through it; the host layer implements it, and whoever assembles a
// program (the launch layer, a native program's entry, a test's main)
// connects the host's before a program runs. The runtime so never links
// against the layer above it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/bytecode.hpp"
#include "runtime/result.hpp"
#include "runtime/value.hpp"

namespace vorlu {

class VM;

class SystemPort {
 public:
  /// Pops the call's arguments, performs it and pushes its one result; on
  /// failure returns the call's error text (nothing pushed).
  virtual Status call(VM& vm, SyscallKind kind) = 0;
  /// Takes a connection another actor handed over into `vm`'s socket
  /// table; returns its handle there.
  virtual Result<uint64_t> adopt_connection(VM& vm, HandedConnection connection) = 0;
  /// Writes out everything transmit has buffered.
  virtual void flush_output() = 0;
  /// Keeps the buffered output flowing on the calling thread until
  /// `finished` is set and wake_output() is called; with `on_quit`, SIGQUIT
  /// calls it on this thread and ends nothing.
  virtual void serve_output(const std::atomic<bool>& finished, const std::function<void()>& on_quit) = 0;
  /// Makes serve_output look at its flag again. @threadsafe
  virtual void wake_output() = 0;

 protected:
  ~SystemPort() = default;
};

namespace system_port {

/// The port in use (read inline: every system call goes through it).
extern std::atomic<SystemPort*> current;

/// Makes `port` the one every VM uses from now on. Call before any program
/// runs; the port must outlive every program.
void connect(SystemPort& port);

/// The connected port; until one is connected, a port whose every call fails
/// with "no system calls connected" and which has no output to serve.
inline SystemPort& connected() { return *current.load(); }

}  // namespace system_port
}  // namespace vorlu
