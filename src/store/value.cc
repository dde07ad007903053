// src/store/value.cc
#include "store/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/number.h"
#include "base/text.h"

namespace store {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMillisecondsThreshold = 1000000000000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // January and February count as the end of the year before, so the leap day is the last day of a
  // year that starts in March and no later month needs shifting for it.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor: year
  // -1 gives era -1 and yearOfEra 399, which keeps yearOfEra within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April is 1, and
  // 155 / 5 gives March's 31.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, yearOfEra 369, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, using the same March-based years and 400-year eras; a change to
// one must be matched in the other.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters on the era's final day:
  // for 146096 the sum is 145999, which gives year 399, where without it 146000 would give 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // A January or February result belongs to the next calendar year, undoing the shift made in
  // daysFromCivil.
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

// Requires: month is 1 to 12, since it indexes the table. matchTime tests the month earlier in the
// same || chain, so a bad one never gets here.
int daysInMonth(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// One accepted layout of a time text; the date part YYYY-MM-DD always comes first.
struct TimePattern {
  char separator;  // Between date and clock; '\0' for a date alone.
  bool seconds;    // ":ss" follows hh:mm.
  bool fraction;   // An optional ".f" of one to nine digits follows the seconds.
  bool offset;     // "+hh:mm" or "-hh:mm" ends the text.
};

constexpr TimePattern kTimePatterns[] = {
    {' ', true, true, true},      // YYYY-MM-DD hh:mm:ss[.f]+hh:mm
    {'T', true, true, true},      // YYYY-MM-DDThh:mm:ss[.f]+hh:mm
    {' ', true, true, false},     // YYYY-MM-DD hh:mm:ss[.f]
    {'T', true, true, false},     // YYYY-MM-DDThh:mm:ss[.f]
    {' ', true, false, false},    // YYYY-MM-DD hh:mm:ss
    {'T', true, false, false},    // YYYY-MM-DDThh:mm:ss
    {' ', false, false, false},   // YYYY-MM-DD hh:mm
    {'T', false, false, false},   // YYYY-MM-DDThh:mm
    {'\0', false, false, false},  // YYYY-MM-DD
};

// Reads a text from left to right. A failed number or fraction may already have moved past some
// digits, so matchTime gives up on the pattern at such a failure and the next one starts with a
// new cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // A mismatch leaves the position alone, which lets matchTime try an optional '.' or either of
  // two signs.
  bool literal(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` decimal digits.
  bool number(int count, int* out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ == text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    *out = value;
    return true;
  }

  // One to nine digits of a fraction of a second, as nanoseconds.
  bool fraction(int* nanos) {
    int digits = 0;
    int value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // A tenth digit fails the match instead of being dropped; nine digits, at most 999999999,
      // still fit an int.
      if (++digits > 9) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    if (digits == 0) return false;
    // Scales by the missing digits: ".25" is read as 25 with two digits, and seven more factors of
    // ten give 250000000.
    for (int i = digits; i < 9; ++i) value *= 10;
    *nanos = value;
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Time> matchTime(std::string_view text, const TimePattern& pattern) {
  Cursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
  if (!in.number(4, &year) || !in.literal('-') || !in.number(2, &month) || !in.literal('-') ||
      !in.number(2, &day)) {
    return std::nullopt;
  }
  if (pattern.separator != '\0') {
    if (!in.literal(pattern.separator) || !in.number(2, &hour) || !in.literal(':') ||
        !in.number(2, &minute)) {
      return std::nullopt;
    }
    if (pattern.seconds && (!in.literal(':') || !in.number(2, &second))) return std::nullopt;
    // The '.' may be missing, but once it is there at least one digit must follow, so "12:00:00."
    // is refused.
    if (pattern.fraction && in.literal('.') && !in.fraction(&nanos)) return std::nullopt;
    if (pattern.offset) {
      // The sign is looked at before literal() consumes it, because the offset's value is known
      // only after both its numbers are read.
      const bool negative = in.peek('-');
      int offsetHours = 0, offsetMinutes = 0;
      if (!(in.literal('+') || in.literal('-')) || !in.number(2, &offsetHours) ||
          !in.literal(':') || !in.number(2, &offsetMinutes) || offsetHours > 23 ||
          offsetMinutes > 59) {
        return std::nullopt;
      }
      offset = (offsetHours * 3600 + offsetMinutes * 60) * (negative ? -1 : 1);
    }
  }
  // The whole text must be used up; this is what keeps a layout ending in hh:mm from accepting a
  // text that goes on with seconds.
  if (!in.atEnd()) return std::nullopt;
  // A text naming no real moment (month 13, February 30, 24:00) matches no pattern.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The clock in the text is local, so the offset is subtracted to get UTC and kept beside it for
  // formatTime. 1970-01-01 02:00:00+02:00 has local 7200 and offset 7200, hence seconds 0.
  return Time{local - offset, nanos, offset};
}

// Requires: value is not negative, as a minus sign would count toward the width and follow the
// zeros. Longer values are written whole. The buffer holds any 64-bit integer, so the conversion
// cannot run out of room.
void appendPadded(std::string& out, std::int64_t value, int width) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const int length = static_cast<int>(end - buf);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(buf, end);
}

}  // namespace

// The whole name must match, in either case; a null type, or a name with anything added such as
// "datetime(6)", is kOther and leaves stored values unconverted.
DeclaredType classifyDeclaredType(const char* declType) {
  if (declType == nullptr) return DeclaredType::kOther;
  const std::string_view name = declType;
  if (base::equalsIgnoreCase(name, "date") || base::equalsIgnoreCase(name, "datetime") ||
      base::equalsIgnoreCase(name, "timestamp")) {
    return DeclaredType::kTime;
  }
  if (base::equalsIgnoreCase(name, "boolean")) return DeclaredType::kBoolean;
  return DeclaredType::kOther;
}

Value integerValue(std::int64_t stored, DeclaredType type) {
  switch (type) {
    case DeclaredType::kTime:
      return timeFromInteger(stored);
    case DeclaredType::kBoolean:
      // Zero and negative integers are false, so -1 reads as false.
      return stored > 0;
    case DeclaredType::kOther:
      break;
  }
  return stored;
}

// Text in a boolean column stays text; only integerValue makes booleans.
Value textValue(std::string_view stored, DeclaredType type) {
  if (type == DeclaredType::kTime) return parseTime(stored);
  return std::string(stored);
}

Time timeFromInteger(std::int64_t stored) {
  // Magnitudes beyond the threshold are milliseconds, others seconds; the threshold itself still
  // counts as seconds.
  if (stored > kMillisecondsThreshold || stored < -kMillisecondsThreshold) {
    std::int64_t seconds = stored / 1000;
    std::int64_t millis = stored % 1000;
    // The remainder takes the sign of `stored`, while nanos must count forward from the second:
    // -1000000000001 gives -1000000000 and -1, which become -1000000001 and 999.
    if (millis < 0) {
      millis += 1000;
      --seconds;
    }
    return Time{seconds, static_cast<std::int32_t>(millis * 1000000), 0};
  }
  return Time{stored, 0, 0};
}

// Without an offset the time is taken as UTC, so a final 'Z' can simply be dropped. Text that fits
// no pattern yields kZeroTime, with no error to tell the caller.
Time parseTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (const TimePattern& pattern : kTimePatterns) {
    if (std::optional<Time> time = matchTime(text, pattern)) return *time;
  }
  return kZeroTime;
}

std::string formatTime(const Time& time) {
  std::int64_t local = 0;
  std::int32_t offset = time.offsetSeconds;
  if (__builtin_add_overflow(time.seconds, offset, &local)) {
    local = time.seconds;  // Only a hand-made value can get here; show it in UTC.
    offset = 0;
  }
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t clock = local % kSecondsPerDay;
  // Times before 1970 need the floor too: local -1 becomes day -1 with clock 86399, which is
  // 1969-12-31T23:59:59.
  if (clock < 0) {
    clock += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);

  std::string out;
  out.reserve(36);
  if (date.year < 0) out += '-';
  appendPadded(out, date.year < 0 ? -date.year : date.year, 4);
  out += '-';
  appendPadded(out, date.month, 2);
  out += '-';
  appendPadded(out, date.day, 2);
  out += 'T';
  appendPadded(out, clock / 3600, 2);
  out += ':';
  appendPadded(out, clock / 60 % 60, 2);
  out += ':';
  appendPadded(out, clock % 60, 2);
  // A nanos value of zero or out of range prints no fraction; excluding zero also lets the loop
  // below end.
  if (time.nanos > 0 && time.nanos < 1000000000) {
    std::int32_t nanos = time.nanos;
    int width = 9;
    // Each trailing zero removed narrows the field by one, so leading zeros survive: 1000000
    // becomes 1 with width 3, written ".001".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out += '.';
    appendPadded(out, nanos, width);
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    appendPadded(out, magnitude / 3600, 2);
    out += ':';
    appendPadded(out, magnitude / 60 % 60, 2);
  }
  return out;
}

std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits in exponent form, "-d.ddde+XX", then laid out again.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const char* expBegin = text.data() + e + 1;
  // from_chars does not accept a leading '+', though it does take '-'.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, text.data() + text.size(), exponent);

  std::string out;
  if (negative) out += '-';
  // Plain decimals cover exponents -4 to 5: 123456 is written out, 1000000 becomes "1e+06" and
  // 0.00001 becomes "1e-05".
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    appendPadded(out, exponent < 0 ? -exponent : exponent, 2);
  } else if (exponent < 0) {
    out += "0.";
    // For 0.0025 the digits are "25" and the exponent -3, so two zeros go between the point and
    // the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    // 1200 has digits "12" and four whole places, so two zeros are added; 1234.5 has "12345" and
    // is split after the fourth digit.
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
  return out;
}

bool convertToText(const Value& value, std::string* out) {
  struct Visitor {
    std::string* out;
    // NULL has no text form: the conversion fails and `out` keeps its old value.
    bool operator()(Null) const { return false; }
    bool operator()(std::int64_t v) const {
      *out = std::to_string(v);
      return true;
    }
    bool operator()(double v) const {
      *out = formatDouble(v);
      return true;
    }
    bool operator()(const std::string& v) const {
      *out = v;
      return true;
    }
    bool operator()(const Bytes& v) const {
      *out = v.data;
      return true;
    }
    bool operator()(bool v) const {
      *out = v ? "true" : "false";
      return true;
    }
    bool operator()(const Time& v) const {
      *out = formatTime(v);
      return true;
    }
  };
  return std::visit(Visitor{out}, value);
}

bool convertToInteger(const Value& value, std::int64_t* out) {
  std::optional<std::int64_t> result;
  if (const auto* v = std::get_if<std::int64_t>(&value)) {
    result = *v;
  } else if (const auto* v = std::get_if<double>(&value)) {
    // Reals go through their text, so parseInt64 is given "3" for 3.0, "2.5" for 2.5 and "1e+06"
    // for a million.
    result = base::parseInt64(formatDouble(*v));
  } else if (const auto* v = std::get_if<std::string>(&value)) {
    result = base::parseInt64(*v);
  } else if (const auto* v = std::get_if<Bytes>(&value)) {
    result = base::parseInt64(v->data);
  }
  // NULL, booleans and times set no result and fail like unparsable text, leaving `out` untouched.
  if (!result) return false;
  *out = *result;
  return true;
}

std::string_view kindName(const Value& value) {
  // Indexed by the variant's position, so the names must follow the order of Value's alternatives;
  // the assertion below checks their number, not their order.
  static constexpr std::string_view kNames[] = {"NULL", "integer", "real", "text",
                                                "blob", "boolean", "time"};
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[value.index()];
}

}  // namespace store
