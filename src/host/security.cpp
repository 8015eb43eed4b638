// Security engine: pattern translation, the compiled rule lists and the five
// checks.
//
// The rules are written with Unicode-aware \d \w \s \b. RE2 (linear time on
// hostile input) gives \d \w \s \b their ASCII meaning, so every pattern is
// translated once, when its list is built: \d, \w and \s become explicit
// Unicode classes and \b is rewritten by consuming the neighbouring character,
// which only changes where a match lies, never whether there is one. Each list
// is matched with one RE2::Set; the lowest matching index is the first rule in
// list order.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/security.hpp"
#include "runtime/utf8.hpp"
#include "host/unicode_tables.hpp"

namespace vorlu::security {
namespace {

// -- explicit Unicode classes ---------------------------------------------------

std::string hex_escape(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  return buf;
}

template <size_t N>
std::string class_body(const unicode::CodeRange (&table)[N]) {
  std::string out;
  for (const auto& r : table) {
    out += hex_escape(r.first);
    if (r.last != r.first) {
      out += '-';
      out += hex_escape(r.last);
    }
  }
  return out;
}

const std::string& word_body() {
  static const std::string body = class_body(unicode::kWord);
  return body;
}
const std::string& digit_body() {
  static const std::string body = class_body(unicode::kDigit);
  return body;
}
const std::string& space_body() {
  static const std::string body = class_body(unicode::kWhiteSpace);
  return body;
}

// -- pattern translation --------------------------------------------------------

/// One lexical element of a pattern. Quantifiers stay attached to their atom.
struct Token {
  enum Kind { Atom, Open, Close, Alt, Boundary, Anchor, Flags } kind;
  std::string text;        // the element as written (atom without quantifier)
  std::string quantifier;  // "*", "+", "?", "{m,n}" (atoms and groups)
};

Result<std::vector<Token>> tokenize(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  auto read_quantifier = [&]() {
    std::string q;
    if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?')) {
      q = p[i++];
    } else if (i < p.size() && p[i] == '{') {
      // {m}, {m,} or {m,n}; any other brace is a literal character.
      size_t j = i + 1;
      while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
      bool has_min = j > i + 1;
      if (j < p.size() && p[j] == ',') ++j;
      while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
      if (!has_min || j >= p.size() || p[j] != '}') return q;
      q = std::string(p.substr(i, j - i + 1));
      i = j + 1;
    }
    if (!q.empty() && i < p.size() && p[i] == '?') q += p[i++];  // lazy form
    return q;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '(') {
      if (p.substr(i, 4) == "(?i)") {
        out.push_back({Token::Flags, "(?i)", ""});
        i += 4;
      } else if (p.substr(i, 3) == "(?:") {
        out.push_back({Token::Open, "(?:", ""});
        i += 3;
      } else if (i + 1 < p.size() && p[i + 1] == '?') {
        return std::unexpected("unsupported group syntax at offset " + std::to_string(i));
      } else {
        out.push_back({Token::Open, "(", ""});
        ++i;
      }
    } else if (c == ')') {
      ++i;
      out.push_back({Token::Close, ")", read_quantifier()});
    } else if (c == '|') {
      out.push_back({Token::Alt, "|", ""});
      ++i;
    } else if (c == '^' || c == '$') {
      out.push_back({Token::Anchor, std::string(1, c), ""});
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading ] is literal
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return std::unexpected("missing ]");
      std::string text(p.substr(i, j - i + 1));
      i = j + 1;
      out.push_back({Token::Atom, std::move(text), read_quantifier()});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected("trailing \\");
      if (p[i + 1] == 'b') {
        out.push_back({Token::Boundary, "\\b", ""});
        i += 2;
        continue;
      }
      size_t len = p[i + 1] == 'x' ? 4 : 2;  // \xHH
      std::string text(p.substr(i, len));
      i += len;
      out.push_back({Token::Atom, std::move(text), read_quantifier()});
    } else {
      std::string text(1, c);
      ++i;
      out.push_back({Token::Atom, std::move(text), read_quantifier()});
    }
  }
  return out;
}

