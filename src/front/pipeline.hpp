// The pipeline from source text to a finished run: lexer, parser, permit
// analysis and compiler (the front end), then the scheduler. The driver, the
// native builder, the tests and the fuzz targets all go through it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "runtime/chunk.hpp"

namespace vorlu {

/// The failure of a pipeline stage: which stage failed and its message.
struct PipelineError {
  enum class Kind { Lex, Parse, Security, Compile, Runtime };
  Kind kind;
  std::string message;
  size_t start = 0, end = 0;  // byte offsets of the offending slice, for Lex
};

/// Every token of a source text, or the first lexical error as `Lex` with
/// the offending slice in its message ("Unrecognized token: ...").
std::expected<std::vector<Token>, PipelineError> lex_source(std::string_view source);

/// Lexes and parses a source text.
std::expected<Program, PipelineError> parse_source(std::string_view source);

/// The permit analysis: every top-level statement in order, with one context
/// whose grants accumulate; the first refused call is `Security`.
std::expected<void, PipelineError> check_permits(const Program& program);

/// Lexes, parses, permit-checks and compiles a source text; the first failing
/// stage ends it.
std::expected<CompiledProgram, PipelineError> front_end(std::string_view source);

/// The launch pipeline: the front end, then the program run to completion.
std::expected<void, PipelineError> run_source(std::string_view source);

}  // namespace vorlu
