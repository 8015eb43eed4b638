// Permit analysis: which calls are guarded, prefix authorization, the order
// of grants and visits, and guarded calls hidden inside other constructs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/analyzer.hpp"
#include "front/pipeline.hpp"

namespace vorlu {
namespace {

/// "ok", or the first analysis failure, or "parse error: ..." for a bad fixture.
std::string analyze(std::string_view source) {
  // The fixture is parsed first, so a source that does not parse is reported as a parse error
  // instead of being taken for a permit failure.
  auto program = parse_source(source);
  if (!program) return "parse error: " + program.error().message;
  // check_permits stops at the first failure. Its message is the text each case compares, so the
  // order in which the analyzer visits calls decides which breach is reported.
  auto permitted = check_permits(*program);
  return permitted ? "ok" : permitted.error().message;
}

// This builds the exact failure text. For example, breach("a", "fs.read") gives "Security Breach:
// No permit for 'a' (requires fs.read).".
std::string breach(std::string_view resource, std::string_view permit) {
  return "Security Breach: No permit for '" + std::string(resource) + "' (requires " + std::string(permit) + ").";
}

// A grant is a permit name with a resource prefix, and it is matched byte by byte. So "/etc"
// covers "/etc", "/etc/passwd" and "/etcetera", but not "/et". A grant for one permit never covers
// another permit, and an empty prefix covers every resource, the empty one included.
TEST(SecurityContext, PrefixAuthorization) {
  SecurityContext context;
  EXPECT_FALSE(context.is_authorized("fs.read", "/etc/passwd"));
  context.grant("fs.read", "/etc");
  EXPECT_TRUE(context.is_authorized("fs.read", "/etc/passwd"));
  EXPECT_TRUE(context.is_authorized("fs.read", "/etcetera"));  // plain byte prefix
  EXPECT_TRUE(context.is_authorized("fs.read", "/etc"));
  EXPECT_FALSE(context.is_authorized("fs.read", "/et"));
  EXPECT_FALSE(context.is_authorized("fs.read", "/tmp/x"));
  EXPECT_FALSE(context.is_authorized("fs.write", "/etc/passwd"));
  context.grant("fs.read", "/tmp");
  EXPECT_TRUE(context.is_authorized("fs.read", "/tmp/x"));
  context.grant("net.transmit", "");
  EXPECT_TRUE(context.is_authorized("net.transmit", "anything"));
  EXPECT_TRUE(context.is_authorized("net.transmit", ""));
  // A second grant under the same permit is added alongside the first rather than replacing it.
  EXPECT_EQ(context.permits.at("fs.read").size(), 2u);
}

TEST(SemanticAnalyzer, GuardedCallsNeedTheirPermit) {
  // Only a direct call spelled exactly fs.x, net.x or time.sleep with a string literal as its
  // first argument is judged. Numbers, variables, concatenation, nested calls, aliases, other
  // casing and calls on another receiver all pass.
  const std::pair<std::string, std::string> cases[] = {
      {R"(fs.airlock("/etc/passwd"))", breach("/etc/passwd", "fs.read")},
      {R"(fs.exists("a"))", breach("a", "fs.read")},
      {R"(fs.write("a", "x"))", breach("a", "fs.write")},
      {R"(fs.delete("a"))", breach("a", "fs.write")},
      {R"(net.fetch("http://1.2.3.4/"))", breach("http://1.2.3.4/", "net.transmit")},
      {R"(net.post("u", "b"))", breach("u", "net.transmit")},
      {R"(net.listen("8080"))", breach("8080", "net.transmit")},
      {R"(net.accept("l"))", breach("l", "net.transmit")},
      {R"(net.recv("c"))", breach("c", "net.transmit")},
      {R"(net.send("c", "d"))", breach("c", "net.transmit")},
      {R"(net.close("c"))", breach("c", "net.transmit")},
      {R"(time.sleep("10"))", breach("10", "time.sleep")},
      // Not guarded, or no literal resource to judge.
      {R"(time.sleep(10))", "ok"},
      {R"(time.now("x") time.format("x") time.diff("x"))", "ok"},
      {R"(fs.airlock(path) fs.airlock() fs.airlock("a" + "b") fs.airlock(f("x")))", "ok"},
      {R"(transmit("/etc/passwd") fs.read("x") FS.airlock("x") a.fs.airlock("x"))", "ok"},
      {R"(f = fs f.airlock("/etc/passwd"))", "ok"},
      {R"(g = fs.airlock g("/etc/passwd"))", "ok"},
      {R"(x = fs.airlock)", "ok"},
  };
  // Streaming the source into the failure message names the case that failed.
  for (const auto& [source, expected] : cases) EXPECT_EQ(analyze(source), expected) << source;
}

TEST(SemanticAnalyzer, GrantsAccumulateInSourceOrder) {
  // A block's permits cover all of its functions, wherever they are written in the block. Permits
  // carry over to code that comes after the block, even at top level or in a capsule, but never to
  // earlier code. An fs.write grant does not give fs.read. Prefix matching means time.sleep("1")
  // covers "10".
  const std::pair<std::string, std::string> cases[] = {
      {R"(system S { permit fs.read("/etc") launch() { fs.airlock("/etc/passwd") fs.airlock("/etcetera") } })", "ok"},
      {R"(system S { permit fs.read("/etc") launch() { fs.airlock("/tmp/x") } })", breach("/tmp/x", "fs.read")},
      // Every permit of a block counts for its functions, wherever it is written.
      {R"(system S { launch() { fs.airlock("/etc/x") } permit fs.read("/etc") })", "ok"},
      {R"(system S { permit fs.read("") launch() { fs.airlock("/x") fs.exists("y") } })", "ok"},
      {R"(system S { permit fs.write("/") launch() { fs.airlock("/x") } })", breach("/x", "fs.read")},
      {R"(system S { permit fs.write("/") launch() { fs.delete("/x") } })", "ok"},
      // A later block's permit comes too late; an earlier one covers later code.
      {R"(system A { launch() { fs.airlock("/etc/x") } } system B { permit fs.read("/etc") })",
       breach("/etc/x", "fs.read")},
      {R"(fs.airlock("/etc/x") system B { permit fs.read("/etc") })", breach("/etc/x", "fs.read")},
      {R"(system B { permit fs.read("/etc") } fs.airlock("/etc/x") capsule C { m() { fs.exists("/etc") } })", "ok"},
      {R"(system S { permit net.transmit("") launch() { net.send(c, "d") net.send("c", "d") } })", "ok"},
      {R"(system S { permit time.sleep("1") launch() { time.sleep("10") } })", "ok"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(analyze(source), expected) << source;
}

TEST(SemanticAnalyzer, GuardedCallsInsideOtherConstructsAreChecked) {
  // Every case here expects the same breach, for resource "x" under fs.read.
  const std::string x = breach("x", "fs.read");
  // A guarded call is found at any depth: in lambdas, capsule methods, match arms, explore and
  // divert blocks, literals, indexing, conditions, loops and statements. Where several calls are
  // present, the expected message shows which is visited first: the send target before its
  // message, an inner call whose resource is a literal, and method arguments before the receiver's
  // call.
  const std::pair<std::string, std::string> cases[] = {
      {R"(f = fn () { fs.airlock("x") })", x},
      {R"(capsule C { m() { fs.airlock("x") } })", x},
      {R"(match v { _ => { fs.airlock("x") } })", x},
      {R"(match fs.airlock("x") { })", x},
      {R"(explore { fs.airlock("x") } divert (e) { })", x},
      {R"(explore { } divert (e) { fs.airlock("x") })", x},
      {R"(l = [1, fs.airlock("x")])", x},
      {R"(p = P { a: fs.airlock("x") })", x},
      {R"(l[fs.airlock("x")])", x},
      {R"(fs.airlock("x")[0])", x},
      {R"(r = ref fs.airlock("x"))", x},
      {R"(if fs.airlock("x") { })", x},
      {R"(if c { } else { fs.airlock("x") })", x},
      {R"(orbit c { fs.airlock("x") })", x},
      {R"(return fs.airlock("x"))", x},
      {R"(jettison fs.airlock("x"))", x},
      {R"(spawn w(1, fs.airlock("x")))", x},
      {R"(super.m(fs.airlock("x")))", x},
      {R"(o.p = fs.airlock("x"))", x},
      {R"(fs.airlock("x").size)", x},
      {R"(1 + fs.airlock("x"))", x},
      {R"(transmit(fs.airlock("x")))", x},
      {R"(system S { helper() { fs.airlock("x") } })", x},
      // The target of a send is analysed before its message.
      {R"(send fs.airlock("msg") to fs.airlock("target"))", breach("target", "fs.read")},
      // The outer call has no literal; the inner one names the resource.
      {R"(fs.write(fs.airlock("inner"), "data"))", breach("inner", "fs.read")},
      // Arguments are analysed before the callee.
      {R"(fs.airlock("a").m(fs.exists("b")))", breach("b", "fs.read")},
  };
  // Each case runs a fresh parse and analysis, so no grants carry over from one case to the next.
  for (const auto& [source, expected] : cases) EXPECT_EQ(analyze(source), expected) << source;
}

}  // namespace
}  // namespace vorlu
