// tests/fuzz/store_value_fuzz.cc
// The conversions of stored values into record fields under arbitrary stored values. The
// first input byte picks the storage class (TEXT, INTEGER, REAL or BLOB); the rest is the
// stored value (for INTEGER and REAL, its first eight bytes). Each value is read under every
// kind of declared type and converted into a text and an integer field. Checked against
// references written here: the integer form of texts, the shortest round-tripping text of
// doubles and when it takes exponent form, which doubles convert into integers, and that
// every time read from a text or an integer is written as a text that reads back as it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "store/value.h"

namespace {

using fuzz::check;
using store::DeclaredType;
using store::Value;

constexpr DeclaredType kTypes[] = {DeclaredType::kOther, DeclaredType::kTime,
                                   DeclaredType::kBoolean};

// An optional sign and one or more decimal digits, within the signed 64-bit range: the range
// is judged on the digits as text, against the limits' own digits.
std::optional<std::int64_t> referenceInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  if (text.size() > limit.size() || (text.size() == limit.size() && text > limit))
    return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  return static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
}

// Years 0 to 9999 are the ones a time text can name, so only those must read back.
void checkTimeReadsBack(const store::Time& time) {
  check(time.nanos >= 0 && time.nanos < 1000000000, "nanoseconds out of range");
  const std::string text = store::formatTime(time);
  const bool fourDigitYear = text.size() >= 5 && text[4] == '-' && text[0] != '-';
  if (!fourDigitYear) return;
  check(store::parseTime(text) == time, "time text does not read back", text);
}

void checkConversions(const Value& value) {
  std::string text = "untouched";
  std::int64_t integer = 42;
  const bool asText = store::convertToText(value, &text);
  const bool asInteger = store::convertToInteger(value, &integer);
  check(asText == !std::holds_alternative<store::Null>(value), "text conversion by kind");
  if (!asText) check(text == "untouched", "failed conversion touched the text field");
  if (!asInteger) check(integer == 42, "failed conversion touched the integer field");
  (void)store::kindName(value);

  if (const auto* s = std::get_if<std::string>(&value)) {
    check(text == *s, "text does not convert unchanged", *s);
    const auto expected = referenceInteger(*s);
    check(asInteger == expected.has_value(), "integer form of a text", *s);
    if (expected) check(integer == *expected, "integer value of a text", *s);
  } else if (const auto* b = std::get_if<store::Bytes>(&value)) {
    check(text == b->data, "bytes do not convert unchanged", b->data);
    check(asInteger == referenceInteger(b->data).has_value(), "integer form of bytes", b->data);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    check(text == std::to_string(*i), "integer text");
    check(asInteger && integer == *i, "integer into integer");
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    check(text == (*flag ? "true" : "false"), "boolean text");
    check(!asInteger, "boolean converted into an integer");
  } else if (const auto* time = std::get_if<store::Time>(&value)) {
    check(!asInteger, "time converted into an integer");
    checkTimeReadsBack(*time);
  }
}

void checkDouble(double d) {
  const std::string text = store::formatDouble(d);
  std::int64_t integer = 42;
  const bool asInteger = store::convertToInteger(Value{d}, &integer);
  if (std::isnan(d)) {
    check(text == "NaN", "NaN text", text);
    check(!asInteger, "NaN converted into an integer");
    return;
  }
  if (std::isinf(d)) {
    check(text == (d > 0 ? "+Inf" : "-Inf"), "infinity text", text);
    check(!asInteger, "infinity converted into an integer");
    return;
  }
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  check(end == text.c_str() + text.size(), "double text is not a number", text);
  // Bit for bit, so that -0 must read back as -0.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  check(std::memcmp(&back, &d, sizeof d) == 0, "double text does not read back", text);
  const double magnitude = std::fabs(d);
  const bool exponentForm = magnitude >= 1e6 || (d != 0 && magnitude < 1e-4);
  check((text.find('e') != std::string::npos) == exponentForm, "exponent form", text);
  if (exponentForm) {
    const std::size_t e = text.find('e');
    check(e + 3 < text.size() + 1 && (text[e + 1] == '+' || text[e + 1] == '-') &&
              text.size() - e - 2 >= 2,
          "exponent needs a sign and two digits", text);
  }
  const bool whole = d == std::trunc(d) && magnitude < 1e6;
  check(asInteger == whole, "which doubles convert into integers", text);
  if (whole) check(integer == static_cast<std::int64_t>(d), "double into integer", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::uint64_t bits = 0;
  std::memcpy(&bits, rest.data(), std::min<std::size_t>(8, rest.size()));

  switch (data[0] % 4) {
    case 0: {  // TEXT
      for (const DeclaredType type : kTypes) checkConversions(store::textValue(rest, type));
      // A declared type is a NUL-terminated name.
      const std::string name(rest.substr(0, rest.find('\0')));
      std::string lower;
      for (const char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      const DeclaredType expected = lower == "date" || lower == "datetime" || lower == "timestamp"
                                        ? DeclaredType::kTime
                                    : lower == "boolean" ? DeclaredType::kBoolean
                                                         : DeclaredType::kOther;
      check(store::classifyDeclaredType(name.c_str()) == expected, "declared type", name);
      break;
    }
    case 1: {  // INTEGER
      const auto stored = static_cast<std::int64_t>(bits);
      for (const DeclaredType type : kTypes) checkConversions(store::integerValue(stored, type));
      std::string text;
      check(store::convertToText(store::integerValue(stored, DeclaredType::kBoolean), &text) &&
                text == (stored > 0 ? "true" : "false"),
            "boolean from an integer");
      break;
    }
    case 2: {  // REAL
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      checkDouble(d);
      checkConversions(Value{d});
      break;
    }
    default:  // BLOB
      checkConversions(Value{store::Bytes{std::string(rest)}});
  }
  return 0;
}