enum class Side { Word, NonWord, Edge, DotStar, Unknown };

bool optional_quantifier(const std::string& q) {
  return !q.empty() && (q[0] == '*' || q[0] == '?' || q.starts_with("{0"));
}

/// Word-ness of the text one atom stands for.
Side atom_side(const Token& t) {
  if (t.kind != Token::Atom || optional_quantifier(t.quantifier)) return Side::Unknown;
  if (t.text == "\\s") return Side::NonWord;
  if (t.text == "\\w" || t.text == "\\d") return Side::Word;
  if (t.text == ".") return Side::Unknown;
  if (t.text.size() == 1) {
    unsigned char c = static_cast<unsigned char>(t.text[0]);
    return std::isalnum(c) || c == '_' ? Side::Word : Side::NonWord;
  }
  if (t.text.size() == 2 && t.text[0] == '\\' && !std::isalnum(static_cast<unsigned char>(t.text[1])))
    return Side::NonWord;  // an escaped punctuation character
  return Side::Unknown;
}

/// Index of the token that closes the group opened at `open`.
size_t matching_close(const std::vector<Token>& ts, size_t open) {
  int depth = 0;
  for (size_t k = open; k < ts.size(); ++k) {
    if (ts[k].kind == Token::Open) ++depth;
    if (ts[k].kind == Token::Close && --depth == 0) return k;
  }
  return ts.size();
}

size_t matching_open(const std::vector<Token>& ts, size_t close) {
  int depth = 0;
  for (size_t k = close + 1; k-- > 0;) {
    if (ts[k].kind == Token::Close) ++depth;
    if (ts[k].kind == Token::Open && --depth == 0) return k;
  }
  return ts.size();
}

/// The common side of every alternative's first (or last) atom in the group
/// [open, close].
Side group_side(const std::vector<Token>& ts, size_t open, size_t close, bool first) {
  if (optional_quantifier(ts[close].quantifier)) return Side::Unknown;
  std::optional<Side> side;
  size_t start = open + 1;
  int depth = 0;
  for (size_t k = open + 1; k <= close; ++k) {
    bool end_of_alt = k == close || (depth == 0 && ts[k].kind == Token::Alt);
    if (ts[k].kind == Token::Open) ++depth;
    if (ts[k].kind == Token::Close && k != close) --depth;
    if (!end_of_alt) continue;
    if (start == k) return Side::Unknown;  // an empty alternative
    Side s = atom_side(ts[first ? start : k - 1]);
    if (s == Side::Unknown || (side && *side != s)) return Side::Unknown;
    side = s;
    start = k + 1;
  }
  return side.value_or(Side::Unknown);
}

/// What the text just before token k is: the start of the match (Edge), a
/// word or non-word character, or the end of a `.*`.
Side side_before(const std::vector<Token>& ts, size_t k) {
  while (k > 0) {
    const Token& t = ts[k - 1];
    switch (t.kind) {
      case Token::Open:
      case Token::Flags: --k; continue;
      case Token::Alt: {
        // Start of an alternative: step out to the group's opening.
        int depth = 0;
        size_t j = k - 1;
        while (j > 0 && !(ts[j].kind == Token::Open && depth == 0)) {
          if (ts[j].kind == Token::Close) ++depth;
          if (ts[j].kind == Token::Open) --depth;
          --j;
        }
        if (ts[j].kind != Token::Open) return Side::Edge;  // top-level alternative
        k = j;
        continue;
      }
      case Token::Close: return group_side(ts, matching_open(ts, k - 1), k - 1, false);
      case Token::Atom:
        if (t.text == "." && t.quantifier == "*") return Side::DotStar;
        return atom_side(t);
      default: return Side::Unknown;
    }
  }
  return Side::Edge;
}

