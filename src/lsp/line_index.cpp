// Editor positions.
#include "lsp/line_index.hpp"

#include <algorithm>

#include "runtime/utf8.hpp"

namespace vorlu::lsp {
namespace {

/// UTF-16 code units of the character at s[i], with its length in bytes. A
/// byte that starts no valid character counts as one unit (editors show it
/// as one replacement character).
std::pair<size_t, size_t> units_at(std::string_view s, size_t i) {
  utf8::Char c = utf8::decode_at(s, i);
  if (!c.valid) return {1, 1};
  return {c.cp >= 0x10000 ? 2 : 1, c.len};
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : text_(text) {
  block_units_.reserve(text.size() / kBlock + 1);
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    while (block_units_.size() * kBlock <= i) block_units_.push_back(units);
    auto [n, len] = units_at(text, i);
    units += n;
    i += len;
  }
  starts_.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts_.push_back(i + 1);
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts_.push_back(i + 1);
    }
  }
}

std::string_view LineIndex::line_text(size_t line) const {
  size_t start = starts_[line];
  size_t end = line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
  std::string_view s = text_.substr(start, end - start);
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

size_t LineIndex::units_before(size_t offset) const {
  size_t block = offset / kBlock;
  if (block >= block_units_.size()) block = block_units_.empty() ? 0 : block_units_.size() - 1;
  size_t units = block_units_.empty() ? 0 : block_units_[block];
  size_t i = block * kBlock;
  // The block may start inside a character counted before it. (Documents
  // arrive as JSON strings, so their text is valid UTF-8.)
  while (i < offset && utf8::is_continuation(text_[i])) ++i;
  while (i < offset) {
    auto [n, len] = units_at(text_, i);
    if (i + len > offset) break;  // inside a character: count up to its start
    units += n;
    i += len;
  }
  return units;
}

Position LineIndex::position(size_t offset) const {
  offset = std::min(offset, text_.size());
  size_t line = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  size_t end = starts_[line] + line_text(line).size();
  return Position{line, units_before(std::min(offset, end)) - units_before(starts_[line])};
}

size_t LineIndex::offset(Position at) const {
  if (at.line >= starts_.size()) return text_.size();
  std::string_view s = line_text(at.line);
  size_t units = 0, i = 0;
  while (i < s.size()) {
    auto [n, len] = units_at(s, i);
    if (units + n > at.character) break;
    units += n;
    i += len;
  }
  return starts_[at.line] + i;
}

}  // namespace vorlu::lsp
