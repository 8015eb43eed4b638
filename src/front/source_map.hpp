// Source positions: the byte spans that the syntax tree and the compiled
// instructions carry, their lines and columns, and the excerpt (source line
// and caret line) that diagnostics print under a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlu {

/// A byte range of the source text, end exclusive. Offsets are 32 bits wide
/// to keep tree nodes and the span table small; offsets beyond 4 GiB are
/// stored as UINT32_MAX (positions in such a source are then approximate).
struct SourceSpan {
  uint32_t start = 0;
  uint32_t end = 0;

  static SourceSpan of(size_t start, size_t end);
  bool operator==(const SourceSpan&) const = default;
};

/// One compiled body (function, method, closure): its instructions occupy
/// [start, end) and `name` is how a call stack shows it.
struct FunctionRange {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
};

/// The source span of every instruction of a compiled program, kept beside
/// the chunk and never written into a blob: spans[a] belongs to the
/// instruction at address a (one entry per instruction, as clox keeps one
/// line per byte of code). `quiet[a]` marks instructions that cannot fail at
/// run time (see failure_span).
struct SpanTable {
  std::vector<SourceSpan> spans;
  std::vector<bool> quiet;
  std::vector<FunctionRange> functions;

  /// The span of the instruction at address; empty beyond the table.
  SourceSpan span_at(uint64_t address) const;
  /// The span to show for a failure reported at address. The interpreter
  /// reports a fused run of instructions at its first one, which may be a
  /// load that cannot fail (`x` of `x + 1`); the failing operation is then
  /// the first instruction of the next few that can fail.
  SourceSpan failure_span(uint64_t address) const;
  /// The name of the innermost body holding the address, or "<top level>".
  std::string_view function_at(uint64_t address) const;
};

/// A line (from 1) and a column (from 1, counted in characters).
struct LineColumn {
  size_t line = 1;
  size_t column = 1;
};

/// A source text with the index of its lines. Lines end at line feeds; a
/// carriage return before a line feed is not shown as part of the line.
class SourceText {
 public:
  explicit SourceText(std::string_view text);

  std::string_view text() const { return text_; }
  /// The line and column of a byte offset (clamped to the text's end).
  LineColumn position(size_t offset) const;
  /// Line `number` (from 1) without its line break; empty past the last.
  std::string_view line(size_t number) const;

 private:
  std::string_view text_;
  std::vector<size_t> line_starts_;
};

namespace source_map {

/// The source line of the span's start and a caret line under the span,
/// each ending in a line feed, in the layout compilers use:
///     3 |   x = a + "b"
///       |       ^~~~~~~
/// A span that continues on later lines is underlined to the end of its
/// first line; an empty span gets one caret. Tabs are kept in the caret line
/// so it lines up in any terminal; control characters show as U+FFFD.
std::string excerpt(const SourceText& source, SourceSpan span);

/// "  --> FILE:LINE:COL" and the excerpt: what follows a failure line on a
/// terminal.
std::string location_block(std::string_view path, const SourceText& source, SourceSpan span);

/// A finding in the convention of compilers, "FILE:LINE:COL: SEVERITY:
/// MESSAGE" (severity "error" or "warning") and a line feed, followed by the
/// excerpt.
std::string report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view severity,
                   std::string_view message);
/// report() of an error.
std::string error_report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view message);

/// The same finding as one JSON object, for editors: file, line, column,
/// end_line and end_column (the position just past the span), severity,
/// stage, message.
std::string json_report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view stage,
                        std::string_view message, std::string_view severity = "error");

/// A JSON string literal of the text; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

/// Where a failed actor stood: the location block of the failing instruction
/// (sites[0]), then one line per active frame, innermost first:
/// "  at NAME (FILE:LINE:COL)". Sites are instruction addresses: the failing
/// one, then each active call. Very deep stacks are cut short with a count.
std::string call_stack(std::string_view path, const SourceText& source, const SpanTable& table,
                       const std::vector<uint64_t>& sites);

/// "FILE:LINE:COL" of a byte offset.
std::string position(std::string_view path, const SourceText& source, size_t offset);

}  // namespace source_map
}  // namespace vorlu
