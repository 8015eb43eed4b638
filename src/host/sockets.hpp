// TCP sockets of one actor: the handle tables behind net.listen, net.accept,
// net.recv, net.send, net.close and net.handoff. The VM holds them as its
// ActorResources (VM::host_resources) and never sees their layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu::sys {

/// The sockets one actor has opened, in two tables indexed by the handles
/// scripts see. Listeners and connections count up separately from 0; a
/// handle is never reused, and a closed one stays closed. Only open entries
/// take memory, so an actor that serves connection after connection keeps a
/// table as small as the number it has open. Whatever is still open is
/// closed when the tables are destroyed, that is when the actor ends.
/// Descriptors are non-blocking: the calls wait for readiness, not in the
/// operation.
class Sockets final : public ActorResources {
 public:
  Sockets() = default;
  ~Sockets() override;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  /// Takes over an open descriptor; returns its handle.
  uint64_t add_listener(int fd) { return listeners_.add(fd); }
  uint64_t add_connection(int fd) { return connections_.add(fd); }
  /// The open descriptor a handle names, or -1 (never opened, or closed).
  int listener(uint64_t handle) const { return listeners_.find(handle); }
  int connection(uint64_t handle) const { return connections_.find(handle); }
  /// Closes what a handle names. Connections come first: a number that is a
  /// connection handle names that connection, even once it is closed, and a
  /// listener only beyond them. A handle that names nothing open is ignored.
  void close(uint64_t handle);
  /// Takes an open connection out of the table without closing it (its entry
  /// counts as closed from now on); -1 when the handle names no open one.
  int take_connection(uint64_t handle) { return connections_.take(handle); }

  /// How many entries hold an open descriptor.
  size_t open_count() const { return listeners_.open.size() + connections_.open.size(); }

 private:
  /// Handles issued so far, and the open entries by handle (ascending, since
  /// handles are issued in order).
  struct Table {
    uint64_t issued = 0;
    std::vector<std::pair<uint64_t, int>> open;

    uint64_t add(int fd);
    int find(uint64_t handle) const;
    int take(uint64_t handle);
  };

  Table listeners_, connections_;
};

/// The sockets of the actor that runs on vm, made on its first network call.
Sockets& sockets_of(VM& vm);

}  // namespace vorlu::sys
