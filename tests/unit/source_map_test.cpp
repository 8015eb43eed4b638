// Source positions: lines and columns of byte offsets, the excerpt with its
// caret line, the span every compiled instruction carries, and the span each
// front-end stage names when it fails.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "front/pipeline.hpp"
#include "front/source_map.hpp"

namespace vorlu {
namespace {

// -- lines and columns --------------------------------------------------------

struct PositionCase {
  // offset is in bytes. line and column are the expected 1-based result.
  const char* name;
  std::string_view text;
  size_t offset;
  size_t line, column;
};

// Offsets count bytes but columns count characters. In "\xF0\x9F\x9A\x80 y", offset 5 is the y
// after a 4-byte character and a space, so its column is 3. In "ab", offset 99 is clamped to 2,
// giving column 3.
const PositionCase kPositions[] = {
    {"start of text", "abc", 0, 1, 1},
    {"inside first line", "abc\ndef", 2, 1, 3},
    {"the line feed belongs to its line", "abc\ndef", 3, 1, 4},
    {"first byte after a line feed", "abc\ndef", 4, 2, 1},
    {"a tab counts as one character", "\t\tx", 2, 1, 3},
    {"a two-byte character counts once", "\xC3\xA9x", 2, 1, 2},
    {"a four-byte character counts once", "\xF0\x9F\x9A\x80 y", 5, 1, 3},
    {"end of a text without final line feed", "a\nbc", 4, 2, 3},
    {"end of a text with final line feed", "a\n", 2, 2, 1},
    {"offset past the end is clamped", "ab", 99, 1, 3},
    {"empty text", "", 0, 1, 1},
    {"carriage returns are characters of the line", "a\r\nb", 1, 1, 2},
};

TEST(SourceText, PositionIsLineFromOneAndColumnInCharacters) {
  for (const auto& c : kPositions) {
    // A new SourceText is built for each case, so no cached line index is shared between texts.
    LineColumn at = SourceText(c.text).position(c.offset);
    EXPECT_EQ(at.line, c.line) << c.name;
    EXPECT_EQ(at.column, c.column) << c.name;
  }
}

TEST(SourceText, LinesComeWithoutTheirBreak) {
  SourceText text("one\r\ntwo\n\nlast");
  EXPECT_EQ(text.line(1), "one");
  EXPECT_EQ(text.line(2), "two");
  EXPECT_EQ(text.line(3), "");
  EXPECT_EQ(text.line(4), "last");
  EXPECT_EQ(text.line(5), "");
  EXPECT_EQ(text.line(0), "");
}

// -- excerpts -----------------------------------------------------------------

struct ExcerptCase {
  // span is a half-open byte range [start, end) into text.
  const char* name;
  std::string_view text;
  SourceSpan span;
  const char* expected;
};

// One mark per character under the span: a caret first, then tildes. Tabs before the span are
// copied into the marker line so the caret lines up however tabs are shown. A span over several
// lines is marked only to the end of its first line, and a span past the text is clamped to its
// end.
const ExcerptCase kExcerpts[] = {
    {"span within a line", "x = a + b\n", {4, 9},
     "    1 | x = a + b\n"
     "      |     ^~~~~\n"},
    {"tabs before the span stay tabs", "\t\tf(1 2)", {6, 7},
     "    1 | \t\tf(1 2)\n"
     "      | \t\t    ^\n"},
    {"a multi-byte character before the span is one column", "s = \"\xC3\xA9\" + q", {11, 12},
     "    1 | s = \"\xC3\xA9\" + q\n"
     "      |           ^\n"},
    {"multi-byte characters in the span are one mark each", "\xC3\xA9\xC3\xA9 x", {0, 4},
     "    1 | \xC3\xA9\xC3\xA9 x\n"
     "      | ^~\n"},
    {"empty span at the end of the last line", "a\nf(", {4, 4},
     "    2 | f(\n"
     "      |   ^\n"},
    {"a span over several lines is cut at its first line's end", "ab\ncd\n", {1, 5},
     "    1 | ab\n"
     "      |  ^\n"},
    {"control characters are shown as replacement characters", "a\x1b[2Jb", {5, 6},
     "    1 | a\xEF\xBF\xBD[2Jb\n"
     "      |      ^\n"},
    {"a span beyond the text points at its end", "ab", {7, 9},
     "    1 | ab\n"
     "      |   ^\n"},
};

// The excerpt is the numbered source line followed by a marker line whose gutter is blank.
TEST(SourceMap, ExcerptShowsTheLineAndACaretUnderTheSpan) {
  for (const auto& c : kExcerpts) EXPECT_EQ(source_map::excerpt(SourceText(c.text), c.span), c.expected) << c.name;
}

TEST(SourceMap, WideLineNumbersWidenTheGutter) {
  std::string text = std::string(123455, '\n') + "z";
  EXPECT_EQ(source_map::excerpt(SourceText(text), {123455, 123456}),
            "123456 | z\n"
            "       | ^\n");
}

TEST(SourceMap, ReportsFollowTheCompilerConvention) {
  SourceText text("a = 1\nb = \xC3\xA9\n");
  EXPECT_EQ(source_map::error_report("t.vrl", text, {10, 12}, "Unrecognized token: \"\xC3\xA9\""),
            "t.vrl:2:5: error: Unrecognized token: \"\xC3\xA9\"\n"
            "    2 | b = \xC3\xA9\n"
            "      |     ^\n");
  EXPECT_EQ(source_map::json_report("t.vrl", text, {4, 12}, "parse", "Expected ')'."),
            "{\"file\":\"t.vrl\",\"line\":1,\"column\":5,\"end_line\":2,\"end_column\":6,"
            "\"severity\":\"error\",\"stage\":\"parse\",\"message\":\"Expected ')'.\"}");
  // report is the general form; the severity text appears in place of "error".
  EXPECT_EQ(source_map::report("t.vrl", text, {0, 1}, "warning", "unused variable 'a'"),
            "t.vrl:1:1: warning: unused variable 'a'\n"
            "    1 | a = 1\n"
            "      | ^\n");
}

TEST(SourceMap, JsonStringsEscapeWhatJsonRequires) {
  EXPECT_EQ(source_map::json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(source_map::json_string("l1\nl2\t\x01"), "\"l1\\nl2\\u0009\\u0001\"");
  EXPECT_EQ(source_map::json_string("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(source_map::json_string("bad\xFF"), "\"bad\\ufffd\"");
}

// -- the span table -----------------------------------------------------------

struct Compiled {
  // The source is kept next to the program so span offsets can be turned back into text.
  std::string source;
  CompiledProgram program;
  SpanTable table;
};

// The table is filled through the pointer during compilation. On failure the test is marked
// failed, and an empty program is returned so the caller can still compare its output.
Compiled compile_with_spans(std::string source) {
  SpanTable table;
  auto compiled = front_end(source, &table);
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
  return Compiled{source, compiled ? std::move(*compiled) : CompiledProgram{}, std::move(table)};
}

/// Each instruction's name and the source text of its span, one per line.
std::string annotated(const Compiled& c) {
  std::string out;
  for (size_t at = 0; at < c.program.chunk.code.size(); ++at) {
    // span_at gives the span of the node that emitted the instruction. The final Halt has an empty
    // span, which shows as "Halt | ".
    SourceSpan span = c.table.span_at(at);
    out += bytecode::opcode_name(c.program.chunk.code[at].op);
    out += " | ";
    // Spans are byte offsets into the same source that was compiled, so substr gives the node's
    // own text.
    out += std::string_view(c.source).substr(span.start, span.end - span.start);
    out += '\n';
  }
  return out;
}

struct AnnotatedCase {
  const char* name;
  const char* source;
  const char* expected;
};

// An instruction carries the narrowest node that emitted it. Operands carry their subexpression,
// while the follow-up instructions of a statement, such as the Constant and Pop after a SetLocal,
// carry the whole statement.
const AnnotatedCase kAnnotated[] = {
    {"statements and operators", "x = 1\ntransmit(x + 2)",
     "Constant | 1\n"
     "SetLocal | x = 1\n"
     "Constant | x = 1\n"
     "Pop | x = 1\n"
     "GetLocal | x\n"
     "Constant | 2\n"
     "Add | x + 2\n"
     "Syscall | transmit(x + 2)\n"
     "Pop | transmit(x + 2)\n"
     "Halt | \n"},
    {"calls, properties and function bodies",
     "system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}",
     "Jump | system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}\n"
     "GetLocal | o\n"
     "GetProperty | o.name\n"
     "Return | return o.name\n"
     // A body's closing `return Vacuum` has no node of its own: it is the
     // system statement's.
     "Constant | system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}\n"
     "Return | system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}\n"
     "Constant | Vacuum\n"
     "Constant | f(Vacuum)\n"
     "Call | f(Vacuum)\n"
     "Pop | f(Vacuum)\n"
     "Constant | system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}\n"
     "Return | system S {\n  f(o) { return o.name }\n  launch() { f(Vacuum) }\n}\n"
     "Halt | \n"},
    {"if and index", "l = [1]\nif l[0] < 2 { clip_me = 1 }",
     "Constant | 1\n"
     "Constant | [1]\n"
     "MakeList | [1]\n"
     "SetLocal | l = [1]\n"
     "Constant | l = [1]\n"
     "Pop | l = [1]\n"
     "GetLocal | l\n"
     "Constant | 0\n"
     "ListGet | l[0]\n"
     "Constant | 2\n"
     "Less | l[0] < 2\n"
     "JumpIfFalse | if l[0] < 2 { clip_me = 1 }\n"
     "Constant | 1\n"
     "SetLocal | clip_me = 1\n"
     "Constant | clip_me = 1\n"
     "Pop | clip_me = 1\n"
     "Halt | \n"},
};

TEST(SpanTable, EveryInstructionCarriesTheSpanOfTheNodeThatEmittedIt) {
  for (const auto& c : kAnnotated) EXPECT_EQ(annotated(compile_with_spans(c.source)), c.expected) << c.name;
}

// function_at names the innermost body holding an address. A capsule method is "Capsule.method", a
// system function is its bare name, a closure is "<closure>" and code outside any body is "<top
// level>".
TEST(SpanTable, BodiesAreNamedByTheirInnermostRange) {
  Compiled c = compile_with_spans(
      "capsule Ship { hail() { return 1 } }\n"
      "system S {\n"
      "  f() { g = fn() { return 2 } return g() }\n"
      "  launch() { transmit(3) }\n"
      "}\n"
      "transmit(4)\n");
  // Each body is found by a constant it alone loads.
  auto name_of_constant = [&](double value) -> std::string {
    // The first Constant that loads the float is taken, so each value used must appear in only one
    // body.
    const auto& code = c.program.chunk.code;
    for (size_t at = 0; at < code.size(); ++at) {
      if (code[at].op != OpCode::Constant) continue;
      // a() is the constant index the Constant instruction loads.
      const Value& v = c.program.chunk.constants[code[at].a()];
      if (v.is_float() && v.as_float() == value) return std::string(c.table.function_at(at));
    }
    return "not found";
  };
  EXPECT_EQ(name_of_constant(1), "Ship.hail");
  EXPECT_EQ(name_of_constant(2), "<closure>");
  EXPECT_EQ(name_of_constant(3), "launch");
  EXPECT_EQ(name_of_constant(4), "<top level>");
}

TEST(SpanTable, FailureAtAFusedRunIsShownAtTheOperationThatCanFail) {
  // y = x + 1 is a load, a constant and Add: a failure reported at the load
  // (where a fused run starts) belongs to the Add.
  Compiled c = compile_with_spans("x = \"a\"\ny = x + 1");
  const auto& code = c.program.chunk.code;
  // The first statement compiles to Constant, SetLocal, Constant and Pop, so the first GetLocal is
  // the load of x in x + 1.
  size_t load = 0;
  while (load < code.size() && code[load].op != OpCode::GetLocal) ++load;
  ASSERT_LT(load, code.size());
  // failure_span moves from the start of the load, constant and Add run to the Add, the
  // instruction that can fail.
  SourceSpan span = c.table.failure_span(load);
  EXPECT_EQ(c.source.substr(span.start, span.end - span.start), "x + 1");
  // An instruction that can fail is shown as it is.
  SourceSpan add = c.table.failure_span(load + 2);
  EXPECT_EQ(c.source.substr(add.start, add.end - add.start), "x + 1");
  // An address past the code gives the default span instead of reading outside the table.
  EXPECT_EQ(c.table.failure_span(code.size() + 5), SourceSpan{});
}

// -- where each stage fails ---------------------------------------------------

struct FailureCase {
  // name describes the case; source is the program compiled.
  const char* name;
  const char* source;
  const char* offending;  // the source text of the error's span
};

/// The span a failing front end names: the parser's stop, the refused
/// resource or the node that failed to compile.
std::string failing_text(const std::string& source) {
  auto compiled = front_end(source);
  if (compiled) return "no error";
  const PipelineError& e = compiled.error();
  // start and end are byte offsets into the source passed to front_end.
  return "[" + source.substr(e.start, e.end - e.start) + "]@" + std::to_string(e.start);
}

// Offsets are bytes. For example, "x = 1\n" is 6 bytes and "fs.airlock(" is 11, so the path
// literal starts at 17. In "x = \n" the last token "=" is at 2, so the end of input is reported at
// 3.
const FailureCase kFailures[] = {
    {"a lexical error is the character that starts no token", "x = 1 \xC3\xA9", "[\xC3\xA9]@6"},
    {"parser stops at the unexpected token", "f(1 2)", "[2]@4"},
    {"a block left open points just past its last token", "if x { y = 1 ", "[]@12"},
    {"running out of input points just past the last token", "x = \n", "[]@3"},
    {"an invalid target is the whole left side", "a + b = 3", "[a + b]@0"},
    {"a stray closing brace", "transmit(1) }", "[}]@12"},
    {"a refused permit names its literal", "x = 1\nfs.airlock(\"/etc/passwd\")", "[\"/etc/passwd\"]@17"},
    {"an undefined name is the name", "transmit(1 + nope)", "[nope]@13"},
    {"an arity mismatch is the call", "system S { f(a) { } launch() { f() } }", "[f()]@31"},
    {"an unknown class is the constructor", "p = Point { x: 1 }", "[Point { x: 1 }]@4"},
    {"clip outside a loop is the statement", "if true { clip }", "[clip]@10"},
    {"spawn of an unknown function is the statement", "spawn ghost(1)", "[spawn ghost(1)]@0"},
    {"a compile error inside a closure body", "c = fn() { return missing }", "[missing]@18"},
};

// Each case is compiled on its own, and the case name is printed on a mismatch.
TEST(FrontEnd, EachStageNamesTheSpanThatFailed) {
  for (const auto& c : kFailures) EXPECT_EQ(failing_text(c.source), c.offending) << c.name;
}

}  // namespace
}  // namespace vorlu
