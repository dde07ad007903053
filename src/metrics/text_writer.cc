// src/metrics/text_writer.cc
#include "metrics/text_writer.h"

#include <charconv>
#include <cmath>

namespace metrics {

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  // Handled before the conversions below because `to_chars` would write "inf", without the sign
  // and capital that the format uses.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers, such as counts kept as doubles, in plain digits.
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<std::int64_t>(value));
  // The shortest form of a double takes at most 24 characters, as in "-2.2250738585072014e-308".
  // `to_chars` adds no terminating zero, so the string is built from the two pointers.
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Going byte by byte also suits UTF-8, since no byte of a multi-byte character equals one of
    // these three.
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// HELP texts escape only backslash and line feed.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

std::string_view typeName(TextWriter::Type type) {
  switch (type) {
    case TextWriter::Type::kCounter:
      return "counter";
    case TextWriter::Type::kGauge:
      return "gauge";
    case TextWriter::Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enum, as the cases above cover every enumerator.
  return "untyped";
}

}  // namespace

// The help text is escaped so that a line feed in it cannot end the HELP line early; `name` is
// written as given and must already be a valid metric name.
void TextWriter::family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

// Builds one line, such as `x_bucket{route="other",le="0.5"} 3`. The extra label goes after the
// caller's own, and an empty `extraName` means there is none. `value` arrives already formatted
// and is not escaped.
void TextWriter::writeSample(std::string_view name, const Labels& labels,
                             std::string_view extraName, std::string_view extraValue,
                             std::string_view value) {
  out_ += name;
  if (!labels.empty() || !extraName.empty()) {
    out_ += '{';
    bool first = true;
    const auto label = [&](std::string_view key, std::string_view text) {
      if (!first) out_ += ',';
      first = false;
      out_ += key;
      out_ += "=\"";
      out_ += escapeLabelValue(text);
      out_ += '"';
    };
    for (const auto& [key, text] : labels) label(key, text);
    if (!extraName.empty()) label(extraName, extraValue);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, const Labels& labels, double value) {
  writeSample(name, labels, {}, {}, formatValue(value));
}

// Integers skip `formatValue`, because a double cannot hold every whole number above 2^53 and a
// large count would lose its last digits.
void TextWriter::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  writeSample(name, labels, {}, {}, std::to_string(value));
}

void TextWriter::sample(std::string_view name, const Labels& labels, std::int64_t value) {
  writeSample(name, labels, {}, {}, std::to_string(value));
}

// Expects `snapshot.cumulative` to have an entry for each bound, already summed from the lowest
// bucket up, as nothing is added here. With `perUnit` 1e9, a bound of 2500000 is written as
// le="0.0025".
void TextWriter::histogram(std::string_view name, const Labels& labels,
                           const HistogramSnapshot& snapshot, double perUnit) {
  // Dividing, not multiplying by the inverse: 50000 / 1e9 is the double nearest 5e-05, and
  // so is written as that.
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i)
    writeSample(bucket, labels, "le",
                formatValue(static_cast<double>(snapshot.bounds[i]) / perUnit),
                std::to_string(snapshot.cumulative[i]));
  // This bucket and the `_count` line both come from `snapshot.count`, so they agree, as the
  // format requires.
  writeSample(bucket, labels, "le", "+Inf", std::to_string(snapshot.count));
  writeSample(std::string(name) + "_sum", labels, {}, {},
              formatValue(static_cast<double>(snapshot.sum) / perUnit));
  writeSample(std::string(name) + "_count", labels, {}, {}, std::to_string(snapshot.count));
}

}  // namespace metrics
