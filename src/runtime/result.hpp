// Errors as values: every stage and every instruction returns its result or
// one message text, and the first failure ends the stage.
#pragma once

#include <expected>
#include <string>

namespace vorlu {

template <class T>
using Result = std::expected<T, std::string>;  // the failure is one message text
using Status = Result<void>;

}  // namespace vorlu
