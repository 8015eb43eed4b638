// The driver's pipeline, shared by `launch` and the native builder.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/chunk.hpp"

namespace vorlu {

/// The failure of a pipeline stage: which stage failed and its message.
struct PipelineError {
  enum class Kind { Lex, Parse, Security, Compile, Runtime };
  Kind kind;
  std::string message;
  size_t start = 0, end = 0;  // byte offsets of the offending slice, for Lex
};

/// Lexes, parses, permit-checks and compiles a source text.
std::expected<CompiledProgram, PipelineError> front_end(std::string_view source);

/// The launch pipeline: the front end, then the program run to completion.
std::expected<void, PipelineError> run_source(std::string_view source);

}  // namespace vorlu
