// Source text through the whole front end and compiler: the lexer to the end
// of any input (it resumes after each error); the reports `check` prints at
// the span where a stage stops, or the span table of a compiled program,
// for any bytes; then, for UTF-8 text as the driver accepts it, parse,
// permit analysis, warnings, formatting (twice: the second changes
// nothing) and compilation; check's JSON must parse as JSON. A compiled
// program is disassembled, stored as a blob and read back (which must give
// the same program), and run fused and unfused (see run_and_compare).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/utf8.hpp"
#include "runtime/bytecode.hpp"
#include "fuzz_support.hpp"
#include "front/diagnostics.hpp"
#include "front/formatter.hpp"
#include "front/pipeline.hpp"
#include "runtime/serialize.hpp"

namespace {
using namespace vorlu;

/// Every span a stage names lies within the source, and the reports of
/// `check` can be made at it.
void require_reportable(std::string_view source, SourceSpan span) {
  fuzz::require(span.start <= span.end && span.end <= source.size(), "error span outside the source");
  SourceText text(source);
  (void)source_map::error_report("f.vrl", text, span, "message");
  fuzz::require(fuzz::JsonReader::valid(source_map::json_report("f.vrl", text, span, "parse", source.substr(0, 64))),
                "a JSON report is not JSON");
  (void)source_map::location_block("f.vrl", text, span);
}

/// The front end as `check` runs it: where it stops, or the span table of
/// the compiled program, one span per instruction, each within the source,
/// every body within the code.
void check_spans(std::string_view source) {
  SpanTable table;
  auto compiled = front_end(source, &table);
  if (!compiled) return require_reportable(source, SourceSpan::of(compiled.error().start, compiled.error().end));
  size_t n = compiled->chunk.code.size();
  fuzz::require(table.spans.size() == n && table.quiet.size() == n, "span table does not match the code");
  for (SourceSpan span : table.spans)
    fuzz::require(span.start <= span.end && span.end <= source.size(), "instruction span outside the source");
  for (const auto& f : table.functions) fuzz::require(f.start < f.end && f.end <= n, "body outside the code");
  (void)source_map::call_stack("f.vrl", SourceText(source), table, {n - 1, n / 2, 0});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlu;
  std::string_view source(reinterpret_cast<const char*>(data), size);

  Lexer lexer(source);
  size_t last_end = 0, calls = 0;
  for (;;) {
    // Every call consumes at least one byte or ends the input.
    fuzz::require(++calls <= size + 1, "lexer makes no progress");
    auto next = lexer.next_token();
    if (!next) {
      auto [start, end] = next.error();
      fuzz::require(last_end <= start && start < end && end <= size, "lex error span out of order");
      last_end = end;
      continue;
    }
    if (!*next) break;
    const SpannedToken& token = **next;
    fuzz::require(last_end <= token.start && token.start <= token.end && token.end <= size,
                  "token span out of order");
    last_end = token.end;
    (void)lexer::debug(token.token);
  }

  check_spans(source);
  // What `check --format json` prints: one report per finding, in an array,
  // under a file name that needs escaping.
  std::string reports;
  SourceText text(source);
  for (const Diagnostic& d : diagnostics::check_source(source))
    reports += (reports.empty() ? "" : ",") + source_map::json_report("dir/\"f\"\\.vrl", text, d.span, d.stage, d.message,
                                                                    diagnostics::severity_name(d.severity));
  fuzz::require(fuzz::JsonReader::valid("[" + reports + "]"), "check's JSON is not JSON");

  // The driver refuses a source file that is not UTF-8 before lexing it.
  if (!utf8::is_valid(source)) return 0;
  // The formatter keeps the program (it checks that itself) and a second run
  // changes nothing.
  if (auto formatted = formatter::format_source(source)) {
    auto again = formatter::format_source(*formatted);
    fuzz::require(again && *again == *formatted, "formatting a formatted program changes it");
  }
  auto program = fuzz::compile_source(source);
  if (!program) return 0;
  (void)bytecode::disassemble(program->chunk);
  fuzz::require(serialize::check_storable(*program).has_value(), "compiled program cannot be stored");
  std::string blob = serialize::serialize_blob(*program);
  auto back = serialize::deserialize_blob(blob);
  fuzz::require(back.has_value(), "blob of a compiled program does not read back");
  fuzz::require(fuzz::same_program(*back, *program), "blob reads back as another program");
  fuzz::run_and_compare(program->chunk);
  return 0;
}
