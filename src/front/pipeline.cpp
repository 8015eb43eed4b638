// The front-end pipeline: the only module that sees every front-end stage
// together.
#include "front/pipeline.hpp"

#include <utility>
#include <vector>

#include "front/analyzer.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/value.hpp"

namespace vorlu {

namespace {
// Copies the span's start and end into the error's byte offsets, so every stage reports its
// location the same way.
PipelineError located(PipelineError::Kind kind, std::string message, SourceSpan span) {
  return PipelineError{kind, std::move(message), span.start, span.end};
}

/// Parses the tokens; a failure names the token where the parser stopped.
std::expected<Program, PipelineError> parse_tokens(std::vector<Token> tokens, std::vector<SourceSpan> spans) {
  // The parser owns the tokens and their spans; error_span must be read from this same object
  // after parse fails, since it records where the parse stopped.
  Parser parser(std::move(tokens), std::move(spans));
  auto program = parser.parse();
  if (!program) return std::unexpected(located(PipelineError::Kind::Parse, std::move(program.error()), parser.error_span()));
  return std::move(*program);
}
}  // namespace

std::string_view stage_name(PipelineError::Kind kind) {
  switch (kind) {
    case PipelineError::Kind::Lex: return "lex";
    case PipelineError::Kind::Parse: return "parse";
    case PipelineError::Kind::Security: return "permit";
    case PipelineError::Kind::Compile: return "compile";
    // Runtime breaks out instead of returning, so it, and any value outside the listed kinds, ends
    // at "run".
    case PipelineError::Kind::Runtime: break;
  }
  return "run";
}

std::expected<std::vector<Token>, PipelineError> lex_source(std::string_view source, std::vector<SourceSpan>* spans) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  for (;;) {
    auto next = lexer.next_token();
    if (!next) {
      // The lexer's error carries the byte range of the unrecognized slice; substr(start, end -
      // start) cuts exactly that slice for the message.
      auto [start, end] = next.error();
      std::string message = "Unrecognized token: " + value::debug_quote(source.substr(start, end - start));
      return std::unexpected(PipelineError{PipelineError::Kind::Lex, std::move(message), start, end});
    }
    // An empty optional means the input is exhausted, so the tokens gathered so far, possibly
    // none, are the result.
    if (!*next) return tokens;
    tokens.push_back(std::move((*next)->token));
    // Spans are pushed in step with tokens, keeping spans[i] paired with tokens[i] as the Parser
    // expects.
    if (spans) spans->push_back(SourceSpan::of((*next)->start, (*next)->end));
  }
}

std::expected<Program, PipelineError> parse_source(std::string_view source) {
  std::vector<SourceSpan> spans;
  // Spans are always gathered here so parse failures and tree nodes carry byte locations.
  auto tokens = lex_source(source, &spans);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return parse_tokens(std::move(*tokens), std::move(spans));
}

std::expected<void, PipelineError> check_permits(const Program& program) {
  // One analyzer serves every statement so grants from earlier statements carry into later ones;
  // the first refusal stops the loop.
  SemanticAnalyzer analyzer;
  for (const auto& statement : program.statements)
    if (auto r = analyzer.visit_statement(statement); !r)
      return std::unexpected(located(PipelineError::Kind::Security, std::move(r.error()), analyzer.error_span()));
  return {};
}

std::expected<CompiledProgram, PipelineError> front_end(std::string_view source, SpanTable* spans) {
  auto program = parse_source(source);
  if (!program) return std::unexpected(std::move(program.error()));
  if (auto permitted = check_permits(*program); !permitted) return std::unexpected(std::move(permitted.error()));
  Compiler compiler;
  auto compiled = compiler.compile(*program);
  if (!compiled)
    return std::unexpected(located(PipelineError::Kind::Compile, std::move(compiled.error()), compiler.error_span()));
  // The span table is taken only after a successful compile; on any failure *spans is left
  // untouched.
  if (spans) *spans = compiler.take_span_table();
  return std::move(*compiled);
}

}  // namespace vorlu
