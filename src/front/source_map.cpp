// Source positions, line index and excerpts.
#include "front/source_map.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/utf8.hpp"

namespace vorlu {
namespace {

constexpr size_t kMaxOffset = std::numeric_limits<uint32_t>::max();

/// How far a fused run can reach past its first instruction.
constexpr uint64_t kLongestRun = 4;

/// Frames shown before a deep call stack is cut short.
constexpr size_t kShownFrames = 16;

/// Characters in a stretch of UTF-8 text (bytes that start a character).
size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte, so "é" (two bytes) counts as one
  // character. Both columns and caret lengths are measured this way.
  for (char c : s) n += !utf8::is_continuation(c);
  return n;
}

/// The line as shown: control characters other than tab would move the
/// cursor or recolour the terminal, so each becomes U+FFFD (one column, like
/// the character it replaces).
std::string printable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 other than tab, and DEL (0x7F), are replaced. Bytes of 0x80 and above pass
    // through unchanged, so multi-byte characters stay intact.
    if ((u < 0x20 && c != '\t') || u == 0x7F) out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

std::string gutter_number(size_t line, size_t width) {
  std::string digits = std::to_string(line);
  return std::string(width > digits.size() ? width - digits.size() : 0, ' ') + digits;
}

std::string position_text(std::string_view path, LineColumn at) {
  std::string out(path);
  out += ':';
  out += std::to_string(at.line);
  out += ':';
  out += std::to_string(at.column);
  return out;
}

}  // namespace

SourceSpan SourceSpan::of(size_t start, size_t end) {
  // Each end is clamped on its own. When both lie past the 32-bit range, the span becomes empty at
  // UINT32_MAX.
  return SourceSpan{static_cast<uint32_t>(std::min(start, kMaxOffset)),
                    static_cast<uint32_t>(std::min(end, kMaxOffset))};
}

// -- span table ---------------------------------------------------------------

SourceSpan SpanTable::span_at(uint64_t address) const {
  // An address past the table gives the default span {0, 0}, which points at the start of the
  // text.
  return address < spans.size() ? spans[address] : SourceSpan{};
}

SourceSpan SpanTable::failure_span(uint64_t address) const {
  // Looks at `address` and up to four instructions after it (at most five in all), stopping at the
  // end of either vector. The first instruction that is not quiet wins. For example, if quiet[10]
  // is set and quiet[11] is not, address 10 shows spans[11]. If none qualifies, the span of
  // `address` itself is used.
  for (uint64_t at = address; at < spans.size() && at < quiet.size() && at - address <= kLongestRun; ++at)
    if (!quiet[at]) return spans[at];
  return span_at(address);
}

std::string_view SpanTable::function_at(uint64_t address) const {
  const FunctionRange* best = nullptr;
  for (const auto& f : functions) {
    if (address < f.start || address >= f.end) continue;
    // Keeps the narrowest range that holds the address, which is the innermost body. When two
    // ranges have equal width, the earlier one in `functions` stays.
    if (!best || f.end - f.start < best->end - best->start) best = &f;
  }
  // The returned view points into the table's own string, so it stays valid only while the table
  // is alive and unchanged.
  return best ? std::string_view(best->name) : std::string_view("<top level>");
}

// -- source text --------------------------------------------------------------

SourceText::SourceText(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));) {
    ++p;
    line_starts_.push_back(static_cast<size_t>(p - text.data()));
  }
}

LineColumn SourceText::position(size_t offset) const {
  // Clamping sends any offset past the text to the end of the last line instead of reading beyond
  // it.
  offset = std::min(offset, text_.size());
  auto next = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  size_t index = static_cast<size_t>(next - line_starts_.begin()) - 1;
  size_t start = line_starts_[index];
  return LineColumn{index + 1, count_chars(text_.substr(start, offset - start)) + 1};
}

