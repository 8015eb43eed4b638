// Runtime self-protection engine: the attack categories, the rule table, the
// process-wide engine ENGINE, input normalization and the five checks that
// every system call runs over the paths, URLs, contents, payloads and headers
// it handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace re2 {
class RE2;
}

namespace vorlu::security {

/// The seventeen attack classes, in display order.
enum class Category : uint8_t {
  SqlInjection,
  CrossSiteScripting,
  CommandInjection,
  PathTraversal,
  LdapInjection,
  XxeInjection,
  TemplateInjection,
  HeaderInjection,
  LogInjection,
  ShellUpload,
  Ssrf,
  SensitiveFile,
  CredentialLeak,
  ProtocolSmuggling,
  DirectoryListing,
  NullByte,
  OpenRedirect,
};

/// The display text of a category, exactly its enumerator name.
std::string_view category_name(Category c);

/// One detection rule. `pattern` is the rule's pattern as written in the rule
/// table (Perl-style, Unicode-aware \d \w \s \b); the engine compiles a
/// translated form of it (see translate_pattern).
struct Rule {
  std::string_view name;
  Category category;
  std::string_view pattern;
};

/// The five rule lists, in declaration order.
enum class RuleList : uint8_t { Path, Write, Url, Payload, Header };

/// The process-wide engine. Creating it is free; each rule list is compiled on
/// its first use, exactly once even when several threads reach it together,
/// and is read without locking afterwards. The checks read their text as
/// UTF-8; a byte that belongs to no valid character is read as U+FFFD (and
/// shown so in a block message), so stray bytes cannot hide an attack.
/// @threadsafe every member.
class SecurityEngine {
 public:
  /// The one engine of the process (built on first call).
  static const SecurityEngine& instance();

  /// The rules of a list in check order (static data; needs no compilation).
  static std::span<const Rule> rules(RuleList list);

  /// Canonical form of a text: percent-decoding to a fixed point (at most 8
  /// passes, else the depth marker), NUL removal, white-space runs to one
  /// space, full Unicode lower-casing, fullwidth folding, HTML entities.
  std::string normalize(std::string_view input) const;

  /// "RASP BLOCKED [{}]: '{}' matched rule '{}'" (category, text, rule)
  Status check_path(std::string_view text) const;
  /// "RASP BLOCKED [{}]: URL '{}' matched rule '{}'"
  Status check_url(std::string_view text) const;
  /// "RASP BLOCKED [{}]: payload matched rule '{}'"
  Status check_payload(std::string_view text) const;
  /// "RASP BLOCKED [{}]: write content matched rule '{}'"
  Status check_write_content(std::string_view text) const;
  /// "RASP BLOCKED [{}]: header matched rule '{}'"
  Status check_headers(std::string_view text) const;

  /// Index in `rules(list)` of the first rule that matches `text`, if any.
  std::optional<size_t> first_match(RuleList list, std::string_view text) const;

  /// The same, computed with one regex per rule instead of the list's set
  /// (what a check falls back to if the set's automaton runs out of memory).
  std::optional<size_t> first_match_by_rule(RuleList list, std::string_view text) const;

  /// Compiles `list` now if it was not yet compiled (start-up warm-up, tests).
  void prepare(RuleList list) const;

 private:
  SecurityEngine() = default;
};

/// `ENGINE->check_path(...)`: access to the process-wide engine by its name.
struct EngineHandle {
  const SecurityEngine* operator->() const { return &SecurityEngine::instance(); }
  const SecurityEngine& operator*() const { return SecurityEngine::instance(); }
};
inline constexpr EngineHandle ENGINE{};

// -- free forms of the operations (forward to ENGINE) -------------------------

std::string normalize(std::string_view input);
Status check_path(std::string_view text);
Status check_url(std::string_view text);
Status check_payload(std::string_view text);
Status check_write_content(std::string_view text);
Status check_headers(std::string_view text);

// -- taint-aware forms used by the system calls -------------------------------

/// The checked form of an argument: normalize(text) when the taint flag is
/// set, otherwise the text itself (not copied: `raw` must outlive this object).
class CheckedText {
 public:
  CheckedText(std::string_view raw, bool tainted);
  std::string_view view() const { return normalized_ ? std::string_view(*normalized_) : raw_; }

 private:
  std::string_view raw_;
  std::optional<std::string> normalized_;
};

/// check_path for a form the file system gives a path (its lexical form, the
/// real path of a directory or of an opened file): only the rules about
/// places apply (categories PathTraversal and SensitiveFile), and a match
/// that lies wholly within the first `own_prefix` bytes (the working
/// directory's own name, followed by its '/') does not count. `checked` is
/// what the rules read; `shown` is how the refusal names the form:
/// "RASP BLOCKED [{}]: '{}' (resolves to '{}') matched rule '{}'" with the
/// path as written first (the suffix is left out when `shown` equals it).
Status check_resolved_path(std::string_view written, std::string_view checked, std::string_view shown,
                           size_t own_prefix = 0);

/// check_path on the checked form of an argument.
Status check_path(std::string_view text, bool tainted);
/// check_url on the checked form of an argument.
Status check_url(std::string_view text, bool tainted);
/// check_payload on the checked form of an argument (net.post body, net.send).
Status check_payload(std::string_view text, bool tainted);
/// fs.write content: check_write_content, then check_payload, on one checked form.
Status check_write_and_payload(std::string_view content, bool tainted);
/// Data that came in (file content, HTTP body): always normalized, then check_payload.
Status check_incoming(std::string_view data);
/// Data read from a socket: always normalized, then check_payload, then check_headers.
Status check_received(std::string_view data);

// -- internals exposed for tests and tools ------------------------------------

/// The 34-character marker that replaces a text still changing after the
/// eighth decoding pass.
inline constexpr std::string_view kDepthMarker{"RASP_ENCODING_DEPTH_EXCEEDED \0 ../", 34};

/// Rewrites a rule pattern into RE2 syntax with the same matches: \d, \w and
/// \s become explicit Unicode classes, \b is rewritten by consuming the
/// neighbouring character (or dropped where it always holds).
std::string translate_pattern(std::string_view pattern);

/// The explicit Unicode classes used by the translation (RE2 class bodies).
std::string_view word_class_body();
std::string_view space_class_body();

/// Translates and compiles one rule. A pattern that does not compile stops
/// the process with "RASP: bad regex in rule '{}': {}" (rule, engine error).
std::unique_ptr<re2::RE2> compile_rule(const Rule& rule);

/// Linear-time matcher of hpp_pollution, (?i)(?<!\w)(\w+)=.{1,200}&\1=: a
/// parameter name, '=', 1 to 200 characters other than a line feed, '&' and
/// the same name again (compared under simple case folding) with '='. The
/// first name is whole: no word character precedes it. Reads valid UTF-8; a
/// byte that is not part of a valid character is neither a word character
/// nor matched by '.'.
bool hpp_pollution_matches(std::string_view text);

}  // namespace vorlu::security
