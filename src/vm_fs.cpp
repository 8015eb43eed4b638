// Placeholder system calls; replaced by the real implementations.
#include "value.hpp"

namespace vorlu {
class VM;
namespace syscall {

Status fs_airlock(VM&) { return std::unexpected("not implemented"); }
Status fs_write(VM&) { return std::unexpected("not implemented"); }
Status fs_exists(VM&) { return std::unexpected("not implemented"); }
Status fs_delete(VM&) { return std::unexpected("not implemented"); }

}  // namespace syscall
}  // namespace vorlu
