// TCP sockets of one actor: the handle tables and their lifetime.
#include "host/sockets.hpp"

#include <unistd.h>

#include <algorithm>

#include "runtime/vm.hpp"

namespace vorlu::sys {
namespace {

/// The entry of a handle in a table's open entries, or end().
template <class Open>
auto entry_of(Open& open, uint64_t handle) {
  auto it = std::lower_bound(open.begin(), open.end(), handle, [](const auto& e, uint64_t h) { return e.first < h; });
  return it != open.end() && it->first == handle ? it : open.end();
}

}  // namespace

Sockets::~Sockets() {
  for (auto& [handle, fd] : listeners_.open) ::close(fd);
  for (auto& [handle, fd] : connections_.open) ::close(fd);
}

uint64_t Sockets::Table::add(int fd) {
  open.emplace_back(issued, fd);
  return issued++;
}

int Sockets::Table::find(uint64_t handle) const {
  auto it = entry_of(open, handle);
  return it != open.end() ? it->second : -1;
}

int Sockets::Table::take(uint64_t handle) {
  auto it = entry_of(open, handle);
  if (it == open.end()) return -1;
  int fd = it->second;
  open.erase(it);
  // A burst of connections handed on leaves its memory behind otherwise.
  if (open.capacity() > 16 && open.size() < open.capacity() / 4) open.shrink_to_fit();
  return fd;
}

void Sockets::close(uint64_t handle) {
  Table* table = handle < connections_.issued ? &connections_ : handle < listeners_.issued ? &listeners_ : nullptr;
  if (!table) return;
  int fd = table->take(handle);
  if (fd >= 0) ::close(fd);
}

Sockets& sockets_of(VM& vm) {
  // The sockets are the one resource the host keeps for an actor.
  if (!vm.host_resources) vm.host_resources = std::make_unique<Sockets>();
  return static_cast<Sockets&>(*vm.host_resources);
}

}  // namespace vorlu::sys
