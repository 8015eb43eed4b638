// Diagnostics: the front end's stages one by one, with the warnings each
// completed stage allows.
#include "front/diagnostics.hpp"

#include <algorithm>

#include "front/analyzer.hpp"
#include "front/ast_walk.hpp"
#include "front/compiler.hpp"
#include "front/pipeline.hpp"

namespace vorlu::diagnostics {
namespace {

/// At most one edit apart: equal lengths differing in one place or in two
/// swapped neighbours, or lengths one apart with the shorter inside the
/// longer at one gap.
bool one_edit_apart(std::string_view a, std::string_view b) {
  // Swapping makes `a` the shorter string, so only a length difference of zero or one remains to
  // handle below.
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // Lengths one apart: skip the extra character of `b` at the first mismatch. For "ct" and "cat",
  // i stops at 1 and "t" equals "t".
  if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);
  // Equal strings count as one edit apart here; nearest_name excludes an exact match itself.
  if (i == a.size()) return true;
  // A single replaced character: everything after the mismatch must agree.
  if (a.substr(i + 1) == b.substr(i + 1)) return true;
  // A swap of neighbours: for "cat" and "cta", i is 1, a[1]=='a'==b[2] and a[2]=='t'==b[1], and
  // the empty tails agree.
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

/// The name between the first two quotes of a message ("Undefined
/// identifier: 'x'").
std::string_view quoted_name(std::string_view message) {
  size_t open = message.find('\'');
  // When there is no opening quote, `close` stays npos, so both the missing-open and missing-close
  // cases return an empty view.
  size_t close = open == std::string_view::npos ? open : message.find('\'', open + 1);
  if (close == std::string_view::npos) return {};
  return message.substr(open + 1, close - open - 1);
}

Diagnostic error_of(const PipelineError& e, std::string_view stage) {
  return Diagnostic{SourceSpan::of(e.start, e.end), Severity::Error, stage, e.message};
}

void warn(std::vector<Diagnostic>& out, SourceSpan span, std::string_view stage, std::string message) {
  out.push_back(Diagnostic{span, Severity::Warning, stage, std::move(message)});
}

/// The first statement after a return or jettison, per block.
void unreachable_code(const Program& program, std::vector<Diagnostic>& out) {
  AstWalk walk;
  walk.on_block = [&out](const Block& block) {
    // Stopping one short of the end skips the last statement, which has nothing after it; on an
    // empty block, 0 + 1 < 0 is false, so the loop never runs.
    for (size_t i = 0; i + 1 < block.size(); ++i) {
      const char* word = std::holds_alternative<Statement::Return>(block[i].node)     ? "return"
                         : std::holds_alternative<Statement::Jettison>(block[i].node) ? "jettison"
                                                                                     : nullptr;
      if (!word) continue;
      // The warning covers everything from the first dead statement to the end of the block.
      SourceSpan rest{block[i + 1].span.start, block.back().span.end};
      warn(out, rest, "parse", std::string("unreachable code after '") + word + "'");
      // Only the first return or jettison of each block is reported; blocks nested inside are
      // still visited by the walk.
      return;
    }
  };
  walk.program(program);
}

/// A guarded call as the permits see it: the permit path it needs and its
/// literal resource, if it names one.
struct GuardedCall {
  std::string_view path;
  std::optional<std::string> resource;
};

void unused_permits(const Program& program, std::vector<Diagnostic>& out) {
  std::vector<GuardedCall> calls;
  std::vector<const SystemBody*> permits;
  AstWalk walk;
  walk.on_expr = [&calls](const Expr& e) {
    const auto* call = std::get_if<Expr::Call>(&e.node);
    // Calls that need no permit are ignored.
    auto path = call ? analyzer::required_permit(*call) : std::nullopt;
    if (!path) return;
    // A resource is kept only when the first argument is a string literal; any other call is
    // recorded without one and so matches every permit of its path.
    const auto* literal = call->args.empty() ? nullptr : std::get_if<Expr::Str>(&call->args.front().node);
    calls.push_back(GuardedCall{*path, literal ? std::optional(literal->value) : std::nullopt});
  };
  walk.on_system_item = [&permits](const SystemBody& item) {
    if (std::holds_alternative<SystemBody::Permit>(item.node)) permits.push_back(&item);
  };
  walk.program(program);
  for (const SystemBody* item : permits) {
    const auto& permit = std::get<SystemBody::Permit>(item->node);
    bool used = std::any_of(calls.begin(), calls.end(), [&permit](const GuardedCall& c) {
      // The literal resource must start with the permit's resource: permit "/tmp" is used by a
      // call on "/tmp/log".
      return c.path == permit.path && (!c.resource || c.resource->starts_with(permit.resource));
    });
    if (!used)
      warn(out, item->span, "permit",
           "unused permit " + permit.path + "(\"" + permit.resource + "\"): no call needs it");
  }
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  for (const auto& c : candidates)
    if (c != name && one_edit_apart(name, c) && (!best || c < *best)) best = c;
  return best;
}

std::string_view severity_name(Severity severity) { return severity == Severity::Error ? "error" : "warning"; }

std::vector<Diagnostic> check_source(std::string_view source) {
  std::vector<Diagnostic> out;
  auto program = parse_source(source);
  if (!program) {
    // A lex or parse failure leaves no program, so no warnings can be added.
    out.push_back(error_of(program.error(), program.error().kind == PipelineError::Kind::Lex ? "lex" : "parse"));
    return out;
  }
  unreachable_code(*program, out);
  unused_permits(*program, out);
  // The compiler runs only when the permit check passes, so unused-name warnings and suggestions
  // appear only then.
  if (auto permitted = check_permits(*program); !permitted) {
    out.push_back(error_of(permitted.error(), "permit"));
  } else {
    Compiler compiler;
    if (auto compiled = compiler.compile(*program); !compiled) {
      Diagnostic error{compiler.error_span(), Severity::Error, "compile", compiled.error()};
      // The suggestion is added only when the quoted name is one edit from a name visible at the
      // error.
      if (auto near = nearest_name(quoted_name(error.message), compiler.error_candidates()))
        error.message += "; did you mean '" + *near + "'?";
      out.push_back(std::move(error));
    } else {
      for (const UnusedName& u : compiler.unused_names())
        warn(out, u.span, "compile", std::string(u.parameter ? "unused parameter '" : "unused variable '") + u.name + "'");
    }
  }
  // A stable sort keeps findings that share a start position in the order the stages added them.
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.span.start < b.span.start;
  });
  return out;
}

}  // namespace vorlu::diagnostics
