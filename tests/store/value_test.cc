// tests/store/value_test.cc
#include "store/value.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace store {
namespace {

using namespace std::string_literals;

// Table-driven checks of how stored values turn into text, integers and times. Conversion rows go
// through expectConversions, which runs both conversions on one value and folds a refusal into an
// empty optional. The time tests mostly parse or build a Time and compare its formatted text, so
// they exercise the formatter along with the parser. Failures differ by function: a conversion
// returns false and leaves its output alone, while parseTime gives kZeroTime.
std::optional<std::string> asText(const Value& value) {
  // A marker no row expects: it shows both a refusal that wrote to the output and a success that
  // wrote nothing.
  std::string out = "untouched";
  if (!convertToText(value, &out)) {
    EXPECT_EQ(out, "untouched");
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> asInteger(const Value& value) {
  // Plays the same part as the text marker; no table expects -77, so a success that forgot to
  // write fails its row.
  std::int64_t out = -77;
  if (!convertToInteger(value, &out)) {
    EXPECT_EQ(out, -77);
    return std::nullopt;
  }
  return out;
}

// Lets a table row say that a conversion must be refused, which is different from giving an empty
// or zero result.
constexpr std::nullopt_t kFails = std::nullopt;

struct ConversionCase {
  Value value;
  // Empty means the conversion must return false. An empty string means it must succeed with no
  // characters, as the Bytes{""} row does.
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
};

// Both checks are EXPECT, so a wrong text does not hide a wrong integer. Neither message names the
// row, so callers set a SCOPED_TRACE first.
void expectConversions(const ConversionCase& c) {
  EXPECT_EQ(asText(c.value), c.text);
  EXPECT_EQ(asInteger(c.value), c.integer);
}

TEST(ValueConversion, Integer) {
  const ConversionCase cases[] = {
      {std::int64_t{7}, "7", 7},
      {std::int64_t{-42}, "-42", -42},
      {std::int64_t{0}, "0", 0},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808",
       std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    // Dereferences the expected text, so each row of this table must have one; a row with kFails
    // there would be undefined behaviour.
    SCOPED_TRACE(*c.text);
    expectConversions(c);
  }
}

// The integer result follows the text form, not the numeric value: 999999.0 reads "999999" and
// converts, but 1000000.0 reads "1e+06" and is refused although it is whole. Small values switch
// to an exponent between 0.0001 and 0.00001. Negative zero keeps its sign as text and still gives
// integer 0.
TEST(ValueConversion, DoubleUsesShortestTextAndExponentFromTheSeventhDigit) {
  const ConversionCase cases[] = {
      {2.5, "2.5", kFails},
      {5.0, "5", 5},
      {3.0, "3", 3},
      {-0.0, "-0", 0},
      {0.0, "0", 0},
      {100000.0, "100000", 100000},
      {999999.0, "999999", 999999},
      {-999999.0, "-999999", -999999},
      {123456.7, "123456.7", kFails},
      {1000000.0, "1e+06", kFails},
      {-1000000.0, "-1e+06", kFails},
      {1234567.0, "1.234567e+06", kFails},
      {1.5e-7, "1.5e-07", kFails},
      {0.0001, "0.0001", kFails},
      {0.00001, "1e-05", kFails},
      {0.1 + 0.2, "0.30000000000000004", kFails},
      {1e21, "1e+21", kFails},
      {1e100, "1e+100", kFails},
      {5e-324, "5e-324", kFails},
      {1.7976931348623157e308, "1.7976931348623157e+308", kFails},
      {std::numeric_limits<double>::infinity(), "+Inf", kFails},
      {-std::numeric_limits<double>::infinity(), "-Inf", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.text);
    expectConversions(c);
  }
}

// The range is judged by value, not by length: leading zeros before 9223372036854775807 are
// accepted, while one more than that is refused rather than clamped. Spaces, fractions, exponents
// and hex prefixes are refused too. The s suffix keeps the embedded zero byte in "a\0b", which a
// plain literal would cut off.
TEST(ValueConversion, TextIsAnIntegerOnlyWithSignAndDigits) {
  const ConversionCase cases[] = {
      {"+5"s, "+5", 5},
      {"007"s, "007", 7},
      {"-12"s, "-12", -12},
      {"-0"s, "-0", 0},
      {"9223372036854775807"s, "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808"s, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"000000000000000000000009223372036854775807"s, "000000000000000000000009223372036854775807",
       std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808"s, "9223372036854775808", kFails},
      {"-9223372036854775809"s, "-9223372036854775809", kFails},
      {"99999999999999999999"s, "99999999999999999999", kFails},
      {" 5"s, " 5", kFails},
      {"5 "s, "5 ", kFails},
      {"5.0"s, "5.0", kFails},
      {"1e3"s, "1e3", kFails},
      {"0x10"s, "0x10", kFails},
      {""s, "", kFails},
      {"+"s, "+", kFails},
      {"-"s, "-", kFails},
      {"+-5"s, "+-5", kFails},
      {"a\0b"s, "a\0b"s, kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.text);
    expectConversions(c);
  }
}

// Bytes follow the text rules, so "12" gives 12 and arbitrary bytes pass through unchanged as
// text. Booleans and times have a text form but no integer, and null refuses both.
TEST(ValueConversion, OtherKinds) {
  const ConversionCase cases[] = {
      {Bytes{"12"}, "12", 12},
      {Bytes{""}, "", kFails},
      {Bytes{"\x01\x00\xff"s}, "\x01\x00\xff"s, kFails},
      {true, "true", kFails},
      {false, "false", kFails},
      {Time{1689325533, 0, 0}, "2023-07-14T09:05:33Z", kFails},
      {kZeroTime, "0001-01-01T00:00:00Z", kFails},
      {Null{}, kFails, kFails},
  };
  for (const auto& c : cases) {
    // Labels the row by kind because the null row has no expected text to dereference.
    SCOPED_TRACE(kindName(c.value));
    expectConversions(c);
  }
}

TEST(DeclaredType, CountsOnlyExactNamesIgnoringCase) {
  const struct {
    const char* declType;
    DeclaredType expected;
  } cases[] = {
      {"DATETIME", DeclaredType::kTime},   {"date", DeclaredType::kTime},
      {"Timestamp", DeclaredType::kTime},  {"BOOLEAN", DeclaredType::kBoolean},
      {"boolean", DeclaredType::kBoolean}, {"DATE TIME", DeclaredType::kOther},
      {"BOOL", DeclaredType::kOther},      {"TIMESTAMP WITH TIME ZONE", DeclaredType::kOther},
      {"datetimes", DeclaredType::kOther}, {"dat", DeclaredType::kOther},
      {"INTEGER", DeclaredType::kOther},   {"", DeclaredType::kOther},
      {nullptr, DeclaredType::kOther},
  };
  for (const auto& c : cases) {
    // The null row has no characters to print, so the message spells it out.
    EXPECT_EQ(classifyDeclaredType(c.declType), c.expected) << (c.declType ? c.declType : "null");
  }
}

TEST(DeclaredType, ChangesIntegersAndTexts) {
  EXPECT_EQ(integerValue(1, DeclaredType::kBoolean), Value(true));
  // Only positive integers count as true: 2 does, but -1 below does not, unlike a C++ conversion
  // to bool.
  EXPECT_EQ(integerValue(2, DeclaredType::kBoolean), Value(true));
  EXPECT_EQ(integerValue(0, DeclaredType::kBoolean), Value(false));
  EXPECT_EQ(integerValue(-1, DeclaredType::kBoolean), Value(false));
  EXPECT_EQ(integerValue(5, DeclaredType::kOther), Value(std::int64_t{5}));
  EXPECT_EQ(integerValue(60, DeclaredType::kTime), Value(Time{60, 0, 0}));
  EXPECT_EQ(textValue("2023-07-14", DeclaredType::kTime), Value(Time{1689292800, 0, 0}));
  // A boolean declaration changes integers only; text under it stays text.
  EXPECT_EQ(textValue("2023-07-14", DeclaredType::kBoolean), Value("2023-07-14"s));
  EXPECT_EQ(textValue("a\0b"s, DeclaredType::kOther), Value("a\0b"s));
}

// The magnitude must exceed 1e12 to be read as milliseconds, in both directions. So 1000000000001
// is 1000000000 s and 1 ms, in 2001, while 1000000000000 is still seconds, in the year 33658.
// Negative milliseconds round down to the second below: -1000000000001 shows as 19.999, not as 20
// with a negative fraction.
TEST(TimeFromInteger, MillisecondsOnlyBeyondTenToTheTwelve) {
  const struct {
    std::int64_t stored;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1689325533, "2023-07-14T09:05:33Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1000000000000, "33658-09-27T01:46:40Z"},  // Exactly 1e12 still counts seconds.
      {1000000000001, "2001-09-09T01:46:40.001Z"},
      {1689325533123, "2023-07-14T09:05:33.123Z"},
      {-1000000000001, "1938-04-24T22:13:19.999Z"},
      {-1000000000000, "-29719-04-05T22:13:20Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(timeFromInteger(c.stored)), c.expected) << c.stored;
  }
  // The extremes must not overflow anywhere on the way to text.
  EXPECT_FALSE(formatTime(timeFromInteger(std::numeric_limits<std::int64_t>::max())).empty());
  // The minimum has no positive counterpart in 64 bits, so a magnitude test that negated it would
  // overflow.
  EXPECT_FALSE(formatTime(timeFromInteger(std::numeric_limits<std::int64_t>::min())).empty());
}

// The clock reading is kept as written, with its offset. A zero offset of either sign prints as Z,
// trailing zeros of the fraction are dropped, and one final Z is tolerated even after an offset.
TEST(ParseTime, AcceptsEachPatternAndKeepsItsOffset) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2023-07-14 09:05:33+02:00", "2023-07-14T09:05:33+02:00"},
      {"2023-07-14 09:05:33.25-05:30", "2023-07-14T09:05:33.25-05:30"},
      {"2023-07-14T09:05:33.123456789+02:00", "2023-07-14T09:05:33.123456789+02:00"},
      {"2023-07-14T09:05:33+00:00", "2023-07-14T09:05:33Z"},
      {"2023-07-14T09:05:33-00:00", "2023-07-14T09:05:33Z"},
      {"2023-07-14 09:05:33.5", "2023-07-14T09:05:33.5Z"},
      {"2023-07-14T09:05:33.100", "2023-07-14T09:05:33.1Z"},
      {"2023-07-14 09:05:33.000", "2023-07-14T09:05:33Z"},
      {"2023-07-14 09:05:33", "2023-07-14T09:05:33Z"},
      {"2023-07-14T09:05:33", "2023-07-14T09:05:33Z"},
      {"2023-07-14T09:05:33Z", "2023-07-14T09:05:33Z"},
      {"2023-07-14T09:05:33+02:00Z", "2023-07-14T09:05:33+02:00"},
      {"2023-07-14 09:05", "2023-07-14T09:05:00Z"},
      {"2023-07-14T09:05", "2023-07-14T09:05:00Z"},
      {"2023-07-14", "2023-07-14T00:00:00Z"},
      {"2023-07-14Z", "2023-07-14T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"0000-03-01", "0000-03-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999999", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTime(parseTime(c.text)), c.expected) << c.text;
}

// An offset is accepted only after seconds and needs its colon and minutes. Fractions take one to
// nine digits, and days are checked against the month and leap year: 2023-02-29 fails where
// 2024-02-29 parses.
TEST(ParseTime, AnythingElseGivesTheZeroTime) {
  const char* const cases[] = {
      "",
      "not a time",
      "2023-07-14ZZ",
      "2023-07-14 09:05:33.",
      "2023-07-14 09:05:33.1234567890",
      "2023-07-14 09:05+02:00",
      "2023-07-14 09:05:33+0200",
      "2023-07-14 09:05:33+02",
      "2023-07-14 09:05:33 ",
      " 2023-07-14",
      "2023-07-14 9:05:33",
      "2023-7-14",
      "23-07-14",
      "2023/07/14",
      "2023-07-14x09:05",
      "2023-02-29",
      "2023-13-01",
      "2023-00-10",
      "2023-04-31",
      "2023-07-14 24:00:00",
      "2023-07-14 09:60",
      "2023-07-14 09:05:60",
      "2023-07-14 09:05:33+24:00",
  };
  for (const char* text : cases) EXPECT_EQ(parseTime(text), kZeroTime) << text;
}

// The seconds field counts from UTC, with the offset held apart: 11:05:33 at +02:00 is 09:05:33
// UTC, and the offset is 2 * 3600 = 7200.
TEST(ParseTime, OffsetNamesTheSameInstant) {
  const Time east = parseTime("2023-07-14T11:05:33+02:00");
  const Time utc = parseTime("2023-07-14 09:05:33");
  EXPECT_EQ(east.seconds, utc.seconds);
  EXPECT_EQ(east.offsetSeconds, 7200);
  EXPECT_EQ(utc.offsetSeconds, 0);
}

}  // namespace
}  // namespace store
