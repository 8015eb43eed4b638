// Permit analysis: refuses a program that calls a guarded system call on a
// literal resource that no `permit` granted before it covers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front/ast.hpp"
#include "runtime/result.hpp"

namespace vorlu {

/// Every granted resource prefix, per permit path ("fs.read"), in grant order.
/// Grants only accumulate; nothing is ever revoked or scoped.
struct SecurityContext {
  std::unordered_map<std::string, std::vector<std::string>> permits;

  void grant(std::string_view path, std::string_view resource);
  /// True when some resource granted for `path` is a byte prefix of
  /// `resource`; an empty grant therefore covers every resource of its path.
  bool is_authorized(std::string_view path, std::string_view resource) const;
};

class SemanticAnalyzer {
 public:
  /// Visits one top-level statement; permits of a system block are granted
  /// before its functions are analysed and stay granted for later statements.
  Status visit_statement(const Statement& statement);
  Status visit_expression(const Expr& expr);

  const SecurityContext& context() const { return context_; }
  /// After a refusal: the literal resource of the refused call.
  SourceSpan error_span() const { return error_span_; }

 private:
  Status visit_block(const Block& block);
  Status visit_all(const std::vector<Expr>& exprs);
  Status check_permit(const Expr::Call& call);

  SecurityContext context_;
  SourceSpan error_span_;
};

namespace analyzer {
/// The permit path a call needs when it is a guarded system call
/// (`fs.airlock(...)` needs "fs.read"), or nullopt for any other call.
std::optional<std::string_view> required_permit(const Expr::Call& call);
}  // namespace analyzer

}  // namespace vorlu
