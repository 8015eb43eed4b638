// The cluster's records: what is written reads back the same, and what is
// malformed is refused.
#include "cluster/wire.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorlu::cluster::wire {
namespace {

// Two records are written back to back into one string and read in the same order, so the second
// record also checks that reading the first one stops exactly at the next kind.
TEST(Wire, ValuesReadBackExactly) {
  std::vector<MessagePayload> values;
  // -0.0 and NaN cannot be told apart or matched with ==, which is why doubles are compared by
  // their bits below.
  for (double d : {0.0, -0.0, 1.5, std::numeric_limits<double>::infinity(), std::nan(""), 1e308}) values.emplace_back(d);
  // The explicit length 9 keeps the bytes after the embedded NUL, and the 100000-character text
  // exercises long lengths.
  for (std::string t : {std::string(), std::string("tick"), std::string("h\xc3\xa9llo\n\0x", 9), std::string(100000, 'x')})
    values.emplace_back(std::move(t));
  values.emplace_back(true);
  values.emplace_back(false);
  values.emplace_back(std::monostate{});
  values.emplace_back(ExternalText{"../etc/passwd"});  // read from outside: stays tainted
  std::string out;
  Writer w(out);
  w.kind(Kind::Start).u64(42).text("worker").values(values);
  w.kind(Kind::Message).u64(UINT64_MAX).value(std::string("after"));
  Reader r(out);
  ASSERT_EQ(r.kind(), Kind::Start);
  EXPECT_EQ(r.u64(), 42u);
  EXPECT_EQ(r.text(), "worker");
  auto back = r.values();
  ASSERT_EQ(back.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // The index names the alternative. The branches treat 0, 1 and 2 as double, text and bool, and
    // monostate carries nothing further to compare.
    ASSERT_EQ(back[i].index(), values[i].index()) << i;
    if (values[i].index() == 0) {
      double a = std::get<double>(values[i]), b = std::get<double>(back[i]);
      // Bit equality tells 0.0 from -0.0 and makes NaN equal to itself.
      EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << i;
    } else if (values[i].index() == 1) {
      EXPECT_EQ(std::get<std::string>(back[i]), std::get<std::string>(values[i])) << i;
    } else if (values[i].index() == 2) {
      EXPECT_EQ(std::get<bool>(back[i]), std::get<bool>(values[i])) << i;
    } else if (std::holds_alternative<ExternalText>(values[i])) {
      EXPECT_EQ(std::get<ExternalText>(back[i]).text, std::get<ExternalText>(values[i]).text) << i;
    }
  }
  ASSERT_EQ(r.kind(), Kind::Message);
  EXPECT_EQ(r.u64(), UINT64_MAX);
  EXPECT_EQ(std::get<std::string>(r.value()), "after");
  // No bytes are left over and no read failed along the way.
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.failed());
}

TEST(Wire, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated float", std::string("\x00\x01\x02", 3)},
      {"unknown tag", std::string("\x07", 1)},
      {"boolean other than 0 or 1", std::string("\x02\x02", 2)},
      {"text longer than the input", std::string("\x01\xff\xff\xff\x7f" "abc", 8)},
      {"text that is not UTF-8", std::string("\x01\x02\x00\x00\x00\xc3\x28", 7)},
      {"empty input", std::string()},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    // Each case is read as one value, and only the failure flag is checked, not what was returned.
    r.value();
    EXPECT_TRUE(r.failed()) << c.what;
  }
  // A count of values far beyond the bytes present is refused without allocating for it.
  std::string huge("\xff\xff\xff\x0f", 4);
  Reader r(huge);
  // Refusal shows as both an empty result and the failed flag.
  EXPECT_TRUE(r.values().empty());
  EXPECT_TRUE(r.failed());
}

}  // namespace
}  // namespace vorlu::cluster::wire
