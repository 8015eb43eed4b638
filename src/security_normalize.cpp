// Input normalization for the security checks.
#include "security.hpp"

namespace vorlu::security {

std::string SecurityEngine::normalize(std::string_view input) const { return std::string(input); }

}  // namespace vorlu::security
