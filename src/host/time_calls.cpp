// Clock and calendar system calls: time.now, time.format, time.diff,
// time.sleep, time.parse and time.components. All calendar work is UTC on the
// proleptic Gregorian calendar, computed with the era-based day-count method
// (400-year eras of 146097 days), which is exact for every 64-bit day count.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "runtime/text.hpp"
#include "runtime/vm.hpp"
#include "host/call_helpers.hpp"

namespace vorlu {

namespace sys {
namespace {

// Indexed by the weekday that timestamp_to_utc computes, 0 for Sunday through 6 for Saturday.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kDayAbbrevs[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Index 0 is an empty entry so that months 1 to 12 index the table directly; kMonthAbbrevs follows
// the same layout.
constexpr const char* kMonthNames[] = {"",        "January",  "February", "March",  "April",
                                       "May",     "June",     "July",     "August", "September",
                                       "October", "November", "December"};
constexpr const char* kMonthAbbrevs[] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor division and modulo for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }
// The result lies in [0, b) even for negative a: floor_div(-1, 7) is -1, so floor_mod(-1, 7) is -1
// + 7 = 6.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

/// Decimal text of n, zero-padded to at least `width` digits; a minus sign
/// counts toward the width ("-005" for -5 in width 4).
std::string padded(int64_t n, size_t width, char fill = '0') {
  bool negative = n < 0;
  // Negate in unsigned arithmetic so that INT64_MIN does not overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  size_t used = digits.size() + (negative ? 1 : 0);
  std::string out;
  // With space fill the sign follows the padding, so -5 in width 4 gives "  -5" rather than
  // "-005".
  if (fill == ' ') {
    if (used < width) out.append(width - used, ' ');
    if (negative) out += '-';
  } else {
    if (negative) out += '-';
    if (used < width) out.append(width - used, '0');
  }
  return out + digits;
}

// Maps 0 to 12, 1 to 11 unchanged, 12 to 12 and 13 to 23 to 1 to 11.
uint32_t twelve_hour(uint32_t hour) {
  uint32_t h = hour < 12 ? hour : hour - 12;
  return h == 0 ? 12 : h;
}

/// Optional "+", then at least one ASCII digit; the value must fit `max`.
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t& out) {
  // A lone "+" leaves nothing behind and is refused below; a "-" is refused as a non-digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps v below max * 10 + 10, which fits in 64 bits for the maxima
    // passed in this file.
    if (v > max) return false;
  }
  out = v;
  return true;
}

/// A decimal floating-point number: optional sign, digits with an optional
/// fraction (at least one digit on either side of the point), optional
/// exponent. The infinity and not-a-number spellings are refused: no time of
/// day has them.
bool parse_seconds(std::string_view s, double& out) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point count, so ".5" and "5." pass but "." and "e3" do not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Any leftover character refuses the whole text, so "1.5s" fails.
  if (i != s.size()) return false;
  // strtod needs NUL-terminated text, which a string_view need not be.
  std::string copy(s);
  out = std::strtod(copy.c_str(), nullptr);
  // Also refuses values that overflow to infinity, such as "1e999".
  return std::isfinite(out);
}

// On overflow the result clamps toward the sign of b, which is the direction it overflowed.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// Converting an out-of-range double to int64_t is undefined, so the bounds are checked before the
// cast; NaN reads as 0 and -1.5 gives -1.
int64_t whole_seconds(double t) {
  if (std::isnan(t)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);  // truncates toward zero
}

