// The formatter behind `vorlu fmt`: one canonical layout for a program, with
// its comments where they were. Only white space changes, so the formatted
// program has exactly the tokens of the original and compiles to the same
// bytes.
//
// The layout: each statement, system item, capsule field or method and match
// arm on a line of its own, indented two spaces per enclosing block; a block
// opens at the end of its line and closes on a line of its own (`} else {`
// and `} divert (e) {` stay together; an empty block is `{}`); one space
// around operators, after commas and colons and between words; none inside
// brackets and parentheses or before a call's or an index's bracket. A
// capsule constructor stays on its line (`Point { x: 1, y: 2 }`), and so does
// every expression. At most one blank line is kept where the source had
// any, none at the start or end of a block. A comment on its own line stays
// on its own line, a comment after code stays after it; a comment in the
// middle of an expression ends the line there, and the expression goes on
// on the next line, indented two more levels. Two spaces separate code from
// a comment after it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "front/pipeline.hpp"

namespace vorlu::formatter {

/// The formatted text, or the first lexical or parse error of the source
/// (nothing can be formatted that does not parse). Formatting a formatted
/// text gives it back unchanged.
std::expected<std::string, PipelineError> format_source(std::string_view source);

}  // namespace vorlu::formatter
