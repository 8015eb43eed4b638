// Running a compiled program as an executable made by `vorlu compile` does:
// read the blob back, run it on the actor scheduler, and report a failure
// with the executable's own lines and statuses.
#pragma once

#include <string_view>

#include "runtime/result.hpp"

namespace vorlu::runner {

/// Loads and runs the program stored in blob (or reports why there is none):
///   "[X] Cannot load bytecode: <why>" and 1 when it cannot be loaded,
///   "[X] Runtime: <error>" and 1 when the run fails to start,
///   "[X] Cannot write to standard output: ..." and 1 when its output was lost,
///   0 otherwise. Call after output::claim_standard_streams().
int run_blob(const Result<std::string_view>& blob);

}  // namespace vorlu::runner