/// What the text just after token k is: the end of the match (Edge) or a word
/// or non-word character.
Side side_after(const std::vector<Token>& ts, size_t k) {
  size_t j = k + 1;
  while (j < ts.size()) {
    const Token& t = ts[j];
    switch (t.kind) {
      case Token::Close:
        if (!t.quantifier.empty() && t.quantifier != "?") return Side::Unknown;
        ++j;
        continue;
      case Token::Alt: {
        // End of an alternative: step out past the group's closing.
        int depth = 0;
        while (j < ts.size() && !(ts[j].kind == Token::Close && depth == 0)) {
          if (ts[j].kind == Token::Open) ++depth;
          if (ts[j].kind == Token::Close) --depth;
          ++j;
        }
        continue;
      }
      case Token::Open: return group_side(ts, j, matching_close(ts, j), true);
      case Token::Atom: return atom_side(t);
      default: return Side::Unknown;
    }
  }
  return Side::Edge;
}

/// Rewrites \d \w \s inside a bracket class into the explicit class bodies.
std::string translate_class(const std::string& cls) {
  std::string out;
  for (size_t i = 0; i < cls.size(); ++i) {
    if (cls[i] == '\\' && i + 1 < cls.size()) {
      char e = cls[i + 1];
      if (e == 'd') out += digit_body();
      else if (e == 'w') out += word_body();
      else if (e == 's') out += space_body();
      else out += cls.substr(i, 2);
      ++i;
    } else {
      out += cls[i];
    }
  }
  return out;
}

std::string translate_atom(const Token& t) {
  if (t.text == "\\d") return "[" + digit_body() + "]";
  if (t.text == "\\w") return "[" + word_body() + "]";
  if (t.text == "\\s") return "[" + space_body() + "]";
  if (t.text[0] == '[') return translate_class(t.text);
  return t.text;
}

Result<std::string> translate(std::string_view pattern) {
  auto tokens = tokenize(pattern);
  if (!tokens) return std::unexpected(tokens.error());
  const std::vector<Token>& ts = *tokens;
  std::vector<std::string> out(ts.size());
  for (size_t k = 0; k < ts.size(); ++k) {
    const Token& t = ts[k];
    if (t.kind == Token::Atom) out[k] = translate_atom(t) + t.quantifier;
    else out[k] = t.text + t.quantifier;
  }
  const std::string not_word = "[^" + word_body() + "]";
  for (size_t k = 0; k < ts.size(); ++k) {
    if (ts[k].kind != Token::Boundary) continue;
    Side before = side_before(ts, k), after = side_after(ts, k);
    if ((before == Side::Word && after == Side::NonWord) || (before == Side::NonWord && after == Side::Word)) {
      out[k] = "";  // always a boundary
    } else if (before == Side::Edge && after == Side::Word) {
      out[k] = "(?:^|" + not_word + ")";
    } else if (before == Side::Word && after == Side::Edge) {
      out[k] = "(?:" + not_word + "|$)";
    } else if (before == Side::DotStar && after == Side::Word &&
               side_before(ts, k - 1) == Side::NonWord) {
      // X.*\bY with X non-word: either .* is empty or it ends in a non-word
      // character (not a line feed, which . never matches).
      out[k - 1] = "(?:.*[^" + word_body() + "\\n])?";
      out[k] = "";
    } else {
      return std::unexpected("cannot translate \\b at token " + std::to_string(k));
    }
  }
  std::string joined;
  for (const auto& s : out) joined += s;
  return joined;
}

// -- the hand-written hpp_pollution matcher -------------------------------------

// The table writes the rule with a look-behind and a back-reference, which
// RE2 does not have; hpp_pollution_matches implements exactly that pattern.
constexpr std::string_view kHppPattern = R"re((?i)(?<!\w)(\w+)=.{1,200}&\1=)re";
constexpr size_t kHppMaxGap = 200;

using utf8::Char;

Char char_at(std::string_view s, size_t i) { return utf8::decode_at(s, i); }

