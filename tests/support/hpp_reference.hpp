// A second reading of the hpp_pollution rule, (?i)(?<!\w)(\w+)=.{1,200}&\1=,
// for the differential tests of its hand-written matcher.
//
// RE2 has neither look-behind nor back-references, but a repeated name is
// always one of the names that stand between an '&' and a '='. So the rule
// holds exactly when, for one of those names N, RE2 finds
// (?i)(?:^|[^\w])N=.{1,200}&N= with N quoted: RE2's own case-folding tables,
// not the engine's, decide which spellings are the same name. Valid UTF-8
// only (RE2 matches no invalid byte with '.' or a negated class).
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/security.hpp"

namespace vorlu::test_support {

class HppReference {
 public:
  HppReference() : names_("&([" + std::string(security::word_class_body()) + "]+)=") {}

  bool matches(std::string_view text) {
    re2::StringPiece rest(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&rest, names_, &name)) {
      if (RE2::PartialMatch(text, repeated(name))) return true;
    }
    return false;
  }

 private:
  const RE2& repeated(const std::string& name) {
    auto& slot = by_name_[name];
    if (!slot) {
      if (by_name_.size() > 4096) {  // a long fuzzing run meets many names
        by_name_.clear();
        return repeated(name);
      }
      const std::string quoted = RE2::QuoteMeta(name);
      RE2::Options options;
      options.set_max_mem(256 << 20);
      options.set_case_sensitive(false);
      slot = std::make_unique<RE2>("(?:^|[^" + std::string(security::word_class_body()) + "])" + quoted +
                                       "=.{1,200}&" + quoted + "=",
                                   options);
    }
    return *slot;
  }

  RE2 names_;
  std::map<std::string, std::unique_ptr<RE2>> by_name_;
};

}  // namespace vorlu::test_support