std::string_view SourceText::line(size_t number) const {
  if (number == 0 || number > line_starts_.size()) return {};
  size_t start = line_starts_[number - 1];
  // Stops one byte before the next line's start to drop its line feed. The last line runs to the
  // end of the text.
  size_t end = number < line_starts_.size() ? line_starts_[number] - 1 : text_.size();
  std::string_view line = text_.substr(start, end - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// -- excerpts -----------------------------------------------------------------

namespace source_map {

std::string excerpt(const SourceText& source, SourceSpan span) {
  size_t start = std::min<size_t>(span.start, source.text().size());
  LineColumn at = source.position(start);
  std::string_view line = source.line(at.line);
  // `line` is a view into the source text, so pointer subtraction gives its byte offset.
  size_t line_offset = static_cast<size_t>(line.data() - source.text().data());
  // The span's bytes on this line; a span ending on a later line is cut at
  // the line's end.
  size_t from = std::min(start - line_offset, line.size());
  // An end before the start is treated as the start, giving an empty span. Both ends are cut at
  // the line's length.
  size_t to = std::min(std::max<size_t>(span.end, start) - line_offset, line.size());
  std::string marks;
  for (char c : line.substr(0, from))
    if (!utf8::is_continuation(c)) marks += c == '\t' ? '\t' : ' ';
  // An empty span has length 0 and gets a lone caret.
  size_t length = to > from ? count_chars(line.substr(from, to - from)) : 0;
  marks += '^';
  // A seven-character span such as `a + "b"` becomes "^~~~~~~".
  if (length > 1) marks.append(length - 1, '~');

  size_t width = std::max<size_t>(5, std::to_string(at.line).size());
  std::string out = gutter_number(at.line, width) + " | " + printable(line) + "\n";
  out += std::string(width, ' ') + " | " + marks + "\n";
  return out;
}

std::string location_block(std::string_view path, const SourceText& source, SourceSpan span) {
  return "  --> " + position_text(path, source.position(span.start)) + "\n" + excerpt(source, span);
}

std::string report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view severity,
                   std::string_view message) {
  std::string out = position_text(path, source.position(span.start));
  out += ": ";
  out += severity;
  out += ": ";
  out += message;
  out += '\n';
  return out + excerpt(source, span);
}

std::string error_report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view message) {
  return report(path, source, span, "error", message);
}

std::string json_report(std::string_view path, const SourceText& source, SourceSpan span, std::string_view stage,
                        std::string_view message, std::string_view severity) {
  LineColumn from = source.position(span.start);
  // Using max makes a reversed span end where it starts.
  LineColumn to = source.position(std::max(span.start, span.end));
  std::string out = "{\"file\":" + json_string(path);
  out += ",\"line\":" + std::to_string(from.line) + ",\"column\":" + std::to_string(from.column);
  out += ",\"end_line\":" + std::to_string(to.line) + ",\"end_column\":" + std::to_string(to.column);
  out += ",\"severity\":" + json_string(severity);
  out += ",\"stage\":" + json_string(stage);
  out += ",\"message\":" + json_string(message) + "}";
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    utf8::Char c = utf8::decode_at(text, i);
    std::string_view bytes = text.substr(i, c.len);
    i += c.len;
    if (!c.valid) {
      // An invalid sequence is written as an escape, not as raw bytes, so the output stays valid
      // UTF-8.
      out += "\\ufffd";
    } else if (c.cp == '"' || c.cp == '\\') {
      out += '\\';
      out += bytes;
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp < 0x20 || c.cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      out += bytes;
    }
  }
  return out + '"';
}

std::string call_stack(std::string_view path, const SourceText& source, const SpanTable& table,
                       const std::vector<uint64_t>& sites) {
  // With no sites there is no failing instruction, so the result is empty.
  if (sites.empty()) return {};
  std::string out = location_block(path, source, table.failure_span(sites[0]));
  for (size_t i = 0; i < sites.size(); ++i) {
    // The cut happens only when there are more than 17 sites. With 20 sites, frames 0 to 15 are
    // printed, then "... 3 more frames", then frame 19. With exactly 17 sites, all are printed.
    if (i == kShownFrames && sites.size() > kShownFrames + 1) {
      out += "  ... " + std::to_string(sites.size() - kShownFrames - 1) + " more frames\n";
      // The same iteration goes on to print the last site, and then the loop ends.
      i = sites.size() - 1;  // the outermost frame is worth showing
    }
    // Only the failing instruction may be the start of a fused run; outer sites are the call
    // instructions themselves.
    SourceSpan span = i == 0 ? table.failure_span(sites[0]) : table.span_at(sites[i]);
    out += "  at ";
    out += table.function_at(sites[i]);
    out += " (" + position_text(path, source.position(span.start)) + ")\n";
  }
  return out;
}

std::string position(std::string_view path, const SourceText& source, size_t offset) {
  return position_text(path, source.position(offset));
}

}  // namespace source_map
}  // namespace vorlu
