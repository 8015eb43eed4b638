// Input normalization for the security checks: turns a text into a canonical
// form so that encoded, padded, upper-cased, fullwidth or entity-escaped
// attacks look like plain ones before the rules see them.
#include <algorithm>
#include <bit>
#include <cstring>

#include "host/security.hpp"
#include "runtime/utf8.hpp"
#include "host/unicode_tables.hpp"

namespace vorlu::security {
namespace {

// More decoding passes than this means deliberate layering: the text is
// replaced by kDepthMarker, which every path and URL check refuses.
constexpr int kMaxDecodingPasses = 8;

// -- UTF-8 --------------------------------------------------------------------

using Decoded = utf8::Char;
using utf8::decode_at;

/// Start of the character that ends just before byte i (i > 0).
size_t previous_start(std::string_view s, size_t i) { return utf8::char_before(s, i).start; }

/// Writes cp as UTF-8 at out and advances it (at most 4 bytes).
void put_utf8(char*& out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  char* end = buf;
  put_utf8(end, cp);
  out.append(buf, static_cast<size_t>(end - buf));
}

// -- Unicode properties ---------------------------------------------------------

template <size_t N>
bool in_ranges(const unicode::CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= (it - 1)->last;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return in_ranges(unicode::kWhiteSpace, cp);
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  auto it = std::lower_bound(std::begin(unicode::kLowerMap), std::end(unicode::kLowerMap), cp,
                             [](const unicode::CodeMap& m, char32_t c) { return m.from < c; });
  return it != std::end(unicode::kLowerMap) && it->from == cp ? it->to : cp;
}

bool is_cased(const Decoded& d) { return d.valid && in_ranges(unicode::kCased, d.cp); }
bool is_case_ignorable(const Decoded& d) { return d.valid && in_ranges(unicode::kCaseIgnorable, d.cp); }

/// Final_Sigma: a cased letter, then any case-ignorable characters, precede the
/// sigma at [at, at+len), and no case-ignorable run followed by a cased letter
/// follows it.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    i = previous_start(s, i);
    Decoded d = decode_at(s, i);
    if (!d.valid) break;
    if (is_case_ignorable(d)) continue;
    cased_before = is_cased(d);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + len; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (is_case_ignorable(d)) {
      i += d.len;
      continue;
    }
    return !is_cased(d);
  }
  return true;
}

// -- the normalization steps ------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Parses `digits` as an unsigned hexadecimal number; a single leading '+'
/// may take the first place (it must leave at least one digit).
std::optional<uint32_t> parse_hex(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    int h = hex_value(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

/// One left-to-right percent-decoding pass (%uXXXX, then %XX).
std::string decode_pass(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char* pct = static_cast<const char*>(std::memchr(s.data() + i, '%', s.size() - i));
    size_t stop = pct ? static_cast<size_t>(pct - s.data()) : s.size();
    out.append(s.substr(i, stop - i));
    i = stop;
    if (i == s.size()) break;
    if (i + 5 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      auto v = parse_hex(s.substr(i + 2, 4));
      if (v && (*v < 0xD800 || *v > 0xDFFF)) {
        append_utf8(out, *v);
        i += 6;
        continue;
      }
    }
    if (i + 2 < s.size()) {
      if (auto v = parse_hex(s.substr(i + 1, 2))) {
        append_utf8(out, *v);
        i += 3;
        continue;
      }
    }
    out.push_back('%');
    ++i;
  }
  return out;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;

uint64_t load8(std::string_view s, size_t i) {
  uint64_t x;
  std::memcpy(&x, s.data() + i, 8);
  return x;
}

/// High bit of every byte of x that equals `byte` (exact, no borrow effects).
uint64_t bytes_equal(uint64_t x, uint8_t byte) {
  uint64_t v = x ^ (byte * kOnes);
  return ~(((v & ~kHigh) + ~kHigh) | v) & kHigh;
}

/// Length of a run of whole 8-byte blocks from i that squeezing leaves as they
/// are: ASCII without NUL or control characters, and single spaces only (none
/// continuing a run that precedes i).
size_t plain_prefix(std::string_view s, size_t i, bool in_run) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  size_t start = i;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x = load8(s, i);
    uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;  // some byte below 0x20 (x is ASCII here)
    uint64_t spaces = bytes_equal(x, ' ');
    bool run_across = (spaces & 0x80) && (i == start ? in_run : s[i - 1] == ' ');
    if ((x & kHigh) || control || (spaces & (spaces << 8)) || run_across) break;
  }
  return i - start;
}

