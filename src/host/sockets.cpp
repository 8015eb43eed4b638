// TCP sockets of one actor: the handle tables and their lifetime.
#include "host/sockets.hpp"

#include <unistd.h>

#include "runtime/vm.hpp"

namespace vorlu::sys {

Sockets::~Sockets() {
  for (int fd : listeners_)
    if (fd >= 0) ::close(fd);
  for (int fd : connections_)
    if (fd >= 0) ::close(fd);
}

uint64_t Sockets::add_listener(int fd) {
  listeners_.push_back(fd);
  return listeners_.size() - 1;
}

uint64_t Sockets::add_connection(int fd) {
  connections_.push_back(fd);
  return connections_.size() - 1;
}

void Sockets::close(uint64_t handle) {
  std::vector<int>* table = handle < connections_.size() ? &connections_
                            : handle < listeners_.size() ? &listeners_
                                                         : nullptr;
  if (table && (*table)[handle] >= 0) {
    ::close((*table)[handle]);
    (*table)[handle] = -1;
  }
}

void SocketsDeleter::operator()(Sockets* sockets) const noexcept { delete sockets; }

Sockets& sockets_of(VM& vm) {
  if (!vm.sockets) vm.sockets.reset(new Sockets());
  return *vm.sockets;
}

}  // namespace vorlu::sys
