// Small text helpers every layer shares.
#pragma once

#include <string_view>
#include <vector>

namespace vorlu::text {

/// The pieces of s between separators, empty ones included: "" is one empty
/// piece, "a,,b" three pieces and "a\n" two. The views point into s.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace vorlu::text
