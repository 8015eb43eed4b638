// Placeholder system calls; replaced by the real implementations.
#include "value.hpp"

namespace vorlu {
class VM;
namespace syscall {

Status time_now(VM&) { return std::unexpected("not implemented"); }
Status time_format(VM&) { return std::unexpected("not implemented"); }
Status time_diff(VM&) { return std::unexpected("not implemented"); }
Status time_sleep(VM&) { return std::unexpected("not implemented"); }
Status time_parse(VM&) { return std::unexpected("not implemented"); }
Status time_components(VM&) { return std::unexpected("not implemented"); }

}  // namespace syscall
}  // namespace vorlu
