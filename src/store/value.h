// src/store/value.h
// Column values as they are copied out of a row, and their conversion into the text and
// integer fields of records. Pure functions: no SQLite call, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace store {

// A moment with the zone offset it was written in.
struct Time {
  std::int64_t seconds = -62135596800;  // Since 1970-01-01T00:00:00Z; default is the zero time.
  std::int32_t nanos = 0;               // 0 to 999999999.
  std::int32_t offsetSeconds = 0;       // East of UTC.

  friend bool operator==(const Time&, const Time&) = default;
};

// 0001-01-01T00:00:00Z, the time of a text that matches no time pattern.
inline constexpr Time kZeroTime{};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A BLOB's bytes, kept apart from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One column of a row. std::string holds TEXT.
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes, bool, Time>;

// How a column's declared type changes the reading of its INTEGER and TEXT values.
enum class DeclaredType { kOther, kTime, kBoolean };

// Classifies a declared type name (null for none): lower-cased, it must equal "date",
// "datetime", "timestamp" or "boolean" exactly to count.
DeclaredType classifyDeclaredType(const char* declType);

// The value of a stored INTEGER or TEXT in a column of `type`.
Value integerValue(std::int64_t stored, DeclaredType type);
Value textValue(std::string_view stored, DeclaredType type);

// A stored integer as a time in UTC: milliseconds beyond +-1e12, seconds otherwise.
Time timeFromInteger(std::int64_t stored);

// Parses `text` by the patterns "YYYY-MM-DD hh:mm:ss[.f]+hh:mm" down to "YYYY-MM-DD", after
// dropping one trailing "Z"; the zero time when none matches or a field is out of range.
Time parseTime(std::string_view text);

// RFC 3339 with the fraction of the second, trailing zeros removed: 2023-07-14T09:05:33.5Z.
std::string formatTime(const Time& time);

// The shortest text that reads back as `value`, in exponent form (1e+06, 1.5e-07) when the
// decimal exponent is below -4 or at least 6.
std::string formatDouble(double value);

// Convert `value` into a record field; false, with *out untouched, when it does not convert.
bool convertToText(const Value& value, std::string* out);
bool convertToInteger(const Value& value, std::int64_t* out);

// "NULL", "integer", "real", "text", "blob", "boolean" or "time", for error texts.
std::string_view kindName(const Value& value);

}  // namespace store
