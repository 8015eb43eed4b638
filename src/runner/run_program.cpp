// Running a compiled program: the executable's side of `vorlu compile`.
#include "runner/run_program.hpp"

#include <cstdio>
#include <utility>

#include "host/output.hpp"
#include "host/system.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/serialize.hpp"

namespace vorlu::runner {

// A load failure passed in is reported like one from deserializing, so main can hand its trailer
// error straight through; the exit status is 0 only when the program both runs and finishes its
// output without error.
int run_blob(const Result<std::string_view>& blob) {
  auto program = blob ? serialize::deserialize_blob(*blob) : Result<CompiledProgram>(std::unexpected(blob.error()));
  if (!program) {
    std::fprintf(stderr, "[X] Cannot load bytecode: %s\n", program.error().c_str());
    return 1;
  }
  host::connect();
  auto status = Scheduler::create(std::move(*program))->run_to_completion();
  // Output is finished even after a failed run; a runtime error is reported in preference to an
  // output error.
  auto written = output::finish();
  if (!status) {
    std::fprintf(stderr, "[X] Runtime: %s\n", status.error().c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "[X] %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vorlu::runner
