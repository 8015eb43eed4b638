// What `check` and editors report about a source text without running it:
// the first error of the front end, and warnings about code that is legal
// but most likely a mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/source_map.hpp"

namespace vorlu {

enum class Severity : uint8_t { Error, Warning };

/// One finding: the offending source (byte offsets, end exclusive), how
/// serious it is, the stage that found it ("lex", "parse", "permit",
/// "compile") and the message.
struct Diagnostic {
  SourceSpan span;
  Severity severity = Severity::Error;
  std::string_view stage;
  std::string message;
};

namespace diagnostics {

/// Runs the front end on a source text and runs nothing. The result, sorted
/// by position, holds the first error, if any, and the warnings of every
/// stage that completed:
///   - "unreachable code after 'return'" (or 'jettison'): the first
///     statement after one of them in the same block (parse);
///   - "unused permit PATH("RESOURCE"): no call needs it": a permit that no
///     guarded call of its path could use: every such call names a literal
///     resource outside it, or there is none (permit);
///   - "unused variable 'x'", "unused parameter 'x'": a name bound and
///     never read, also not by a closure that captured it; names starting
///     with an underscore are exempt (compile).
/// An error on a name that nothing declares (an identifier, a capsule
/// class, a spawned function) ends with "; did you mean 'x'?" when exactly
/// one edit (an insertion, a deletion, a replacement or a swap of two
/// neighbouring characters) turns it into a name visible there.
std::vector<Diagnostic> check_source(std::string_view source);

/// The candidate one edit away from `name` (the first in sorted order when
/// several are), or nullopt.
std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& candidates);

/// "error" or "warning".
std::string_view severity_name(Severity severity);

}  // namespace diagnostics
}  // namespace vorlu
