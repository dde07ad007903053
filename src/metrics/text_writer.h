// src/metrics/text_writer.h
// Writes metrics in Prometheus's text exposition format, version 0.0.4: a HELP and a TYPE
// line before each family's samples, label values escaped, histograms as cumulative buckets
// with their sum and count. One writer per scrape; not for sharing between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"

namespace metrics {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class TextWriter {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Opens the family `name`; its samples follow. Requires: each name once per scrape.
  void family(std::string_view name, std::string_view help, Type type);

  // One sample of the open family: `name` is the family's own, or with a suffix.
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void sample(std::string_view name, const Labels& labels, std::int64_t value);

  // A histogram's buckets, sum and count under `labels`; the bounds and the sum are divided
  // by `perUnit` (1e9 for nanoseconds written as seconds).
  void histogram(std::string_view name, const Labels& labels, const HistogramSnapshot& snapshot,
                 double perUnit = 1);

  const std::string& text() const { return out_; }

 private:
  void writeSample(std::string_view name, const Labels& labels, std::string_view extraName,
                   std::string_view extraValue, std::string_view value);
  std::string out_;
};

// A sample value as the format writes it: the shortest text that reads back as the same
// double, "+Inf", "-Inf" or "NaN".
std::string formatValue(double value);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace metrics