bool is_word(const Char& c) {
  if (!c.valid) return false;
  if (c.cp < 0x80) return std::isalnum(static_cast<int>(c.cp)) || c.cp == '_';
  auto it = std::upper_bound(std::begin(unicode::kWord), std::end(unicode::kWord), c.cp,
                             [](char32_t x, const unicode::CodeRange& r) { return x < r.first; });
  return it != std::begin(unicode::kWord) && c.cp <= (it - 1)->last;
}

// -- compiled lists ---------------------------------------------------------------

[[noreturn]] void bad_regex(std::string_view rule, std::string_view error) {
  std::fflush(stdout);
  std::fprintf(stderr, "RASP: bad regex in rule '%.*s': %.*s\n", static_cast<int>(rule.size()), rule.data(),
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  std::_Exit(1);
}

RE2::Options rule_options() {
  RE2::Options o;
  o.set_max_mem(64 << 20);
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::unique_ptr<RE2> compile_rule(const Rule& rule) {
  auto translated = translate(rule.pattern);
  if (!translated) bad_regex(rule.name, translated.error());
  auto regex = std::make_unique<RE2>(*translated, rule_options());
  if (!regex->ok()) bad_regex(rule.name, regex->error());
  return regex;
}

namespace {

/// One rule list, compiled: an RE2::Set of every rule except those with a
/// hand-written matcher, plus per-rule regexes built only if the set ever
/// fails (its DFA ran out of memory).
class CompiledList {
 public:
  explicit CompiledList(std::span<const Rule> rules)
      : rules_(rules), set_(rule_options(), RE2::UNANCHORED) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].pattern == kHppPattern) {
        hand_index_ = i;
        continue;
      }
      auto translated = translate(rules[i].pattern);
      if (!translated) bad_regex(rules[i].name, translated.error());
      std::string error;
      int index = set_.Add(*translated, &error);
      if (index < 0) bad_regex(rules[i].name, error);
      set_to_rule_.push_back(i);
    }
    if (!set_.Compile()) set_failed_ = true;
  }

  std::optional<size_t> first_match(std::string_view text) const {
    std::optional<size_t> from_set = set_failed_ ? per_rule_match(text) : set_match(text);
    if (hand_index_ && (!from_set || *from_set > *hand_index_) && hpp_pollution_matches(text)) return hand_index_;
    return from_set;
  }

 private:
  std::optional<size_t> set_match(std::string_view text) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!set_.Match(text, &hits, &info)) {
      if (info.kind == RE2::Set::kNoError) return std::nullopt;
      return per_rule_match(text);
    }
    int lowest = *std::min_element(hits.begin(), hits.end());
    return set_to_rule_[static_cast<size_t>(lowest)];
  }

 public:
  /// The first matching rule found rule by rule: the answer when the set
  /// cannot give one.
  std::optional<size_t> per_rule_match(std::string_view text) const {
    std::call_once(singles_once_, [this] {
      for (size_t i = 0; i < rules_.size(); ++i)
        singles_.push_back(i == hand_index_ ? nullptr : compile_rule(rules_[i]));
    });
    for (size_t i = 0; i < rules_.size(); ++i) {
      bool hit = i == hand_index_ ? hpp_pollution_matches(text) : RE2::PartialMatch(text, *singles_[i]);
      if (hit) return i;
    }
    return std::nullopt;
  }

 private:
  std::span<const Rule> rules_;
  RE2::Set set_;
  std::vector<size_t> set_to_rule_;
  std::optional<size_t> hand_index_;
  bool set_failed_ = false;
  mutable std::once_flag singles_once_;
  mutable std::vector<std::unique_ptr<RE2>> singles_;
};

constexpr size_t kListCount = 5;

const CompiledList& compiled(RuleList list) {
  static std::once_flag once[kListCount];
  static const CompiledList* lists[kListCount];
  auto index = static_cast<size_t>(list);
  std::call_once(once[index], [&] { lists[index] = new CompiledList(SecurityEngine::rules(list)); });
  return *lists[index];  // never destroyed: other threads may still be checking at exit
}

