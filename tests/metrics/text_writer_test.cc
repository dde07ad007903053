// tests/metrics/text_writer_test.cc
#include "metrics/text_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace metrics {
namespace {

// Pins the exact text that the metrics writer gives, first for single numbers and label values,
// then for whole families, samples and histograms. The TextWriter tests append to one writer and
// compare text() as a whole or pick values out of it, so spacing, line ends and the order of calls
// are checked as well. Histograms reach the writer as snapshots of raw units, with a divisor that
// turns them into seconds.
TEST(FormatValue, WritesShortestTextAndTheSpecialValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {5e-05, "5e-05"},  // Below 1e-4 in exponent form, above it in plain digits.
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {2.5, "2.5"},
      {1234567, "1234567"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.text;
}

TEST(EscapeLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
  // A backslash in a raw literal stands for itself, so the expected \n is two characters where the
  // input has one real line feed. The tab and the é pass unchanged.
  EXPECT_EQ(escapeLabelValue(R"(a\b"c)"
                             "\nd\te/é"),
            R"(a\\b\"c\nd)"
            "\te/é");
}

TEST(TextWriter, WritesHelpTypeAndLabelledSamples) {
  TextWriter out;
  out.family("x_total", "Line one\nwith a \\ backslash.", TextWriter::Type::kCounter);
  out.sample("x_total", {}, std::uint64_t{3});
  // The largest 64-bit value must keep all its digits, which a detour through double would lose.
  out.sample("x_total", {{"route", "/a\"b"}, {"code", "200"}},
             std::uint64_t{18446744073709551615u});
  out.family("y", "A level.", TextWriter::Type::kGauge);
  out.sample("y", {}, std::int64_t{-2});
  EXPECT_EQ(out.text(),
            "# HELP x_total Line one\\nwith a \\\\ backslash.\n"
            "# TYPE x_total counter\n"
            "x_total 3\n"
            "x_total{route=\"/a\\\"b\",code=\"200\"} 18446744073709551615\n"
            "# HELP y A level.\n"
            "# TYPE y gauge\n"
            "y -2\n");
}

TEST(TextWriter, HistogramBucketsAreCumulativeAndEndInInf) {
  Histogram histogram({1000, 5000});
  // Bounds are inclusive: 0 and 1000 make 2, 1001 and 5000 raise that to 4, and 7000 counts in
  // +Inf alone. The sum is 14001, divided by 1e6.
  for (const std::uint64_t v : {0, 1000, 1001, 5000, 7000}) histogram.observe(v);
  TextWriter out;
  out.histogram("t_seconds", {{"route", "r"}}, histogram.snapshot(), 1e6);
  EXPECT_EQ(out.text(),
            "t_seconds_bucket{route=\"r\",le=\"0.001\"} 2\n"
            "t_seconds_bucket{route=\"r\",le=\"0.005\"} 4\n"
            "t_seconds_bucket{route=\"r\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{route=\"r\"} 0.014001\n"
            "t_seconds_count{route=\"r\"} 5\n");
}

TEST(DurationHistogram, BoundsAreTheDocumentedSecondsExactly) {
  const DurationHistogram histogram;
  TextWriter out;
  out.histogram("d", {}, histogram.snapshot(), 1e9);
  std::string les;
  for (std::size_t at = out.text().find("le=\""); at != std::string::npos;
       at = out.text().find("le=\"", at + 1)) {
    // Skips the four characters of le=" and copies up to the closing quote.
    les += out.text().substr(at + 4, out.text().find('"', at + 4) - at - 4) + " ";
  }
  EXPECT_EQ(les,
            "5e-05 0.0001 0.00025 0.0005 0.001 0.0025 0.005 0.01 0.025 0.05 0.1 0.25 0.5 1 2.5 5 "
            "+Inf ");
}

}  // namespace
}  // namespace metrics
