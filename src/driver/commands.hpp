// Commands of the driver beyond `launch` and `compile`, each given the whole
// argument list (program name and command included) and returning the exit
// status.
#pragma once

#include <string>
#include <vector>

namespace vorlu::commands {

/// fmt [--check] FILE...: rewrites each file in the canonical layout; with
/// --check, changes nothing and lists the files that would change.
int fmt(const std::vector<std::string>& args);

/// --help and help [COMMAND]: the commands, their options, the environment
/// and the exit statuses, on standard output.
int help(const std::vector<std::string>& args);

}  // namespace vorlu::commands
