// The front end as one pipeline, from source text to a compiled program:
// lexer, parser, permit analysis and compiler. The driver, the native
// builder, the tests and the fuzz targets all go through it; running the
// program is launch/run.hpp's.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "front/source_map.hpp"
#include "runtime/chunk.hpp"

namespace vorlu {

/// The failure of a pipeline stage: which stage failed and its message.
struct PipelineError {
  enum class Kind { Lex, Parse, Security, Compile, Runtime };
  Kind kind;
  std::string message;
  // Byte offsets of the offending source, end exclusive: the slice that
  // starts no token (Lex), the token the parser stopped at (Parse), the
  // refused resource (Security), the node that failed to compile (Compile).
  size_t start = 0, end = 0;
};

/// The stage of a failure as editors and `check --format json` name it:
/// "lex", "parse", "permit", "compile" or "run".
std::string_view stage_name(PipelineError::Kind kind);

/// Every token of a source text, or the first lexical error as `Lex` with
/// the offending slice in its message ("Unrecognized token: ..."). With
/// `spans`, also the byte span of each token.
std::expected<std::vector<Token>, PipelineError> lex_source(std::string_view source,
                                                            std::vector<SourceSpan>* spans = nullptr);

/// Lexes and parses a source text.
std::expected<Program, PipelineError> parse_source(std::string_view source);

/// The permit analysis: every top-level statement in order, with one context
/// whose grants accumulate; the first refused call is `Security`.
std::expected<void, PipelineError> check_permits(const Program& program);

/// Lexes, parses, permit-checks and compiles a source text; the first failing
/// stage ends it. With `spans`, also gives the source span of every
/// instruction.
std::expected<CompiledProgram, PipelineError> front_end(std::string_view source, SpanTable* spans = nullptr);

}  // namespace vorlu