Status blocked(RuleList list, size_t index, std::string_view text) {
  const Rule& rule = SecurityEngine::rules(list)[index];
  std::string_view category = category_name(rule.category);
  std::string msg = "RASP BLOCKED [";
  msg += category;
  msg += "]: ";
  switch (list) {
    case RuleList::Path: msg.append("'").append(text).append("'"); break;
    case RuleList::Url: msg.append("URL '").append(text).append("'"); break;
    case RuleList::Payload: msg += "payload"; break;
    case RuleList::Write: msg += "write content"; break;
    case RuleList::Header: msg += "header"; break;
  }
  msg += " matched rule '";
  msg += rule.name;
  msg += "'";
  return std::unexpected(std::move(msg));
}

/// Offset of the first byte that does not belong to a valid UTF-8 character,
/// or the text's size. ASCII is skipped eight bytes at a time.
size_t first_invalid_byte(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      uint64_t high = x & 0x8080808080808080ULL;
      if (high == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little)
        i += static_cast<size_t>(std::countr_zero(high)) / 8;  // up to the first non-ASCII byte
    }
    Char c = char_at(s, i);
    if (!c.valid) return i;
    i += c.len;
  }
  return s.size();
}

/// The text with every byte that is not part of a valid UTF-8 character
/// replaced by U+FFFD, a non-word character that '.' matches: a stray byte
/// must not hide an attack from the rules (next to it \b must hold and
/// '.' must go on matching, as for any other punctuation).
std::string with_replacement_characters(std::string_view s, size_t from) {
  std::string out(s.substr(0, from));
  for (size_t i = from; i < s.size();) {
    Char c = char_at(s, i);
    if (c.valid) out.append(s.substr(i, c.len));
    else out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

/// The first matching rule of `list` for `text`, read as valid UTF-8; `repaired`
/// receives the text actually matched when stray bytes had to be replaced.
std::optional<size_t> match_list(RuleList list, std::string_view text, std::string& repaired) {
  size_t invalid = first_invalid_byte(text);
  if (invalid == text.size()) return compiled(list).first_match(text);
  repaired = with_replacement_characters(text, invalid);
  return compiled(list).first_match(repaired);
}

/// A text wrapped in more layers of encoding than normalization undoes has no
/// plain form to check, so it fails closed: every check refuses it. (The path
/// and URL rules already match the marker; this names the reason for the rest.)
Status depth_exceeded(RuleList list) {
  std::string_view what;
  switch (list) {
    case RuleList::Path: what = "path"; break;
    case RuleList::Url: what = "URL"; break;
    case RuleList::Payload: what = "payload"; break;
    case RuleList::Write: what = "write content"; break;
    case RuleList::Header: what = "header"; break;
  }
  return std::unexpected("RASP BLOCKED [EncodingDepth]: " + std::string(what) +
                         " matched rule 'encoding_depth_exceeded'");
}

Status run_check(RuleList list, std::string_view text) {
  std::string repaired;
  auto hit = match_list(list, text, repaired);
  if (!hit) {
    if (text == kDepthMarker) return depth_exceeded(list);
    return {};
  }
  return blocked(list, *hit, repaired.empty() ? text : std::string_view(repaired));
}

}  // namespace

std::string_view category_name(Category c) {
  static constexpr std::string_view kNames[] = {
      "SqlInjection",     "CrossSiteScripting", "CommandInjection", "PathTraversal",
      "LdapInjection",    "XxeInjection",       "TemplateInjection", "HeaderInjection",
      "LogInjection",     "ShellUpload",        "Ssrf",              "SensitiveFile",
      "CredentialLeak",   "ProtocolSmuggling",  "DirectoryListing",  "NullByte",
      "OpenRedirect",
  };
  return kNames[static_cast<size_t>(c)];
}

const SecurityEngine& SecurityEngine::instance() {
  static const SecurityEngine engine;
  return engine;
}

std::optional<size_t> SecurityEngine::first_match(RuleList list, std::string_view text) const {
  std::string repaired;
  return match_list(list, text, repaired);
}
std::optional<size_t> SecurityEngine::first_match_by_rule(RuleList list, std::string_view text) const {
  return compiled(list).per_rule_match(text);
}
void SecurityEngine::prepare(RuleList list) const { compiled(list); }
Status SecurityEngine::check_path(std::string_view text) const { return run_check(RuleList::Path, text); }
Status SecurityEngine::check_url(std::string_view text) const { return run_check(RuleList::Url, text); }
Status SecurityEngine::check_payload(std::string_view text) const { return run_check(RuleList::Payload, text); }
Status SecurityEngine::check_write_content(std::string_view text) const { return run_check(RuleList::Write, text); }
Status SecurityEngine::check_headers(std::string_view text) const { return run_check(RuleList::Header, text); }

std::string normalize(std::string_view input) { return ENGINE->normalize(input); }
Status check_path(std::string_view text) { return ENGINE->check_path(text); }
Status check_url(std::string_view text) { return ENGINE->check_url(text); }
Status check_payload(std::string_view text) { return ENGINE->check_payload(text); }
Status check_write_content(std::string_view text) { return ENGINE->check_write_content(text); }
Status check_headers(std::string_view text) { return ENGINE->check_headers(text); }

CheckedText::CheckedText(std::string_view raw, bool tainted) : raw_(raw) {
  if (tainted) normalized_ = ENGINE->normalize(raw);
}

Status check_path(std::string_view text, bool tainted) {
  return ENGINE->check_path(CheckedText(text, tainted).view());
}
Status check_url(std::string_view text, bool tainted) {
  return ENGINE->check_url(CheckedText(text, tainted).view());
}
Status check_payload(std::string_view text, bool tainted) {
  return ENGINE->check_payload(CheckedText(text, tainted).view());
}
Status check_write_and_payload(std::string_view content, bool tainted) {
  CheckedText checked(content, tainted);
  if (auto s = ENGINE->check_write_content(checked.view()); !s) return s;
  return ENGINE->check_payload(checked.view());
}
Status check_incoming(std::string_view data) { return ENGINE->check_payload(ENGINE->normalize(data)); }
Status check_received(std::string_view data) {
  std::string checked = ENGINE->normalize(data);
  if (auto s = ENGINE->check_payload(checked); !s) return s;
  return ENGINE->check_headers(checked);
}

namespace {

bool is_place_rule(const Rule& rule) {
  return rule.category == Category::PathTraversal || rule.category == Category::SensitiveFile;
}

/// The path rules about places, each compiled alone for leftmost-longest
/// search, with its index in the path list. Built on first use.
const std::vector<std::pair<size_t, std::unique_ptr<RE2>>>& place_rules() {
  static const auto* rules = [] {
    auto* out = new std::vector<std::pair<size_t, std::unique_ptr<RE2>>>;
    auto list = SecurityEngine::rules(RuleList::Path);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!is_place_rule(list[i])) continue;
      auto translated = translate(list[i].pattern);
      if (!translated) bad_regex(list[i].name, translated.error());
      RE2::Options o = rule_options();
      o.set_longest_match(true);
      auto regex = std::make_unique<RE2>(*translated, o);
      if (!regex->ok()) bad_regex(list[i].name, regex->error());
      out->emplace_back(i, std::move(regex));
    }
    return out;
  }();
  return *rules;
}

