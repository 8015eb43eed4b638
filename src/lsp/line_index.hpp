// Editor positions: a document's lines and the conversion between byte
// offsets and (line, character) pairs whose character counts UTF-16 code
// units, as editors speaking the language-server protocol do.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorlu::lsp {

/// A zero-based line and a zero-based column in UTF-16 code units.
struct Position {
  size_t line = 0;
  size_t character = 0;

  bool operator==(const Position&) const = default;
};

/// The line starts of a text. A line ends at "\n", "\r\n" or a lone "\r",
/// the three line ends editors recognise.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);

  /// The position of a byte offset, clamped to the end of the text. An
  /// offset inside a multi-byte character counts as the character's start.
  Position position(size_t offset) const;
  /// The byte offset of a position. A line past the last gives the end of the
  /// text; a character past the line's end gives the line's end; a character
  /// inside a surrogate pair gives the start of its character.
  size_t offset(Position at) const;
  size_t line_count() const { return starts_.size(); }

 private:
  /// Bytes of line `line` without its line end.
  std::string_view line_text(size_t line) const;
  /// UTF-16 units of the characters that end at or before the offset.
  size_t units_before(size_t offset) const;

  /// Every kBlock bytes, the units of the characters that start before the
  /// block: a position costs at most one block of decoding, however long
  /// its line (a minified program may be one line of megabytes).
  static constexpr size_t kBlock = 128;

  std::string_view text_;
  std::vector<size_t> starts_;
  std::vector<size_t> block_units_;
};

}  // namespace vorlu::lsp
