// Small text helpers every layer shares.
#pragma once

#include <cstdio>
#include <string>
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

/// A text for one line of a terminal: line breaks, escape characters and
/// every other control character shown escaped (\n, \r, \t, \x1b, and
/// \u{9b} for the C1 controls), so that text from a file, a URL or a peer
/// can neither end the line nor start a forged one, nor steer the terminal.
/// Everything else, backslashes included, is kept as it is.
inline std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    char buf[16];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[++i]));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vorlu::text
