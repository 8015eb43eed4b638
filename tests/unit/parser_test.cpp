// Parser: tree shapes (precedence, postfix chains, statements, patterns), the
// exact failure messages, and the nesting limits that protect later walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/parser.hpp"
#include "front/pipeline.hpp"

namespace vorlu {
namespace {

// A compact S-expression rendering of the tree, for comparing shapes.
std::string dump(const Expr& e);
// Declared ahead because the Block, Expr and Statement renderers call one another: closures and
// control statements hold blocks, and blocks hold statements.
std::string dump(const Statement& s);

// Statements are separated by single spaces with no padding inside the braces, so an empty block
// renders as "{}" and a one-statement block as "{a}".
std::string dump(const Block& b) {
  std::string out = "{";
  for (size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + dump(b[i]);
  return out + "}";
}

// Each element gets a leading space, so an empty list adds nothing; "f()" therefore renders as
// "(call f)" with no trailing space.
std::string dump_list(const std::vector<Expr>& items) {
  std::string out;
  for (const auto& e : items) out += " " + dump(e);
  return out;
}

// Separates with single spaces and no leading one, so "fn (a, b)" renders its parameters as "a b"
// and an empty list as "".
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out;
}

// Relies on BinaryOp's integer values lining up with this table's order; for example, the fifth
// entry "==" is chosen when the enum value is 4.
const char* op_text(BinaryOp op) {
  static const char* names[] = {"+", "-", "*", "/", "==", "!=", "<", ">", "<=", ">="};
  return names[static_cast<int>(op)];
}

// Renders each expression kind in prefix form, recursing through the owned sub-expressions, so
// precedence and associativity show up directly as nesting.
std::string dump(const Expr& e) {
  struct V {
    // Literals go through the value debug text, which is why the expected strings contain forms
    // like "Boolean(true)" and "Vacuum".
    std::string operator()(const Expr::Literal& n) const { return value::debug(n.value); }
    // Numbers are printed with the runtime's float printing, so the source "1" is expected as "1"
    // in the tree text.
    std::string operator()(const Expr::Number& n) const { return value::format_float_print(n.value); }
    std::string operator()(const Expr::Str& n) const { return "'" + n.value + "'"; }
    std::string operator()(const Expr::Variable& n) const { return n.name; }
    // Plain assignment keeps only the target name, while property assignment renders as ".=" with
    // its object expression.
    std::string operator()(const Expr::Assign& n) const { return "(= " + n.name + " " + dump(*n.value) + ")"; }
    std::string operator()(const Expr::Binary& n) const {
      return std::string("(") + op_text(n.op) + " " + dump(*n.left) + " " + dump(*n.right) + ")";
    }
    std::string operator()(const Expr::Call& n) const { return "(call " + dump(*n.callee) + dump_list(n.args) + ")"; }
    std::string operator()(const Expr::Get& n) const { return "(. " + dump(*n.object) + " " + n.name + ")"; }
    std::string operator()(const Expr::Set& n) const {
      return "(.= " + dump(*n.object) + " " + n.name + " " + dump(*n.value) + ")";
    }
    std::string operator()(const Expr::Ref& n) const { return "(ref " + dump(*n.value) + ")"; }
    // The closing " ]" pairs with the leading spaces from dump_list, so [1, 2] renders as "[ 1 2
    // ]" and [] as "[ ]".
    std::string operator()(const Expr::List& n) const { return "[" + dump_list(n.elements) + " ]"; }
    std::string operator()(const Expr::Index& n) const { return "(idx " + dump(*n.list) + " " + dump(*n.index) + ")"; }
    std::string operator()(const Expr::New& n) const {
      std::string out = "(new " + n.class_name;
      // Fields are printed in stored order with nothing merged, so the duplicate-field case
      // expects both x:1 and x:2.
      for (const auto& [k, v] : n.fields) out += " " + k + ":" + dump(v);
      return out + ")";
    }
    std::string operator()(const Expr::SelfRef&) const { return "self"; }
    std::string operator()(const Expr::Closure& n) const { return "(fn (" + join(n.params) + ") " + dump(n.body) + ")"; }
    std::string operator()(const Expr::SuperCall& n) const { return "(super " + n.method + dump_list(n.args) + ")"; }
    std::string operator()(const Expr::Receive&) const { return "receive"; }
  };
  return std::visit(V{}, e.node);
}

// Number patterns get a "#" prefix and names get "type:" or "bind:", so a literal 1, a capsule
// type and a binding stay distinguishable in the expected strings.
std::string dump(const Pattern& p) {
  struct V {
    std::string operator()(const Pattern::Wildcard&) const { return "_"; }
    std::string operator()(const Pattern::Number& n) const { return "#" + value::format_float_print(n.value); }
    std::string operator()(const Pattern::Str& n) const { return "'" + n.value + "'"; }
    std::string operator()(const Pattern::Vacuum&) const { return "Vacuum"; }
    std::string operator()(const Pattern::CapsuleType& n) const { return "type:" + n.name; }
    std::string operator()(const Pattern::Binding& n) const { return "bind:" + n.name; }
  };
  return std::visit(V{}, p.node);
}

// Statement rendering, including the declaration forms that the tests show being rejected inside
// blocks and closures.
std::string dump(const Statement& s) {
  struct V {
    std::string operator()(const Statement::Dock& n) const { return "(dock " + n.path + ")"; }
    std::string operator()(const Statement::System& n) const {
      std::string out = "(system " + n.name;
      for (const auto& item : n.body) {
        // System items are checked as either Function or Permit; a launch entry prints its own
        // name as well, which is why the expected text reads "(launch launch () ...)".
        if (const auto* f = std::get_if<SystemBody::Function>(&item.node))
          out += std::string(f->is_launch ? " (launch " : " (function ") + f->name + " (" + join(f->params) + ") " +
                 dump(f->body) + ")";
        else if (const auto* p = std::get_if<SystemBody::Permit>(&item.node))
          out += " (permit " + p->path + " '" + p->resource + "')";
      }
      return out + ")";
    }
    // Expression statements render as the bare expression, with no wrapper.
    std::string operator()(const Statement::Expression& n) const { return dump(n.expr); }
    std::string operator()(const Statement::If& n) const {
      // The else part appears only when present, after a literal " else " marker.
      return "(if " + dump(n.condition) + " " + dump(n.then_branch) +
             (n.else_branch ? " else " + dump(*n.else_branch) : std::string()) + ")";
    }
    std::string operator()(const Statement::Orbit& n) const { return "(orbit " + dump(n.condition) + " " + dump(n.body) + ")"; }
    std::string operator()(const Statement::Capsule& n) const {
      // The parent is optional and printed after " extends "; all fields are listed before any
      // method, whatever their order in the source.
      std::string out = "(capsule " + n.name + (n.parent ? " extends " + *n.parent : std::string()) + " fields(" +
                        join(n.fields) + ")";
      for (const auto& m : n.methods) out += " (" + m.name + " (" + join(m.params) + ") " + dump(m.body) + ")";
      return out + ")";
    }
    std::string operator()(const Statement::Jettison& n) const {
      // A bare jettison and a jettison with a value render differently, so both forms can be
      // checked.
      return n.value ? "(jettison " + dump(*n.value) + ")" : std::string("(jettison)");
    }
    std::string operator()(const Statement::Return& n) const {
      // Likewise for return: "(return)" when there is no value.
      return n.value ? "(return " + dump(*n.value) + ")" : std::string("(return)");
    }
    std::string operator()(const Statement::Explore& n) const {
      // The divert binding name sits between the protected body and the handler.
      return "(explore " + dump(n.body) + " " + n.error_name + " " + dump(n.handler) + ")";
    }
    std::string operator()(const Statement::Match& n) const {
      std::string out = "(match " + dump(n.subject);
      // Arms are separated by spaces and each is written as pattern=>body; a match with no arms
      // renders as "(match v)".
      for (const auto& arm : n.arms) out += " " + dump(arm.pattern) + "=>" + dump(arm.body);
      return out + ")";
    }
    // The spawn target is a bare function name and is not an expression.
    std::string operator()(const Statement::Spawn& n) const { return "(spawn " + n.function + dump_list(n.args) + ")"; }
    std::string operator()(const Statement::Send& n) const {
      return "(send " + dump(n.message) + " to " + dump(n.target) + ")";
    }
    std::string operator()(const Statement::Clip&) const { return "(clip)"; }
  };
  return std::visit(V{}, s.node);
}

/// The whole program rendered, or "error: <message>".
std::string parse(std::string_view source) {
  // Any parse failure reduces the result to "error: " followed by its message, so the failure
  // tests compare strings only and never see partial trees.
  auto program = parse_source(source);
  if (!program) return "error: " + program.error().message;
  std::string out;
  // Top-level statements are joined by single spaces, so an empty source yields "" and several
  // expression statements yield space-separated trees.
  for (size_t i = 0; i < program->statements.size(); ++i) out += (i ? " " : "") + dump(program->statements[i]);
  return out;
}

// A source and the full expected rendering; the failure table stores only the message text.
struct Case {
  const char* source;
  const char* expected;
};

// Covers precedence tiers, left association of arithmetic and comparisons, right association of
// assignment, postfix chains, constructors, closures and string escapes.
TEST(Parser, ExpressionShapes) {
  const Case cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c", "(* (/ a b) c)"},
      {"a == b < c", "(== a (< b c))"},
      {"a < b == c", "(== (< a b) c)"},
      {"a < b < c", "(< (< a b) c)"},
      {"a != b == c", "(== (!= a b) c)"},
      {"a <= b >= c > d", "(> (>= (<= a b) c) d)"},
      {"a = b == c", "(= a (== b c))"},
      {"a = b = c", "(= a (= b c))"},
      {"a.b = 1", "(.= a b 1)"},
      {"self.x = v", "(.= self x v)"},
      {"(x)", "x"},
      {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
      {"a.b.c(1)", "(call (. (. a b) c) 1)"},
      {"a.b.c(1).d[2]", "(idx (. (call (. (. a b) c) 1) d) 2)"},
      {"ref ref x", "(ref (ref x))"},
      {"ref x.y", "(ref (. x y))"},
      {"ref a + b", "(+ (ref a) b)"},
      {"transmit(x)", "(call transmit x)"},
      {"transmit", "transmit"},
      {"[]", "[ ]"},
      {"[1, \"a\", [true]]", "[ 1 'a' [ Boolean(true) ] ]"},
      {"Vacuum false", "Vacuum Boolean(false)"},
      {"Point { }", "(new Point)"},
      {"Point { x: 1 y: 2 }", "(new Point x:1 y:2)"},
      {"Point { x: 1, y: Inner { z: 3 }, }", "(new Point x:1 y:(new Inner z:3))"},
      {"Point { x: 1, x: 2 }", "(new Point x:1 x:2)"},
      {"point { }", "error: Unexpected token: Some(LBrace)"},
      {"fn (a, b) { return a + b }", "(fn (a b) {(return (+ a b))})"},
      {"fn () { }()", "(call (fn () {}))"},
      {"super.init(1, 2)", "(super init 1 2)"},
      {"receive self", "receive self"},
      {"\"a\\\"b\"", "'a\\\"b'"},
      {"f()()[0]", "(idx (call (call f)) 0)"},
      // Keywords are accepted as property names, spelled as written.
      {"net.send(c, d)", "(call (. net send) c d)"},
      {"o.self o.receive o.to", "(. o self) (. o receive) (. o to)"},
  };
  // Streaming the source into the assertion makes a failure name the case that broke.
  for (const auto& c : cases) EXPECT_EQ(parse(c.source), c.expected) << c.source;
}

// Statement forms, including optional else and values, a newline after return that does not end
// the statement, and system and capsule bodies.
TEST(Parser, StatementShapes) {
  const Case cases[] = {
      {"", ""},
      {"dock a.b.c", "(dock a.b.c)"},
      {"send m to p", "(send m to p)"},
      {"spawn worker(1, x)", "(spawn worker 1 x)"},
      {"spawn worker()", "(spawn worker)"},
      {"if x { } else { }", "(if x {} else {})"},
      {"if x { a }", "(if x {a})"},
      {"orbit i < 3 { i = i + 1 clip }", "(orbit (< i 3) {(= i (+ i 1)) (clip)})"},
      {"explore { jettison \"boom\" } divert (e) { transmit(e) }",
       "(explore {(jettison 'boom')} e {(call transmit e)})"},
      {"return\nx = 1", "(return (= x 1))"},
      {"{ return }", "error: Unexpected token: Some(LBrace)"},
      {"fn () { return }", "(fn () {(return)})"},
      {"fn () { jettison }", "(fn () {(jettison)})"},
      {"jettison", "(jettison)"},
      {"match v { _ => { } x => { } Point => { } __ => { } 1 => { } \"s\" => { } Vacuum => { } }",
       "(match v _=>{} bind:x=>{} type:Point=>{} bind:__=>{} #1=>{} 's'=>{} Vacuum=>{})"},
      {"match v { }", "(match v)"},
      {"system S { permit fs.read(\"/tmp\") launch() { transmit(1) } helper(a, b) { } }",
       "(system S (permit fs.read '/tmp') (launch launch () {(call transmit 1)}) (function helper (a b) {}))"},
      {"system S { permit net.transmit(\"\") }", "(system S (permit net.transmit ''))"},
      {"system S { launch() { } launch() { } }", "(system S (launch launch () {}) (launch launch () {}))"},
      {"capsule A extends B { x m(a) { return self.x } y }",
       "(capsule A extends B fields(x y) (m (a) {(return (. self x))}))"},
      {"capsule A { x y }", "(capsule A fields(x y))"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.source), c.expected) << c.source;
}

// Each case pins the exact message, since messages are compared verbatim after the "error: "
// prefix.
TEST(Parser, FailureMessages) {
  const Case cases[] = {
      // assignment targets and primaries
      {"a == b = c", "Invalid assignment target."},
      {"1 = 2", "Invalid assignment target."},
      {"f() = 1", "Invalid assignment target."},
      {"a[0] = 1", "Invalid assignment target."},
      {"x = (1 +", "Unexpected token: None"},  // the value's error comes first
      {"-x", "Unexpected token: Some(Minus)"},
      {"x =", "Unexpected token: None"},
      {"return }", "Unexpected token: Some(RBrace)"},
      {"[1,]", "Unexpected token: Some(RBracket)"},
      {"[1 2]", "Expected ']'."},
      {"a[1", "Expected ']'."},
      {"f(1 2)", "Expected ')' after arguments."},
      {"f(1,)", "Unexpected token: Some(RParen)"},
      {"(1", "Expected ')'."},
      {"a.1", "Expected property name after '.'."},
      {"a.", "Expected property name after '.'."},
      {"super.m", "Expected '(' for super method call."},
      {"super m", "Expected '.' after 'super'."},
      {"super.1", "Expected method name after 'super.'."},
      {"super.m(1", "Expected ')' after super arguments."},
      {"fn(a,) { }", "Expected parameter name."},
      {"fn(a b) { }", "Expected ')' after closure parameters."},
      {"fn a", "Expected '(' after 'fn'."},
      {"fn(a) x", "Expected '{'."},
      {"fn(a) { x", "Expected '}'."},
      {"Point { x 1 }", "Expected ':' after field name."},
      {"Point { 1: 2 }", "Expected field name."},
      {"Point { x: 1", "Expected '}' after capsule fields."},
      {"x | y", "Unexpected token: Some(Pipe)"},
      {"\"s\" \"t\" 3.5 =>", "Unexpected token: Some(FatArrow)"},
      {"foo(bar, \"x\").baz = 1 2 + name =", "Unexpected token: None"},
      {"z = dock", "Unexpected token: Some(Dock)"},
      {"f(Identifier)", "(call f Identifier)"},
      // statements
      {"if X { a }", "Expected ':' after field name."},
      {"if Ready { }", "Expected '{'."},
      {"orbit X { a }", "Expected ':' after field name."},
      {"if x { } else if y { }", "Expected '{'."},
      {"if x", "Expected '{'."},
      {"explore { } x", "Expected 'divert' after explore block."},
      {"explore { } divert e", "Expected '(' after 'divert'."},
      {"explore { } divert (1)", "Expected error binding name."},
      {"explore { } divert (e e)", "Expected ')' after divert binding."},
      {"match v x", "Expected '{' after match subject."},
      {"match v { true => { } }", "Expected pattern, got Some(True)"},
      {"match v { -1 => { } }", "Expected pattern, got Some(Minus)"},
      {"match v { x", "Expected '=>' after match pattern."},
      {"match v { x => { }", "Expected '}' after match arms."},
      {"match v {", "Expected '}' after match arms."},
      {"spawn f", "Expected '(' after spawn function name."},
      {"spawn a.b()", "Expected '(' after spawn function name."},
      {"spawn 1", "Expected function name after 'spawn'."},
      {"spawn f(1,)", "Unexpected token: Some(RParen)"},
      {"spawn f(1", "Expected ')' after spawn arguments."},
      {"send m p", "Expected 'to' after send message."},
      {"send m to", "Unexpected token: None"},
      {"{ if x { dock a } }", "Unexpected token: Some(LBrace)"},
      {"fn() { dock a }", "Unexpected token: Some(Dock)"},
      {"fn() { system S { } }", "Unexpected token: Some(System)"},
      // top level
      {"dock a..b", "Expected identifier after '.'."},
      {"dock 1", "Expected identifier."},
      {"dock a.", "Expected identifier after '.'."},
      {"system { }", "Expected system name."},
      {"system S launch", "Expected '{' before system body."},
      {"system S { launch(a) { } }", "Expected ')' after launch parameters."},
      {"system S { launch { } }", "Expected '(' after 'launch'."},
      {"system S { launch() }", "Expected '{'."},
      {"system S { helper(a b) { } }", "Expected ')'."},
      {"system S { helper(a,) { } }", "Expected parameter name."},
      {"system S { permit fs.read(x) }", "Permit requires a string resource."},
      {"system S { permit fs.read \"x\" }", "Expected '(' after permit path."},
      {"system S { permit fs.read(\"x\" }", "Expected ')' after permit resource."},
      {"system S { permit (\"x\") }", "Expected identifier."},
      {"system S { x = 1 }", "Unexpected token in system body: Some(Identifier(\"x\"))"},
      {"system S { helper }", "Unexpected token in system body: Some(Identifier(\"helper\"))"},
      {"system S { 1 }", "Unexpected token in system body: Some(Number(1.0))"},
      {"system S {", "Expected '}' after system body."},
      {"capsule { }", "Expected capsule name."},
      {"capsule A extends { }", "Expected parent capsule name after 'extends'."},
      {"capsule A extends B, C { }", "Expected '{' after capsule declaration."},
      {"capsule A { m(a b) { } }", "Expected ')' after method parameters."},
      {"capsule A { x", "Expected '}' after capsule body."},
      {"capsule A { \"x\" }", "Unexpected token in capsule body: Some(StringLiteral(\"\\\"x\\\"\"))"},
      {"capsule A { m() }", "Expected '{'."},
  };
  // The parse happens once per case, and the result is compared in one of two ways below.
  for (const auto& c : cases) {
    std::string got = parse(c.source);
    std::string expected = c.expected;
    // Expected values starting with "(" are successful parses placed among the failures, such as
    // "f(Identifier)", and are compared as trees without the error prefix.
    if (expected.starts_with("(")) EXPECT_EQ(got, expected) << c.source;
    else EXPECT_EQ(got, "error: " + expected) << c.source;
  }
}

// Permit path segments after the first may be keywords like send or sleep, and dock accepts "to"
// in a later segment; a keyword as the first dock segment is rejected.
TEST(Parser, KeywordPermitPathSegments) {
  EXPECT_EQ(parse("system S { permit net.send(\"x\") permit time.sleep(\"\") }"),
            "(system S (permit net.send 'x') (permit time.sleep ''))");
  EXPECT_EQ(parse("dock std.to.x"), "(dock std.to.x)");
  EXPECT_EQ(parse("dock send.x"), "error: Expected identifier.");
}

// -- nesting limits -------------------------------------------------------------

std::string repeat(std::string_view piece, size_t n) {
  // Reserving the full size up front keeps building the 100,000- to 1,000,000-piece inputs to a
  // single allocation.
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each input opens far more than 256 levels of brackets, references, assignments, blocks or calls
// and must end in the nesting message, not in a crash.
TEST(ParserLimits, DeepNestingFailsCleanly) {
  const std::string nesting = "Nesting too deep (more than 256 levels).";
  // Unclosed parentheses still report the depth limit, because the limit is reached long before
  // the end of input is seen.
  EXPECT_EQ(parse(repeat("(", 1'000'000)), "error: " + nesting);
  EXPECT_EQ(parse(repeat("[", 100'000)), "error: " + nesting);
  // Prefix ref chains count toward the nesting limit even though they use no brackets.
  EXPECT_EQ(parse("x = " + repeat("ref ", 100'000) + "y"), "error: " + nesting);
  EXPECT_EQ(parse(repeat("a = ", 100'000) + "1"), "error: " + nesting);
  EXPECT_EQ(parse(repeat("if x { ", 100'000)), "error: " + nesting);
  EXPECT_EQ(parse(repeat("fn () { ", 100'000)), "error: " + nesting);
  EXPECT_EQ(parse(repeat("f(", 100'000)), "error: " + nesting);
}

// Flat chains of binary operators, property access, calls or indexing grow the tree's depth
// without any brackets, so a separate 1024-level limit applies.
TEST(ParserLimits, LongOperatorChainsFailCleanly) {
  const std::string too_tall = "error: Expression too deep (more than 1024 levels of operators and nesting).";
  EXPECT_EQ(parse("x = 1" + repeat(" + 1", 200'000)), too_tall);
  EXPECT_EQ(parse("x" + repeat(".y", 200'000)), too_tall);
  EXPECT_EQ(parse("f" + repeat("()", 200'000)), too_tall);
  EXPECT_EQ(parse("l" + repeat("[0]", 200'000)), too_tall);
  // Chains nested in parentheses, each within the limit, still add up.
  std::string nested = "x";
  // After 20 wraps the parentheses are only 20 deep, well under 256, but the 20 × 100
  // multiplications add up to more than 1024 operator levels.
  for (int i = 0; i < 20; ++i) nested = "(" + nested + repeat(" * 2", 100) + ")";
  EXPECT_EQ(parse(nested), too_tall);
}

TEST(ParserLimits, ProgramsJustWithinTheLimitsParse) {
  // Only success or failure is checked here, not the tree shape.
  auto ok = [](const std::string& source) { return parse_source(source).has_value(); };
  // 255 parentheses parse and 256 do not, which places the nesting cutoff exactly.
  EXPECT_TRUE(ok(repeat("(", 255) + "1" + repeat(")", 255)));
  EXPECT_FALSE(ok(repeat("(", 256) + "1" + repeat(")", 256)));
  // 1021 appended additions parse and 1023 do not, which brackets the operator-depth limit.
  EXPECT_TRUE(ok("x = 1" + repeat(" + 1", 1021)));
  EXPECT_FALSE(ok("x = 1" + repeat(" + 1", 1023)));
  // 200 nested if blocks stay under the 256-level nesting limit.
  EXPECT_TRUE(ok(repeat("if x { ", 200) + repeat("}", 200)));
  // A list of 100,001 elements is one level deep, so width alone never triggers either limit.
  EXPECT_TRUE(ok("x = [" + repeat("1, ", 100'000) + "1]"));  // wide is fine, only depth is bounded
}

}  // namespace
}  // namespace vorlu