size_t squeeze_into(std::string_view s, char* buf);

/// Removes NULs and turns every maximal white-space run into one space.
std::string squeeze_space(std::string_view s) {
  std::string out;
  out.resize_and_overwrite(s.size(), [s](char* buf, size_t) { return squeeze_into(s, buf); });
  return out;
}

size_t squeeze_into(std::string_view s, char* buf) {
  char* w = buf;  // the output is never longer than the input
  bool in_run = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = plain_prefix(s, i, in_run)) {
      std::memcpy(w, s.data() + i, n);
      w += n;
      i += n;
      in_run = s[i - 1] == ' ';
      if (i == s.size()) break;
    }
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == 0) continue;
      bool space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      if (!space) *w++ = static_cast<char>(b);
      else if (!in_run) *w++ = ' ';
      in_run = space;
      continue;
    }
    Decoded d = decode_at(s, i);
    if (d.valid && is_white_space(d.cp)) {
      if (!in_run) *w++ = ' ';
      in_run = true;
    } else {
      std::memcpy(w, s.data() + i, d.len);
      w += d.len;
      in_run = false;
    }
    i += d.len;
  }
  return static_cast<size_t>(w - buf);
}

size_t lower_into(std::string_view s, char* buf);

/// Full lower-case mapping of the whole text, then fullwidth ASCII folding.
std::string lower_and_fold(std::string_view s) {
  // A character's lower case takes at most 3/2 of its bytes (U+0130 becomes
  // "i" U+0307; two-byte letters such as U+023A map to three-byte ones).
  std::string out;
  out.resize_and_overwrite(s.size() + s.size() / 2 + 4, [s](char* buf, size_t) { return lower_into(s, buf); });
  return out;
}

size_t lower_into(std::string_view s, char* buf) {
  char* w = buf;
  for (size_t i = 0; i < s.size();) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight ASCII bytes at a time: set bit 5 of every byte in 'A'..'Z'.
      for (; i + 8 <= s.size(); i += 8, w += 8) {
        uint64_t x = load8(s, i);
        if (x & kHigh) break;
        uint64_t at_least_a = x + (0x80 - 'A') * kOnes;  // no byte overflows: x < 0x80
        uint64_t above_z = x + (0x80 - 'Z' - 1) * kOnes;
        x |= (at_least_a & ~above_z & kHigh) >> 2;
        std::memcpy(w, &x, 8);
      }
      if (i == s.size()) break;
    }
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      *w++ = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    if (!d.valid) {
      *w++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (d.cp == 0x130) {  // capital I with dot: "i" + combining dot above
      *w++ = 'i';
      put_utf8(w, 0x307);
    } else {
      char32_t lc = d.cp == 0x3A3 ? (is_final_sigma(s, i, d.len) ? 0x3C2 : 0x3C3) : simple_lower(d.cp);
      if (lc >= 0xFF01 && lc <= 0xFF5E) lc -= 0xFEE0;
      put_utf8(w, lc);
    }
    i += d.len;
  }
  return static_cast<size_t>(w - buf);
}

struct Entity {
  std::string_view from, to;
};
constexpr Entity kEntities[] = {
    {"&lt;", "<"},    {"&gt;", ">"},    {"&amp;", "&"},   {"&quot;", "\""}, {"&#x27;", "'"},
    {"&#39;", "'"},   {"&apos;", "'"},  {"&#x2f;", "/"},  {"&#47;", "/"},   {"&#x5c;", "\\"},
    {"&#92;", "\\"},  {"&#60;", "<"},   {"&#62;", ">"},   {"&#34;", "\""},
};

/// Replaces every non-overlapping occurrence of `e.from`, left to right.
void replace_all(std::string& s, const Entity& e) {
  size_t pos = s.find(e.from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(s, from, pos - from);
    out.append(e.to);
    from = pos + e.from.size();
    pos = s.find(e.from, from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string SecurityEngine::normalize(std::string_view input) const {
  std::string decoded;
  std::string_view current = input;
  for (int pass = 1;; ++pass) {
    if (current.find('%') == std::string_view::npos) break;  // a pass would change nothing
    std::string next = decode_pass(current);
    if (next == current) break;
    if (pass == kMaxDecodingPasses) return std::string(kDepthMarker);
    decoded = std::move(next);
    current = decoded;
  }
  std::string result = lower_and_fold(squeeze_space(current));
  if (result.find('&') != std::string::npos) {
    for (const Entity& e : kEntities) replace_all(result, e);
  }
  return result;
}

}  // namespace vorlu::security
