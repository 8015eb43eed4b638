// TCP sockets of one actor: the handle tables behind net.listen, net.accept,
// net.recv, net.send and net.close. The VM holds them as an opaque handle
// (VM::sockets) and never sees their layout.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlu {
class VM;
}

namespace vorlu::sys {

/// The sockets one actor has opened, in two tables indexed by the handles
/// scripts see. Listeners and connections count up separately from 0; a
/// handle is never reused, and a closed one stays closed. Whatever is still
/// open is closed when the tables are destroyed, that is when the actor ends.
class Sockets {
 public:
  Sockets() = default;
  ~Sockets();
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  /// Takes over an open descriptor; returns its handle.
  uint64_t add_listener(int fd);
  uint64_t add_connection(int fd);
  /// The open descriptor a handle names, or -1 (never opened, or closed).
  int listener(uint64_t handle) const { return open_entry(listeners_, handle); }
  int connection(uint64_t handle) const { return open_entry(connections_, handle); }
  /// Closes what a handle names. Connections come first: a number that is a
  /// connection handle names that connection, even once it is closed, and a
  /// listener only beyond them. A handle that names nothing open is ignored.
  void close(uint64_t handle);

 private:
  static int open_entry(const std::vector<int>& table, uint64_t handle) {
    return handle < table.size() ? table[handle] : -1;
  }

  std::vector<int> listeners_, connections_;  // descriptors; -1 once closed
};

/// The sockets of the actor that runs on vm, made on its first network call.
Sockets& sockets_of(VM& vm);

}  // namespace vorlu::sys
