// Placeholder system calls; replaced by the real implementations.
#include "value.hpp"

namespace vorlu {
class VM;
namespace syscall {

Status net_fetch(VM&) { return std::unexpected("not implemented"); }
Status net_post(VM&) { return std::unexpected("not implemented"); }
Status net_listen(VM&) { return std::unexpected("not implemented"); }
Status net_accept(VM&) { return std::unexpected("not implemented"); }
Status net_recv(VM&) { return std::unexpected("not implemented"); }
Status net_send(VM&) { return std::unexpected("not implemented"); }
Status net_close(VM&) { return std::unexpected("not implemented"); }

}  // namespace syscall
}  // namespace vorlu
