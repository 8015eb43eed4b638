// The self-protection engine: normalization and the five checks over raw and
// normalized text, the taint-aware forms, and two differential checks: the
// engine's first matching rule of every list against each rule matched on its
// own, and the hand-written hpp_pollution matcher against a second reading
// of its rule.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utf8.hpp"
#include "fuzz_support.hpp"
#include "host/security.hpp"
#include "../support/hpp_reference.hpp"
#include "runtime/serialize.hpp"

namespace {

using namespace vorlu;
using security::RuleList;

constexpr RuleList kLists[] = {RuleList::Path, RuleList::Write, RuleList::Url, RuleList::Payload,
                               RuleList::Header};

/// Every rule of every list compiled on its own (nullptr where RE2 refuses it).
struct SingleRules {
  std::vector<std::vector<std::unique_ptr<RE2>>> lists;
  SingleRules() {
    RE2::Options options;
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    for (RuleList list : kLists) {
      auto& compiled = lists.emplace_back();
      for (const auto& rule : security::SecurityEngine::rules(list)) {
        if (rule.name == "hpp_pollution") {  // matched by hand, see first_single_match
          compiled.push_back(nullptr);
          continue;
        }
        auto re = std::make_unique<RE2>(security::translate_pattern(rule.pattern), options);
        compiled.push_back(re->ok() ? std::move(re) : nullptr);
      }
    }
  }
};

std::optional<size_t> first_single_match(const SingleRules& singles, size_t list_index, std::string_view text) {
  auto rules = security::SecurityEngine::rules(kLists[list_index]);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].name == "hpp_pollution") {
      if (security::hpp_pollution_matches(text)) return i;
    } else if (const RE2* re = singles.lists[list_index][i].get(); re && RE2::PartialMatch(text, *re)) {
      return i;
    }
  }
  return std::nullopt;
}

void check_all(std::string_view text) {
  (void)security::check_path(text);
  (void)security::check_url(text);
  (void)security::check_payload(text);
  (void)security::check_write_content(text);
  (void)security::check_headers(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SingleRules singles;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string normalized = security::normalize(text);
  check_all(text);
  check_all(normalized);
  (void)security::check_path(text, true);
  (void)security::check_url(text, true);
  (void)security::check_payload(text, true);
  (void)security::check_write_and_payload(text, true);
  (void)security::check_incoming(text);
  (void)security::check_received(text);

  // RE2 reads its input as UTF-8; the comparison is only meaningful there.
  if (utf8::is_valid(text)) {
    static test_support::HppReference hpp;
    fuzz::require(security::hpp_pollution_matches(text) == hpp.matches(text),
                  "hpp_pollution matcher disagrees with its reference");
    const auto& engine = security::SecurityEngine::instance();
    for (size_t l = 0; l < std::size(kLists); ++l)
      fuzz::require(engine.first_match(kLists[l], text) == first_single_match(singles, l, text),
                    "rule list's first match differs from its rules matched one by one");
  }
  return 0;
}
