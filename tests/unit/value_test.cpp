// Value rules and the printed and debug forms of values and objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>

#include "runtime/value.hpp"

namespace vorlu {
namespace {

using value::debug;
using value::debug_quote;
using value::format_float_debug;
using value::format_float_print;
using value::format_for_print;

// Checks the value module's text and rule functions against fixed tables. The tables cover the
// printed and debug forms of doubles, debug_quote escaping for valid and invalid UTF-8, equality,
// truthiness, float-to-index conversion, the printed and debug forms of scalars and heap object
// structs, and conversion of values to and from message payloads. Most table tests loop over their
// cases and stream the expected text as the failure message, so a mismatch names its case. The
// float checks pair fixed cases with a seeded random sweep that reads both forms back through
// strtod.
constexpr double kInf = std::numeric_limits<double>::infinity();
// A quiet NaN; the cases below compare only text built from it, because NaN is unequal even to
// itself.
const double kNaN = std::nan("");

// One row of the float table: the input, its printed form and its debug form. A null print skips
// the printed check for values whose positional text is too long to write inline; those are
// checked after the loop.
struct FloatForms {
  double value;
  const char* print;
  const char* debug;
};

// The printed form never uses an exponent and drops the fraction of whole numbers. The debug form
// always keeps a fraction or an exponent, and switches to e-notation at 1e16 and above or below
// 1e-4. For example, 1e15 debug-prints as 1000000000000000.0 but 1e16 as 1e16, and 1e-4 stays
// 0.0001 while 1.5e-5 becomes 1.5e-5.
TEST(ValueForms, FloatPrintedAndDebugForms) {
  const FloatForms cases[] = {
      {1.0, "1", "1.0"},
      {3.0, "3", "3.0"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e21, "1000000000000000000000", "1e21"},
      {1e16, "10000000000000000", "1e16"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {12345678901234567890.0, "12345678901234567000", "1.2345678901234567e19"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e-4, "0.0001", "0.0001"},
      {-1.5e-5, "-0.000015", "-1.5e-5"},
      {123.456, "123.456", "123.456"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {5e-324, nullptr, "5e-324"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  // The debug text goes out as the failure message, so a failing row can be identified even when
  // its print entry is null.
  for (const auto& c : cases) {
    if (c.print) {
      EXPECT_EQ(format_float_print(c.value), c.print) << c.debug;
    }
    EXPECT_EQ(format_float_debug(c.value), c.debug) << c.debug;
  }
  // The positional form keeps every digit: 309 of them for the largest double.
  std::string max = format_float_print(1.7976931348623157e308);
  // The largest double is about 1.8e308, so its integer part has 308 + 1 = 309 digits.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  // The smallest subnormal, 5e-324, written positionally has 323 zeros after the point before its
  // one significant digit.
  EXPECT_EQ(format_float_print(5e-324), "0." + std::string(323, '0') + "5");
}

// Reinterprets random 64-bit patterns as doubles, so the exponent field is spread evenly and
// values range from subnormals to near the largest double.
TEST(ValueForms, FloatFormsReadBackExactly) {
  // Both forms are shortest round-trip texts: reading them back gives the same
  // double, for values spread over the whole exponent range.
  std::mt19937_64 rng(7);
  // A fixed seed of 7 makes the 20000 draws the same on every run, so a failure reproduces.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // memcpy copies the bits into the double without a pointer cast between unrelated types.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs are skipped; NaN could never pass the equality check below.
    if (!std::isfinite(d)) continue;
    std::string printed = format_float_print(d), debugged = format_float_debug(d);
    EXPECT_EQ(std::strtod(printed.c_str(), nullptr), d) << printed;
    EXPECT_EQ(std::strtod(debugged.c_str(), nullptr), d) << debugged;
    EXPECT_EQ(printed.find('e'), std::string::npos) << printed;
    // The debug exponent rule restated as a predicate: magnitude at least 1e16, or nonzero and
    // below 1e-4. Zero never takes an exponent.
    bool exponent = std::fabs(d) >= 1e16 || (d != 0 && std::fabs(d) < 1e-4);
    EXPECT_EQ(debugged.find('e') != std::string::npos, exponent) << debugged;
    // Without an exponent the debug form must still show a decimal point; this is what keeps 3.0
    // apart from the printed 3.
    if (!exponent) {
      EXPECT_NE(debugged.find('.'), std::string::npos) << debugged;
    }
  }
}

TEST(ValueForms, DebugQuoteEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\v", R"("\u{b}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xc2\x85", R"("\u{85}")"},                                     // C1 control
      {"\xe2\x80\x8b", R"("\u{200b}")"},                               // zero-width space
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"$", R"("$")"},
      {"", R"("")"},
  };
  // Structured bindings split each pair into the raw text and its expected quoted form.
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quote(text), expected);
}

TEST(ValueForms, DebugQuoteShowsInvalidBytes) {
  // Text is valid UTF-8 wherever it comes from; should it not be, the debug
  // form reads the bytes' pattern: what a sequence spells shows as that code
  // point, a byte that begins nothing as \u{fffd}.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\x80", R"("\0")"},                                  // overlong NUL
      {"\xED\xA0\x80", R"("\u{d800}")"},                       // surrogate
      {"\xF7\xBF\xBF\xBF", R"("\u{1fffff}")"},
      {"\xF5\x80\x80\x80", "\"\xF5\x80\x80\x80\""},              // U+140000 spelled: kept
      {"\xE0\x80\xAF", "\"\xE0\x80\xAF\""},                      // overlong '/': kept
      {"\xFF", R"("\u{fffd}")"},
      {"\xF8\x80", R"("\u{fffd}\u{fffd}")"},
      {"\xE2\x82", R"("\u{fffd}\u{fffd}")"},                    // cut short
      {"a\x80" "b", R"("a\u{fffd}b")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                       // a real U+FFFD stays
  };
  // The expected text is streamed as the message, because a raw input byte would not show readably
  // in the failure output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quote(text), expected) << expected;
}

// Number equality is neither bitwise nor plain ==. 0.1 + 0.2 counts as equal to 0.3, yet 1e20 and
// 1e20 + 16384 differ, although each pair is exactly one unit in the last place apart (the step is
// 16384 near 1e20). NaN is unequal to itself and the two zeros are equal.
TEST(ValueRules, Equality) {
  EXPECT_TRUE(value::values_equal(Value::number(0.1 + 0.2), Value::number(0.3)));
  EXPECT_FALSE(value::values_equal(Value::number(1e20), Value::number(1e20 + 16384)));
  EXPECT_FALSE(value::values_equal(Value::number(kNaN), Value::number(kNaN)));
  EXPECT_TRUE(value::values_equal(Value::number(0.0), Value::number(-0.0)));
  // Two object values holding the same heap index 3 still compare unequal.
  EXPECT_FALSE(value::values_equal(Value::object(3), Value::object(3)));
  // Values of different kinds never match, even when their printed forms agree.
  EXPECT_FALSE(value::values_equal(Value::string("1"), Value::number(1)));
  EXPECT_TRUE(value::values_equal(Value::string("ab"), Value::string("ab")));
  EXPECT_FALSE(value::values_equal(Value::string("ab"), Value::string("abc")));
  EXPECT_TRUE(value::values_equal(Value::boolean(false), Value::boolean(false)));
  EXPECT_FALSE(value::values_equal(Value::boolean(false), Value::vacuum()));
  EXPECT_TRUE(value::values_equal(Value::vacuum(), Value::vacuum()));
}

// Falsy here: Vacuum, false, 0.0 and -0.0. Truthy: the empty text, NaN, 0.5 and an object even at
// index 0.
TEST(ValueRules, Truthiness) {
  EXPECT_TRUE(value::is_truthy(Value::string("")));
  EXPECT_TRUE(value::is_truthy(Value::number(kNaN)));
  EXPECT_TRUE(value::is_truthy(Value::object(0)));
  EXPECT_TRUE(value::is_truthy(Value::number(0.5)));
  EXPECT_FALSE(value::is_truthy(Value::number(-0.0)));
  EXPECT_FALSE(value::is_truthy(Value::number(0.0)));
  EXPECT_FALSE(value::is_truthy(Value::vacuum()));
  EXPECT_FALSE(value::is_truthy(Value::boolean(false)));
}

// Truncates toward zero and clamps. Negatives, -inf and NaN give 0; 1e30 and 2^64 give UINT64_MAX.
TEST(ValueRules, FloatToIndexTruncatesAndSaturates) {
  EXPECT_EQ(value::float_to_index(-3.7), 0u);
  EXPECT_EQ(value::float_to_index(2.9), 2u);
  EXPECT_EQ(value::float_to_index(kNaN), 0u);
  EXPECT_EQ(value::float_to_index(1e30), UINT64_MAX);
  EXPECT_EQ(value::float_to_index(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(value::float_to_index(-kInf), 0u);
  // 9007199254740993 cannot be stored as a double, so the literal rounds to 2^53 =
  // 9007199254740992, which converts back unchanged.
  EXPECT_EQ(value::float_to_index(9007199254740993.0), 9007199254740992u);
}

// Printing a text gives the raw characters with no quotes or escapes, unlike its debug form.
TEST(ValueForms, PrintedFormsOfScalars) {
  EXPECT_EQ(format_for_print(Value::number(1.0)), "1");
  EXPECT_EQ(format_for_print(Value::string("a\"b")), "a\"b");
  EXPECT_EQ(format_for_print(Value::boolean(true)), "true");
  EXPECT_EQ(format_for_print(Value::vacuum()), "Vacuum");
  EXPECT_EQ(format_for_print(Value::object(7)), "Object(7)");  // no heap here: the debug form
}

TEST(ValueForms, CapsuleFieldsSortByWholeEntryText) {
  // "a: ..." sorts before "a_b: ..." because ':' (0x3a) < '_' (0x5f) - but
  // "ab: ..." sorts after "a_b" only by its second byte.
  CapsuleObj c{"C", {{"ab", Value::number(1)}, {"a_b", Value::number(2)}, {"a", Value::vacuum()}}};
  // Field values print in their debug form, so 2 shows as Float(2.0) here while a bare number
  // prints as 2. Order follows the sorted entry texts, not the insertion order ab, a_b, a.
  EXPECT_EQ(value::print_capsule(c), "C { a: Vacuum, a_b: Float(2.0), ab: Float(1.0) }");
  // With no fields, the empty join still sits between "{ " and " }", which leaves two spaces.
  EXPECT_EQ(value::print_capsule(CapsuleObj{"Empty", {}}), "Empty {  }");
}

// Unlike print_capsule, the capsule debug form keeps the stored field order (x before a) and
// quotes both names and the class.
TEST(ValueForms, DebugFormsOfValuesAndObjects) {
  EXPECT_EQ(debug(Value::number(1)), "Float(1.0)");
  EXPECT_EQ(debug(Value::number(-0.0)), "Float(-0.0)");
  EXPECT_EQ(debug(Value::string("a\nb")), "String(\"a\\nb\")");
  EXPECT_EQ(debug(Value::boolean(false)), "Boolean(false)");
  EXPECT_EQ(debug(Value::vacuum()), "Vacuum");
  EXPECT_EQ(debug(Value::object(7)), "Object(7)");
  EXPECT_EQ(debug(CapsuleObj{"P", {{"x", Value::number(1)}, {"a", Value::vacuum()}}}),
            "Capsule { class_name: \"P\", fields: {\"x\": Float(1.0), \"a\": Vacuum} }");
  EXPECT_EQ(debug(ListObj{}), "List([])");
  EXPECT_EQ(debug(ReferenceObj{Value::number(3)}), "Reference(Float(3.0))");
  EXPECT_EQ(debug(ClosureObj{12, 2, {Value::boolean(true)}}),
            "Closure { ip: 12, param_count: 2, upvalues: [Boolean(true)] }");
}

// The four scalar kinds convert to a payload and back, keeping their kind and debug text.
TEST(ValuePayload, ScalarsRoundTripAndObjectsAreRefused) {
  for (const Value& v : {Value::number(2.5), Value::string("hi"), Value::boolean(true), Value::vacuum()}) {
    auto p = value::to_payload(v);
    ASSERT_TRUE(p.has_value());
    Value back = value::from_payload(std::move(*p));
    EXPECT_EQ(back.type(), v.type());
    EXPECT_EQ(debug(back), debug(v));
    // An untainted source stays untainted after the round trip.
    EXPECT_FALSE(back.tainted());
  }
  // Text from outside stays marked as such in the receiving actor.
  Value outside = Value::string("..%2fdata");
  outside.set_taint(true);
  auto p = value::to_payload(outside);
  ASSERT_TRUE(p.has_value());
  Value back = value::from_payload(std::move(*p));
  EXPECT_EQ(debug(back), debug(outside));
  // The taint flag set on the source survives to_payload and from_payload.
  EXPECT_TRUE(back.tainted());
  // An object value gets this error text instead of a payload.
  auto refused = value::to_payload(Value::object(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, Boolean, Vacuum). "
            "Use serialize in 5.1.");
}

}  // namespace
}  // namespace vorlu
