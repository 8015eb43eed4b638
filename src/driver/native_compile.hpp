// Native compile: turns a Vorlu source file into a standalone executable that
// embeds the program's bytecode blob and the whole runtime.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "front/pipeline.hpp"

namespace vorlu::native_compile {

/// Runs the front end on the file, writes a build project holding the runtime
/// sources, the blob and a generated entry source into a private temporary
/// directory, builds it with CMake and copies the product to output_path
/// (default "./<program name>"). Returns the output path, or the failure:
/// Lex/Parse/Security/Compile from the front end, Compile for every failure of
/// the native build itself. Prints the progress lines on standard output.
///
/// The build links the runtime library that was built together with this
/// toolchain when it is up to date with the runtime sources; otherwise the
/// project compiles the copied sources itself (much slower).
std::expected<std::string, PipelineError> compile_to_binary(const std::string& source_path,
                                                            const std::optional<std::string>& output_path);

/// The program name of a source path: its file name without the last
/// extension; "output" when the path has no file name or the stem is not UTF-8.
std::string program_name(const std::string& source_path);

}  // namespace vorlu::native_compile
