// src/store/postgres/column_value.cc
#include "store/postgres/column_value.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/number.h"

namespace store::postgres {
namespace {

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value numericValue(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const bool fractionIsZero = point == std::string_view::npos ||
                              text.find_first_not_of('0', point + 1) == std::string_view::npos;
  if (fractionIsZero) {
    if (const std::optional<std::int64_t> integer = base::parseInt64(whole)) return *integer;
  }
  // NaN and +-Infinity read as themselves; digits beyond a double's are rounded.
  if (const std::optional<double> real = parseDouble(text)) return *real;
  return std::string(text);
}

// Both of PostgreSQL's bytea outputs: "\x" and hex digits, or the escape form, where "\\" is
// a backslash and "\ooo" an octal byte.
Value byteaValue(std::string_view text) {
  Bytes bytes;
  if (text.substr(0, 2) == "\\x") {
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      const int high = hexDigit(text[i]);
      const int low = hexDigit(text[i + 1]);
      if (high < 0 || low < 0) return std::string(text);
      bytes.data += static_cast<char>(high * 16 + low);
    }
    return bytes;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.data += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.data += '\\';
      ++i;
    } else if (i + 3 < text.size() && isDigit(text[i + 1]) && isDigit(text[i + 2]) &&
               isDigit(text[i + 3])) {
      bytes.data += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
      i += 3;
    } else {
      return std::string(text);
    }
  }
  return bytes;
}

// PostgreSQL's ISO output, "2023-07-14 09:05:33.5+02", read by the store's own time
// patterns once its zone offset has their "+hh:mm" form: "+hh" gains ":00", and the seconds
// of a "+hh:mm:ss" offset (local mean time, before zones were standard) are moved into the
// moment and the offset after parsing.
Time timeValue(std::string_view text) {
  std::string normal(text);
  int offsetSeconds = 0;
  const std::size_t clock = normal.find(' ');
  const std::size_t sign =
      clock == std::string::npos ? std::string::npos : normal.find_first_of("+-", clock);
  if (sign != std::string::npos) {
    const std::string_view offset = std::string_view(normal).substr(sign + 1);
    if (offset.size() == 2) {
      normal += ":00";
    } else if (offset.size() == 8 && offset[5] == ':') {
      offsetSeconds = (offset[6] - '0') * 10 + (offset[7] - '0');
      if (normal[sign] == '-') offsetSeconds = -offsetSeconds;
      normal.resize(sign + 6);
    }
  }
  Time time = parseTime(normal);
  if (time != kZeroTime && offsetSeconds != 0) {
    time.seconds -= offsetSeconds;
    time.offsetSeconds += offsetSeconds;
  }
  return time;
}

}  // namespace

Value columnValue(unsigned type, std::string_view text) {
  switch (type) {
    case type_oid::kInt2:
    case type_oid::kInt4:
    case type_oid::kInt8:
      if (const std::optional<std::int64_t> integer = base::parseInt64(text)) return *integer;
      break;
    case type_oid::kFloat4:
    case type_oid::kFloat8:
      if (const std::optional<double> real = parseDouble(text)) return *real;
      break;
    case type_oid::kNumeric:
      return numericValue(text);
    case type_oid::kBool:
      if (text == "t") return true;
      if (text == "f") return false;
      break;
    case type_oid::kBytea:
      return byteaValue(text);
    case type_oid::kDate:
    case type_oid::kTimestamp:
    case type_oid::kTimestamptz:
      return timeValue(text);
    default:
      break;
  }
  return std::string(text);
}

}  // namespace store::postgres
