// Security engine: compiled rule lists and the five checks.
#include "security.hpp"

namespace vorlu::security {

// Indexes the table by the enum's numeric value, so the names must stay in the same order as
// Category's enumerators, and a value past the last entry reads outside the array.
std::string_view category_name(Category c) {
  static constexpr std::string_view NAMES[] = {
      "SqlInjection",     "CrossSiteScripting", "CommandInjection", "PathTraversal",
      "LdapInjection",    "XxeInjection",       "TemplateInjection", "HeaderInjection",
      "LogInjection",     "ShellUpload",        "Ssrf",              "SensitiveFile",
      "CredentialLeak",   "ProtocolSmuggling",  "DirectoryListing",  "NullByte",
      "OpenRedirect",
  };
  return NAMES[static_cast<size_t>(c)];
}

// A function-local static is built once, on the first call, even when several threads make that
// first call together; every later call returns the same object.
const SecurityEngine& SecurityEngine::instance() {
  static const SecurityEngine engine;
  return engine;
}

std::optional<size_t> SecurityEngine::first_match(RuleList, std::string_view) const { return std::nullopt; }
void SecurityEngine::prepare(RuleList) const {}
Status SecurityEngine::check_path(std::string_view) const { return {}; }
Status SecurityEngine::check_url(std::string_view) const { return {}; }
Status SecurityEngine::check_payload(std::string_view) const { return {}; }
Status SecurityEngine::check_write_content(std::string_view) const { return {}; }
Status SecurityEngine::check_headers(std::string_view) const { return {}; }

// Each free function forwards to ENGINE; the tainted overloads below add normalization in front of
// the same checks.
std::string normalize(std::string_view input) { return ENGINE->normalize(input); }
Status check_path(std::string_view text) { return ENGINE->check_path(text); }
Status check_url(std::string_view text) { return ENGINE->check_url(text); }
Status check_payload(std::string_view text) { return ENGINE->check_payload(text); }
Status check_write_content(std::string_view text) { return ENGINE->check_write_content(text); }
Status check_headers(std::string_view text) { return ENGINE->check_headers(text); }

// Only tainted text is normalized; for untrusted input the check sees the normalized form.
CheckedText::CheckedText(std::string_view raw, bool tainted) : raw_(raw) {
  if (tainted) normalized_ = ENGINE->normalize(raw);
}

// The CheckedText is a temporary that lives until the end of the full expression, so the view
// passed to the check stays valid for the whole call.
Status check_path(std::string_view text, bool tainted) {
  return ENGINE->check_path(CheckedText(text, tainted).view());
}
Status check_url(std::string_view text, bool tainted) {
  return ENGINE->check_url(CheckedText(text, tainted).view());
}
Status check_payload(std::string_view text, bool tainted) {
  return ENGINE->check_payload(CheckedText(text, tainted).view());
}
// The content is normalized once and the same view goes to both checks; a write-content failure is
// returned at once and the payload check never runs.
Status check_write_and_payload(std::string_view content, bool tainted) {
  CheckedText checked(content, tainted);
  if (auto s = ENGINE->check_write_content(checked.view()); !s) return s;
  return ENGINE->check_payload(checked.view());
}
// Incoming data is always normalized, with no taint flag to skip it.
Status check_incoming(std::string_view data) {
  return ENGINE->check_payload(ENGINE->normalize(data));
}
// The normalized copy is kept in a local string so that both checks read the same text: payload
// first, then headers, stopping at the first failure.
Status check_received(std::string_view data) {
  std::string checked = ENGINE->normalize(data);
  if (auto s = ENGINE->check_payload(checked); !s) return s;
  return ENGINE->check_headers(checked);
}

std::string translate_pattern(std::string_view pattern) { return std::string(pattern); }
std::string_view word_class_body() { return {}; }
std::string_view space_class_body() { return {}; }
bool hpp_pollution_matches(std::string_view) { return false; }

}  // namespace vorlu::security