// Uses the size of the fraction, so -1.25 gives 250; the cast truncates, so 0.9999 gives 999.
uint32_t millisecond_part(double t) {
  double ms = std::fabs(t - std::trunc(t)) * 1000.0;
  if (!(ms >= 0)) return 0;  // NaN, from NaN or infinite timestamps
  if (ms >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

UtcParts timestamp_to_utc(int64_t s) {
  UtcParts p;
  // Floor division without forming days * 86400, which overflows near INT64_MIN.
  int64_t days = s / 86400, secs = s % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  p.hour = static_cast<uint32_t>(secs / 3600);
  p.minute = static_cast<uint32_t>(secs % 3600 / 60);
  p.second = static_cast<uint32_t>(secs % 60);
  // Day 0, 1970-01-01, was a Thursday, hence the offset of 4.
  p.weekday = static_cast<uint32_t>(floor_mod(days + 4, 7));

  // The shift counts days from 0000-03-01, so each computed year begins in March and its leap day,
  // if any, is its last day.
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  // doe is the day within the 400-year era, from 0 to 146096.
  int64_t doe = z - era * 146097;
  // The divisions remove the leap days so that yoe lands in 0 to 399; for day 0 of the epoch, doe
  // 135080 gives yoe 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March: 0 is March and 11 is February; doy 306 gives mp 10, which is
  // January.
  int64_t mp = (5 * doy + 2) / 153;
  p.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  p.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the civil year after the March-based one, so the epoch's yoe
  // 369 in era 4 gives 369 + 1600 + 1 = 1970.
  p.year = yoe + era * 400 + (p.month <= 2 ? 1 : 0);
  return p;
}

// The inverse of timestamp_to_utc: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080,
// and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t m = month > 2 ? month - 3 : month + 9;
  int64_t doy = (153 * m + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_timestamp(double t, std::string_view pattern) {
  // Whole seconds and milliseconds are taken from t once, so every directive in one pattern
  // describes the same instant.
  int64_t s = whole_seconds(t);
  UtcParts p = timestamp_to_utc(s);
  uint32_t ms = millisecond_part(t);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A '%' as the last character has no directive after it and is copied as written.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    char d = pattern[++i];
    switch (d) {
      case '%': out += '%'; break;
      // At least four digits, so year 33 prints "0033" and year -5 prints "-005".
      case 'Y': out += padded(p.year, 4); break;
      case 'y': {
        // Uses the year's magnitude, so -2023 prints "23".
        uint64_t mag = p.year < 0 ? 0 - static_cast<uint64_t>(p.year) : static_cast<uint64_t>(p.year);
        out += padded(static_cast<int64_t>(mag % 100), 2);
        break;
      }
      case 'm': out += padded(p.month, 2); break;
      case 'B': out += kMonthNames[p.month]; break;
      case 'b': out += kMonthAbbrevs[p.month]; break;
      case 'd': out += padded(p.day, 2); break;
      case 'e': out += padded(p.day, 2, ' '); break;
      case 'A': out += kDayNames[p.weekday]; break;
      case 'a': out += kDayAbbrevs[p.weekday]; break;
      case 'H': out += padded(p.hour, 2); break;
      case 'I': out += padded(twelve_hour(p.hour), 2); break;
      case 'M': out += padded(p.minute, 2); break;
      case 'S': out += padded(p.second, 2); break;
      case 'f': out += padded(ms, 3); break;
      case 'p': out += p.hour < 12 ? "AM" : "PM"; break;
      case 'P': out += p.hour < 12 ? "am" : "pm"; break;
      case 'Z': out += "UTC"; break;
      // Whole seconds, truncated toward zero as whole_seconds does.
      case 's': out += std::to_string(s); break;
      case 'Q': out += value::format_float_print(t); break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default:
        // Unknown directives are copied as written. Copying byte by byte is
        // enough: the continuation bytes of a multi-byte character follow.
        out += '%';
        out += d;
        break;
    }
  }
  return out;
}

Result<double> parse_timestamp(std::string_view text) {
  auto fail = [&] {
    return std::unexpected("time.parse: cannot parse '" + std::string(text) +
                           "' \u2014 expected YYYY-MM-DD[T ]HH:MM:SS or YYYY-MM-DD");
  };
  std::string_view t = trim_unicode_space(text);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);

  // A 'T' separates date and time when present; otherwise the first space does, and no separator
  // means a date alone at midnight.
  size_t cut = t.find('T');
  if (cut == std::string_view::npos) cut = t.find(' ');
  std::string_view date = t.substr(0, cut);
  std::string_view time = cut == std::string_view::npos ? std::string_view{} : t.substr(cut + 1);

  auto d = text::split(date, '-');
  if (d.size() != 3) return fail();
  uint64_t year, month, day;
  // Limiting the year to INT32_MAX keeps days * 86400 below about 6.8e16, well inside int64_t.
  if (!parse_unsigned(d[0], std::numeric_limits<int32_t>::max(), year)) return fail();
  if (!parse_unsigned(d[1], std::numeric_limits<uint32_t>::max(), month) || month < 1 || month > 12)
    return fail();
  if (!parse_unsigned(d[2], std::numeric_limits<uint32_t>::max(), day) || day < 1 || day > 31)
    return fail();

  uint64_t hour = 0, minute = 0;
  double seconds = 0;
  if (!time.empty()) {
    auto tp = text::split(time, ':');
    if (tp.size() < 2) return fail();
    if (!parse_unsigned(tp[0], std::numeric_limits<uint32_t>::max(), hour)) return fail();
    if (!parse_unsigned(tp[1], std::numeric_limits<uint32_t>::max(), minute)) return fail();
    // Seconds are optional and may carry a fraction or exponent, as parse_seconds allows.
    if (tp.size() >= 3 && !parse_seconds(tp[2], seconds)) return fail();
  }

  int64_t days = days_from_civil(static_cast<int64_t>(year), static_cast<uint32_t>(month),
                                 static_cast<uint32_t>(day));
  int64_t total = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60;
  // Huge seconds such as 1e300 saturate in whole_seconds, and the sum clamps instead of
  // overflowing.
  total = saturating_add(total, whole_seconds(seconds));
  // The fraction is added back afterwards: ":05.25" adds 5 whole seconds, then 0.25.
  return static_cast<double>(total) + (seconds - std::trunc(seconds));
}

// Yields comma-separated year, month, day, hour, minute, second, weekday number, weekday name,
// month name, whole seconds and milliseconds; 0.0 gives "1970,1,1,0,0,0,4,Thursday,January,0,0".
std::string timestamp_components(double t) {
  int64_t s = whole_seconds(t);
  UtcParts p = timestamp_to_utc(s);
  std::string out = std::to_string(p.year);
  auto field = [&out](std::string_view text) {
    out += ',';
    out += text;
  };
  for (uint32_t n : {p.month, p.day, p.hour, p.minute, p.second, p.weekday}) field(std::to_string(n));
  field(kDayNames[p.weekday]);
  field(kMonthNames[p.month]);
  field(std::to_string(s));
  field(std::to_string(millisecond_part(t)));
  return out;
}

}  // namespace sys