/// Whether `re` matches somewhere in `text` with a match that ends after byte
/// `after`. Each round takes the leftmost-longest match from `from`: every
/// other match that starts there ends no later, so the next candidate starts
/// one byte further on.
bool matches_past(const RE2& re, std::string_view text, size_t after) {
  if (after == 0) return RE2::PartialMatch(text, re);
  for (size_t from = 0; from <= text.size();) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &m, 1)) return false;
    size_t start = static_cast<size_t>(m.data() - text.data());
    if (start + m.size() > after) return true;
    from = start + 1;
  }
  return false;
}

}  // namespace

Status check_resolved_path(std::string_view written, std::string_view checked, std::string_view shown,
                           size_t own_prefix) {
  own_prefix = std::min(own_prefix, checked.size());
  // Stray bytes become U+FFFD as in every check; the working directory's
  // part is repaired on its own so that its length stays known.
  std::string repaired;
  std::string_view text = checked;
  if (first_invalid_byte(checked) != checked.size()) {
    std::string_view head = checked.substr(0, own_prefix), tail = checked.substr(own_prefix);
    repaired = with_replacement_characters(head, first_invalid_byte(head));
    own_prefix = repaired.size();
    repaired += with_replacement_characters(tail, first_invalid_byte(tail));
    text = repaired;
  }
  // Most paths match no rule at all: one pass of the list's set says so.
  auto first = compiled(RuleList::Path).first_match(text);
  if (!first) return {};
  std::optional<size_t> hit;
  const auto list = SecurityEngine::rules(RuleList::Path);
  if (own_prefix == 0 && is_place_rule(list[*first])) {
    hit = first;
  } else {
    for (const auto& [index, regex] : place_rules()) {
      if (index < *first) continue;  // the set found no match before it
      if (matches_past(*regex, text, own_prefix)) {
        hit = index;
        break;
      }
    }
  }
  if (!hit) return {};
  const Rule& rule = list[*hit];
  std::string msg = "RASP BLOCKED [";
  msg += category_name(rule.category);
  msg += "]: '";
  msg += written;
  msg += "'";
  if (shown != written) {
    msg += " (resolves to '";
    msg += shown;
    msg += "')";
  }
  msg += " matched rule '";
  msg += rule.name;
  msg += "'";
  return std::unexpected(std::move(msg));
}

