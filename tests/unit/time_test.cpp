// Calendar arithmetic behind the time calls. The expected civil dates and
// formatted texts in the tables were computed with Python's datetime module,
// an independent implementation of the proleptic Gregorian calendar.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "host/call_helpers.hpp"

namespace vorlu::sys {
namespace {

// The expected values come from each row's own data: `t` is seconds from 1970-01-01 UTC, so the 0
// row is midnight of that day.
struct Instant {
  double t;
  // Comma-separated year, month, day, hour, minute, second, weekday number (Sunday 0, so Thursday
  // is 4), weekday name, month name, whole seconds and milliseconds.
  const char* components;
  const char* formatted;  // "%Y-%m-%d %H:%M:%S %a %b %A %B %I %p %y %e"
};

// The -1.5 row shows whole seconds truncating toward zero (-1, so 23:59:59 the day before) while
// the milliseconds take the fraction's size, 500. The 998 and 122 rows show the milliseconds
// truncated from a double that lies just below the written fraction.
const Instant kInstants[] = {
    {0, "1970,1,1,0,0,0,4,Thursday,January,0,0", "1970-01-01 00:00:00 Thu Jan Thursday January 12 AM 70  1"},
    {-1, "1969,12,31,23,59,59,3,Wednesday,December,-1,0",
     "1969-12-31 23:59:59 Wed Dec Wednesday December 11 PM 69 31"},
    {951782400, "2000,2,29,0,0,0,2,Tuesday,February,951782400,0",
     "2000-02-29 00:00:00 Tue Feb Tuesday February 12 AM 00 29"},
    {951868799.999, "2000,2,29,23,59,59,2,Tuesday,February,951868799,998",
     "2000-02-29 23:59:59 Tue Feb Tuesday February 11 PM 00 29"},
    // Python prints year 1 unpadded; the year here is padded to four digits.
    {-62135596800, "1,1,1,0,0,0,1,Monday,January,-62135596800,0",
     "0001-01-01 00:00:00 Mon Jan Monday January 12 AM 01  1"},
    {253402300799.5, "9999,12,31,23,59,59,5,Friday,December,253402300799,500",
     "9999-12-31 23:59:59 Fri Dec Friday December 11 PM 99 31"},
    {-12219292800, "1582,10,15,0,0,0,5,Friday,October,-12219292800,0",
     "1582-10-15 00:00:00 Fri Oct Friday October 12 AM 82 15"},
    {1700000000.123, "2023,11,14,22,13,20,2,Tuesday,November,1700000000,122",
     "2023-11-14 22:13:20 Tue Nov Tuesday November 10 PM 23 14"},
    {-1.5, "1969,12,31,23,59,59,3,Wednesday,December,-1,500",
     "1969-12-31 23:59:59 Wed Dec Wednesday December 11 PM 69 31"},
    {1709210096.789, "2024,2,29,12,34,56,4,Thursday,February,1709210096,789",
     "2024-02-29 12:34:56 Thu Feb Thursday February 12 PM 24 29"},
    {4102444800, "2100,1,1,0,0,0,5,Friday,January,4102444800,0",
     "2100-01-01 00:00:00 Fri Jan Friday January 12 AM 00  1"},
    {-2208988800, "1900,1,1,0,0,0,1,Monday,January,-2208988800,0",
     "1900-01-01 00:00:00 Mon Jan Monday January 12 AM 00  1"},
    {46800, "1970,1,1,13,0,0,4,Thursday,January,46800,0", "1970-01-01 13:00:00 Thu Jan Thursday January 01 PM 70  1"},
};

TEST(TimeCalendar, ComponentsAndFormatMatchIndependentCalendar) {
  for (const Instant& i : kInstants) {
    // Tags a failure with the instant that caused it, since the loop shares one test.
    SCOPED_TRACE(i.t);
    EXPECT_EQ(timestamp_components(i.t), i.components);
    EXPECT_EQ(format_timestamp(i.t, "%Y-%m-%d %H:%M:%S %a %b %A %B %I %p %y %e"), i.formatted);
  }
}

TEST(TimeCalendar, DaysFromCivilInvertsTimestampToUtcOverTheWholeRange) {
  std::mt19937_64 rng(12345);
  // Day counts up to the saturated 64-bit second range, both signs.
  std::uniform_int_distribution<int64_t> any_day(-106751991167300LL, 106751991167300LL);
  for (int n = 0; n < 20000; ++n) {
    // The first 1000 rounds cover days -500 to 499 around 1970, where off-by-one errors near the
    // epoch would show; the rest sample the whole range.
    int64_t day = n < 1000 ? n - 500 : any_day(rng);
    // 3723 is 1 hour, 2 minutes and 3 seconds, checked below. At the largest day count the product
    // plus 3723 still stays under INT64_MAX.
    UtcParts p = timestamp_to_utc(day * 86400 + 3723);
    ASSERT_EQ(days_from_civil(p.year, p.month, p.day), day) << "day " << day;
    ASSERT_EQ(p.hour, 1u);
    ASSERT_EQ(p.minute, 2u);
    ASSERT_EQ(p.second, 3u);
    // One 400-year era away is the same date and weekday (146097 = 7 * 20871);
    // step toward zero so the second count stays in range.
    int64_t era_days = day < 0 ? 146097 : -146097;
    UtcParts q = timestamp_to_utc((day + era_days) * 86400);
    // Moving toward zero by one era changes the year by 400 the opposite way to the day's sign.
    ASSERT_EQ(q.year, p.year + (day < 0 ? 400 : -400));
    ASSERT_EQ(q.month, p.month);
    ASSERT_EQ(q.weekday, p.weekday);
  }
}

TEST(TimeCalendar, SaturatedExtremesStayInRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Out-of-range doubles saturate at the int64 ends, NaN gives 0, and -0.9 truncates toward zero
  // to 0.
  EXPECT_EQ(whole_seconds(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(whole_seconds(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(whole_seconds(std::nan("")), 0);
  EXPECT_EQ(whole_seconds(-0.9), 0);
  EXPECT_EQ(millisecond_part(kInf), 0u);
  EXPECT_EQ(millisecond_part(std::nan("")), 0u);
  // The milliseconds take the fraction's size, so -2.25 gives 250, not 750.
  EXPECT_EQ(millisecond_part(-2.25), 250u);

  // INT64_MAX seconds is 292277026596-12-04 15:30:07 UTC, a Sunday.
  EXPECT_EQ(format_timestamp(kInf, "%Y-%m-%d %H:%M:%S %a"), "292277026596-12-04 15:30:07 Sun");
  // INT64_MIN seconds is 292277026596 years before year 1, on 01-27 08:29:52.
  UtcParts lo = timestamp_to_utc(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lo.year, -292277022657);
  EXPECT_EQ(lo.month, 1u);
  EXPECT_EQ(lo.day, 27u);
  // -infinity formats as INT64_MIN seconds, which `%s` prints in full.
  EXPECT_EQ(format_timestamp(-kInf, "%H:%M:%S %y %s"), "08:29:52 57 -9223372036854775808");
  // NaN formats as the epoch with zero seconds and milliseconds.
  EXPECT_EQ(format_timestamp(std::nan(""), "%Y-%m-%d %s %f"), "1970-01-01 0 000");
}

TEST(TimeFormat, Directives) {
  // 951782400 is 2000-02-29 from the table; adding 5 days and 47229 seconds gives 952261629, the
  // `%s` case below.
  const double t = 951782400 + 5 * 86400 + 13 * 3600 + 7 * 60 + 9.042;  // 2000-03-05 13:07:09.042, Sunday
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"%%", "%"},
      {"%e|%d", " 5|05"},
      {"%I %p %P", "01 PM pm"},
      {"%H:%M:%S.%f", "13:07:09.042"},
      {"%Z %s", "UTC 952261629"},
      {"a%nb%tc", "a\nb\tc"},
      {"%q %", "%q %"},
      {"100%", "100%"},
      {"%\xC3\xA9!", "%\xC3\xA9!"},
      {"plain text", "plain text"},
      {"", ""},
  };
  // Unknown directives, a trailing lone `%` and a `%` before a multibyte character are copied
  // through unchanged rather than rejected.
  for (const Case& c : cases) EXPECT_EQ(format_timestamp(t, c.pattern), c.expected) << c.pattern;

  // Hour 0 is shown as 12 on the 12-hour clock.
  EXPECT_EQ(format_timestamp(0, "%I %p %P"), "12 AM am");
  // A negative year keeps its sign inside the four-character width.
  EXPECT_EQ(format_timestamp(days_from_civil(-5, 6, 1) * 86400.0, "%Y %y"), "-005 05");
  EXPECT_EQ(format_timestamp(days_from_civil(-1234, 6, 1) * 86400.0, "%Y"), "-1234");
  // Years wider than four characters print in full, not cut to the width.
  EXPECT_EQ(format_timestamp(days_from_civil(12345, 6, 1) * 86400.0, "%Y"), "12345");
}

TEST(TimeParse, AcceptedForms) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"2024-01-15", 1705276800},
      {"2024-01-15T00:00:00Z", 1705276800},
      {" \t2024-01-15T10:30:15ZZZ\n", 1705314615},
      {"\xE3\x80\x80" "2024-01-15 10:30:15.25", 1705314615.25},  // ideographic space trimmed
      {"2024-01-15 10:30", 1705314600},
      {"2024-01-15T", 1705276800},                    // empty time part
      {"2023-02-31", 1677801600},                     // counts on into March
      {"+2024-+01-+15T+10:+30:+15", 1705314615},
      {"2024-01-15T25:61:70", 1705276800 + 93730},    // not range-checked
      {"2024-01-15T10:30:15:99", 1705314615},         // extra pieces ignored
      {"2024-01-15T10:30:-1.5", 1705314598.5},
      {"2024-01-15T10:30:1.5e1", 1705314615},
      {"0000-03-01", -62162035200},  // 0001-03-01 less 365 days
      {"0001-01-01", -62135596800},
  };
  // Each accepted text must parse; the error text is printed if it does not.
  for (const Case& c : cases) {
    auto r = parse_timestamp(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // `EXPECT_DOUBLE_EQ` allows a few ULPs, which fractional seconds such as .25 or 1.5e1 may
    // need.
    EXPECT_DOUBLE_EQ(*r, c.expected) << c.text;
  }
}

TEST(TimeParse, RejectedFormsQuoteTheUntrimmedText) {
  const char* cases[] = {
      "2024-13-01", "2024-01", "2024-00-10", "2024-01-32", "2024-01-00", "2024-01-15T10",
      "-5-01-01", "2024--01-01", "2024-1a-01", "", "   ", "2024-01-15Tab:cd", "2024-01-15T+:00",
      "2024-01-15T10:30:nan", "2024-01-15T10:30:inf", "2024-01-15T10:30:1e", "2024-01-15T10:30:.",
      "2147483648-01-01", "2024-01-4294967296", "2024-01-15T10:30:0x10", " 2024-01 ",
  };
  for (const char* text : cases) {
    auto r = parse_timestamp(text);
    ASSERT_FALSE(r.has_value()) << text;
    // The message quotes the text as given, so " 2024-01 " keeps its spaces even though parsing
    // trims them.
    EXPECT_EQ(r.error(), std::string("time.parse: cannot parse '") + text +
                             "' \u2014 expected YYYY-MM-DD[T ]HH:MM:SS or YYYY-MM-DD");
  }
}

TEST(TimeParse, FormatRoundTrip) {
  for (double t : {0.0, -1.0, 951782400.0, 1709210096.0, -62135596800.0, 253402300799.0}) {
    // The pattern has no `%f`, so only whole-second instants are used, and `EXPECT_EQ` can demand
    // an exact match, including at years 1 and 9999.
    auto r = parse_timestamp(format_timestamp(t, "%Y-%m-%dT%H:%M:%SZ"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, t);
  }
}

}  // namespace
}  // namespace vorlu::sys