namespace syscall {
namespace {

/// Pops a Float argument; `expected` prefixes the debug form of anything else.
Result<double> pop_float(VM& vm, const char* expected) {
  auto v = vm.pop();
  if (!v) return std::unexpected(v.error());
  // Anything that is not a Float fails with `expected` followed by the value's debug text.
  if (!v->is_float()) return std::unexpected(expected + value::debug(*v));
  return v->as_float();
}

/// A sleep: waits until its deadline, then returns Vacuum.
class Sleep final : public PendingCall {
 public:
  explicit Sleep(int64_t deadline_ns) {
    wait.kind = WaitFor::Kind::Time;
    wait.deadline_ns = deadline_ns;
  }
  std::optional<Status> resume(VM& vm) override {
    // No status while the deadline lies ahead, so the call stays pending; afterwards Vacuum
    // becomes the sleep's result.
    if (waiting::now_ns() < wait.deadline_ns) return std::nullopt;
    vm.push(Value::vacuum());
    return Status{};
  }
};

}  // namespace

Status time_now(VM& vm) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double now = 0;  // a clock before the epoch reads as the epoch
  // The seconds are kept whole and the remainder is truncated to milliseconds: 1.2345678 seconds
  // reads as 1.234.
  if (since.count() > 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    now = static_cast<double>(secs.count()) + static_cast<double>(nanos / 1'000'000) / 1000.0;
  }
  vm.push(Value::number(now));
  return {};
}

Status time_format(VM& vm) {
  // The pattern is on top of the stack, so the timestamp is the first argument and the pattern the
  // second.
  auto pattern = vm.pop_string();
  if (!pattern) return std::unexpected(pattern.error());
  auto t = pop_float(vm, "time.format: expected Float timestamp, got ");
  if (!t) return std::unexpected(t.error());
  vm.push(Value::string(sys::format_timestamp(*t, pattern->first)));
  return {};
}

Status time_diff(VM& vm) {
  auto b = vm.pop();
  if (!b) return std::unexpected(b.error());
  auto a = vm.pop();
  if (!a) return std::unexpected(a.error());
  if (!a->is_float() || !b->is_float())
    return std::unexpected("time.diff: expected two Float timestamps, got (" + value::debug(*a) + ", " +
                           value::debug(*b) + ")");
  // The second argument minus the first: a = 10 and b = 12.5 give 2.5.
  vm.push(Value::number(b->as_float() - a->as_float()));
  return {};
}

Status time_sleep(VM& vm) {
  auto seconds = pop_float(vm, "time.sleep: expected Float seconds, got ");
  if (!seconds) return std::unexpected(seconds.error());
  // NaN passes this test, since NaN < 0 is false, and is handled below.
  if (*seconds < 0) return std::unexpected("time.sleep: duration must be >= 0");
  // Whole milliseconds only: 0.0009 seconds becomes 0 and returns at once without waiting.
  double ms = std::trunc(*seconds * 1000.0);
  uint64_t whole_ms = 0;  // NaN sleeps 0 ms
  // Durations of at least 2^64 ms, infinity included, saturate to the largest count.
  if (ms >= 18446744073709551615.0)
    whole_ms = std::numeric_limits<uint64_t>::max();
  else if (ms > 0)
    whole_ms = static_cast<uint64_t>(ms);
  if (whole_ms == 0) {
    vm.push(Value::vacuum());
    return {};
  }
  // The actor waits on a timer; its worker runs other actors meanwhile.
  int64_t now = waiting::now_ns();
  // Saturates the deadline at INT64_MAX when adding the duration in nanoseconds would overflow.
  int64_t deadline = whole_ms >= static_cast<uint64_t>(INT64_MAX - now) / 1'000'000
                         ? INT64_MAX
                         : now + static_cast<int64_t>(whole_ms) * 1'000'000;
  // Nothing is pushed here; the Sleep pushes Vacuum when resume finds its deadline passed.
  vm.wait_for(std::make_unique<Sleep>(deadline));
  return {};
}

Status time_parse(VM& vm) {
  auto text = vm.pop_string();
  if (!text) return std::unexpected(text.error());
  auto t = sys::parse_timestamp(text->first);
  if (!t) return std::unexpected(t.error());
  vm.push(Value::number(*t));
  return {};
}

Status time_components(VM& vm) {
  auto t = pop_float(vm, "time.components: expected Float timestamp, got ");
  if (!t) return std::unexpected(t.error());
  vm.push(Value::string(sys::timestamp_components(*t)));
  return {};
}

}  // namespace syscall
}  // namespace vorlu
