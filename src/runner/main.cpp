// The prebuilt runner: the runtime without the front end. `vorlu compile`
// makes a program's executable by appending its bytecode blob and a trailer
// to a copy of this file; at start-up the copy reads them back from its own
// file and runs the program, as `launch` does after compilation.
#include <string>

#include "host/output.hpp"
#include "runner/program_trailer.hpp"
#include "runner/run_program.hpp"

int main() {
  vorlu::output::claim_standard_streams();
  auto blob = vorlu::runner::read_embedded_blob();
  if (!blob) return vorlu::runner::run_blob(std::unexpected(blob.error()));
  return vorlu::runner::run_blob(std::string_view(*blob));
}
