// Native compile: turns a Vorlu source file into a standalone executable that
// embeds the program's bytecode blob and the whole runtime.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "front/pipeline.hpp"

namespace vorlu::native_compile {

/// A failure of compile_to_binary: the error to report and, when a failed
/// build step left its project in place for inspection, where it is.
struct CompileFailure {
  PipelineError error;
  std::string kept_project;  // empty when nothing was kept
};

/// Runs the front end on the file and writes the executable to output_path
/// (default "./<program name>"): a copy of the prebuilt runner found beside
/// this executable, followed by the program's blob and its trailer, written
/// to a temporary file in the output's folder and renamed into place. Without
/// a usable runner it says so on standard error and builds the executable
/// from the runtime sources with CMake in a private temporary directory.
/// Returns the output path, or the failure: Lex/Parse/Security/Compile from
/// the front end, Compile for every failure of the native build itself.
/// Prints the progress lines on standard output.
///
/// While a CMake build runs, SIGTERM, SIGINT and SIGHUP end the build's
/// process group and remove the build directory before this process ends by
/// the same signal.
std::expected<std::string, CompileFailure> compile_to_binary(const std::string& source_path,
                                                             const std::optional<std::string>& output_path);

/// The program name of a source path: its file name without the last
/// extension; "output" when the path has no file name or the stem is not UTF-8.
std::string program_name(const std::string& source_path);

}  // namespace vorlu::native_compile
