// The pipeline: the only module that sees every front-end stage and the
// scheduler together.
#include "front/pipeline.hpp"

#include <utility>
#include <vector>

#include "front/analyzer.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/value.hpp"

namespace vorlu {

std::expected<std::vector<Token>, PipelineError> lex_source(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  for (;;) {
    auto next = lexer.next_token();
    if (!next) {
      auto [start, end] = next.error();
      std::string message = "Unrecognized token: " + value::debug_quote(source.substr(start, end - start));
      return std::unexpected(PipelineError{PipelineError::Kind::Lex, std::move(message), start, end});
    }
    if (!*next) return tokens;
    tokens.push_back(std::move((*next)->token));
  }
}

std::expected<Program, PipelineError> parse_source(std::string_view source) {
  auto tokens = lex_source(source);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto program = Parser(std::move(*tokens)).parse();
  if (!program) return std::unexpected(PipelineError{PipelineError::Kind::Parse, std::move(program.error())});
  return std::move(*program);
}

std::expected<void, PipelineError> check_permits(const Program& program) {
  SemanticAnalyzer analyzer;
  for (const auto& statement : program.statements)
    if (auto r = analyzer.visit_statement(statement); !r)
      return std::unexpected(PipelineError{PipelineError::Kind::Security, std::move(r.error())});
  return {};
}

std::expected<CompiledProgram, PipelineError> front_end(std::string_view source) {
  auto program = parse_source(source);
  if (!program) return std::unexpected(std::move(program.error()));
  if (auto permitted = check_permits(*program); !permitted) return std::unexpected(std::move(permitted.error()));
  Compiler compiler;
  auto compiled = compiler.compile(*program);
  if (!compiled) return std::unexpected(PipelineError{PipelineError::Kind::Compile, std::move(compiled.error())});
  return std::move(*compiled);
}

std::expected<void, PipelineError> run_source(std::string_view source) {
  auto program = front_end(source);
  if (!program) return std::unexpected(std::move(program.error()));
  auto scheduler = Scheduler::create(std::move(*program));
  if (auto run = scheduler->run_to_completion(); !run)
    return std::unexpected(PipelineError{PipelineError::Kind::Runtime, std::move(run.error())});
  return {};
}

}  // namespace vorlu