std::string translate_pattern(std::string_view pattern) {
  auto t = translate(pattern);
  return t ? *t : std::string();
}
std::string_view word_class_body() { return word_body(); }
std::string_view space_class_body() { return space_body(); }

namespace {

/// Simple case folding: two characters are equal under (?i) when their
/// foldings are.
char32_t simple_fold(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  auto it = std::lower_bound(std::begin(unicode::kCaseFold), std::end(unicode::kCaseFold), cp,
                             [](const unicode::CodeMap& m, char32_t c) { return m.from < c; });
  return it != std::end(unicode::kCaseFold) && it->from == cp ? it->to : cp;
}

/// End of the run of word characters that starts at byte `from`.
size_t word_run_end(std::string_view s, size_t from) {
  size_t j = from;
  Char c{};
  while (j < s.size() && is_word(c = char_at(s, j))) j += c.len;
  return j;
}

/// Start of the character that ends at byte `end` (> 0), and whether it is a
/// valid character of the text.
std::pair<size_t, bool> previous_char(std::string_view s, size_t end) {
  utf8::Before c = utf8::char_before(s, end);
  return {c.start, c.valid};
}

/// Whether the text just before byte `eq` is a whole parameter name (a run of
/// word characters with no word character before it) equal to `name` under
/// case folding. `name` is itself a run of word characters of `s`. Compares
/// from the end, so a mismatch usually stops at the first character.
bool name_ends_at(std::string_view s, size_t eq, std::string_view name) {
  size_t j = eq, k = name.size();
  while (k > 0) {
    if (j == 0) return false;
    auto [start, valid] = previous_char(s, j);
    size_t name_start = previous_char(name, k).first;
    Char c = char_at(s, start);
    if (!valid || !is_word(c) || simple_fold(c.cp) != simple_fold(char_at(name, name_start).cp)) return false;
    j = start;
    k = name_start;
  }
  if (j == 0) return true;
  auto [start, valid] = previous_char(s, j);
  return !valid || !is_word(char_at(s, start));
}

/// Start of the run of word characters that ends at byte `end`.
size_t word_run_start(std::string_view s, size_t end) {
  while (end > 0) {
    auto [start, valid] = previous_char(s, end);
    if (!valid || !is_word(char_at(s, start))) break;
    end = start;
  }
  return end;
}

/// FNV-1a over the case-folded characters of the word run [from, to).
uint64_t folded_hash(std::string_view s, size_t from, size_t to) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = from; i < to;) {
    Char c = char_at(s, i);
    h = (h ^ simple_fold(c.cp)) * 1099511628211ULL;
    i += c.len;
  }
  return h;
}

