// Commands of the driver beyond `launch` and `compile`, each given the whole
// argument list (program name and command included) and returning the exit
// status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front/source_map.hpp"
#include "runtime/program_image.hpp"

namespace vorlu::commands {

/// fmt [--check] FILE...: rewrites each file in the canonical layout; with
/// --check, changes nothing and lists the files that would change.
int fmt(const std::vector<std::string>& args);

/// --help and help [COMMAND]: the commands, their options, the environment
/// and the exit statuses, on standard output.
int help(const std::vector<std::string>& args);

/// The listing that `disasm` prints: every instruction of the loaded program
/// with its address, its position in `path`, the operand-stack depth it finds
/// and what the interpreter dispatches there, grouped by body.
std::string disassembly(std::string_view path, std::string_view source, const ProgramImage& image,
                        const SpanTable& spans);

}  // namespace vorlu::commands
