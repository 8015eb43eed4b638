// The calendar functions behind time.format, time.parse and time.components.
// Input: eight bytes of a timestamp (a raw double), then a format pattern,
// which is also offered to the parser as a date. Checked: the civil date of
// every whole-second timestamp counts back to that timestamp, and a date
// formatted in the parser's own shape parses back to the same second.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/call_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlu;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)sys::parse_timestamp(all);
  if (size < 8) return 0;

  double t;
  std::memcpy(&t, data, sizeof t);
  std::string_view pattern = all.substr(8);
  (void)sys::format_timestamp(t, pattern);
  (void)sys::timestamp_components(t);
  if (auto parsed = sys::parse_timestamp(pattern)) {
    fuzz::require(!std::isnan(*parsed), "a parsed date is NaN");
    (void)sys::format_timestamp(*parsed, "%Y-%m-%d %H:%M:%S.%f %a %b %s");
  }

  int64_t s = sys::whole_seconds(t);
  sys::UtcParts p = sys::timestamp_to_utc(s);
  fuzz::require(p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31 && p.hour < 24 && p.minute < 60 &&
                    p.second < 60 && p.weekday < 7,
                "civil time field out of range");
  __int128 back = static_cast<__int128>(sys::days_from_civil(p.year, p.month, p.day)) * 86400 +
                  p.hour * 3600 + p.minute * 60 + p.second;
  fuzz::require(back == s, "civil date does not count back to its timestamp");

  // Years 0000-9999 print as four digits, which the parser reads back.
  if (p.year >= 0 && p.year <= 9999) {
    auto again = sys::parse_timestamp(sys::format_timestamp(static_cast<double>(s), "%Y-%m-%dT%H:%M:%S"));
    fuzz::require(again.has_value() && *again == static_cast<double>(s), "formatted date does not parse back");
  }
  return 0;
}