/// A parameter name and its '=': where the '=' is, in characters counted
/// along the current window, and the hash of the folded name.
struct Assignment {
  size_t at;
  uint64_t hash;
  size_t eq;  // byte offset of the '='
};

/// The assignments that an '&' may repeat: those of the last 201 characters
/// before it on its line, oldest first. A name and its '=' take at least two
/// characters, so one window holds at most 102 and a ring of 256 holds the
/// window plus everything one step adds.
class AssignmentWindow {
 public:
  /// Records the stretch between the previous '&' (at byte `prev`, or none)
  /// and the '&' at `amp`, walking back over at most kHppMaxGap + 1
  /// characters; entries beyond a line feed or invalid byte, or further
  /// than that, leave the window.
  void advance(std::string_view s, size_t amp, std::optional<size_t> prev) {
    std::array<Assignment, 128> fresh;  // newest first; `at` holds the gap for now
    size_t count = 0, gap = 0;
    bool joined = false;
    for (size_t j = amp; j > 0; ++gap) {
      if (prev && j - 1 == *prev) {
        joined = true;
        break;
      }
      if (gap > kHppMaxGap) break;
      auto [start, valid] = previous_char(s, j);
      if (!valid || s[start] == '\n') break;
      if (s[start] == '=') {
        size_t name = word_run_start(s, start);
        if (name < start) fresh[count++] = {gap, folded_hash(s, name, start), start};
      }
      j = start;
    }
    if (joined) {
      amp_at_ += gap + 1;
    } else {
      amp_at_ += 2 * (kHppMaxGap + 1);  // every entry leaves the window
      head_ = tail_;
    }
    while (head_ != tail_ && ring_[head_ % kRing].at + kHppMaxGap + 1 < amp_at_) ++head_;
    while (count > 0) {
      Assignment a = fresh[--count];
      a.at = amp_at_ - a.at - 1;
      ring_[tail_++ % kRing] = a;
    }
  }

  /// Whether `name` (the word run after the '&' at the window's end) was
  /// assigned 1 to kHppMaxGap characters before that '&'.
  bool repeats(std::string_view s, std::string_view name) const {
    uint64_t hash = folded_hash(name, 0, name.size());
    for (size_t k = head_; k != tail_; ++k) {
      const Assignment& a = ring_[k % kRing];
      if (a.hash == hash && a.at + 2 <= amp_at_ && name_ends_at(s, a.eq, name)) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kRing = 256;
  std::array<Assignment, kRing> ring_;
  size_t head_ = 0, tail_ = 0;  // live entries: [head_, tail_), modulo kRing
  size_t amp_at_ = 0;           // position of the current '&', same count as `at`
};

}  // namespace

/// (?i)(?<!\w)(\w+)=.{1,200}&\1= without an automaton: the same parameter
/// name given twice within one window. Each '&' followed by a name and '=' is
/// found with memchr; the stretch since the previous such '&' is walked back
/// once (at most 201 characters) to record its assignments, and the name
/// after the '&' is looked up among the assignments of the window by the
/// hash of its folded form, then compared. Stretches are disjoint and every
/// name is hashed once, so the search is linear in the text, with at most
/// about a hundred hash comparisons per '&'.
bool hpp_pollution_matches(std::string_view s) {
  AssignmentWindow window;
  std::optional<size_t> prev;
  for (size_t from = 0; from < s.size();) {
    const void* hit = std::memchr(s.data() + from, '&', s.size() - from);
    if (!hit) return false;
    size_t amp = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    from = amp + 1;
    size_t name_end = word_run_end(s, amp + 1);
    if (name_end == amp + 1 || name_end == s.size() || s[name_end] != '=') continue;
    window.advance(s, amp, prev);
    if (window.repeats(s, s.substr(amp + 1, name_end - amp - 1))) return true;
    prev = amp;
  }
  return false;
}

}  // namespace vorlu::security
