// src/metrics/histogram.h
// A histogram of whole-number observations (nanoseconds, rows) over fixed upper bounds, kept
// per thread like the counters and summed when scraped. Safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "metrics/shard.h"

namespace metrics {

// What a scrape reads: per bound the observations at or below it (cumulative), then the
// count of all of them and the sum of their values.
struct HistogramSnapshot {
  std::vector<std::uint64_t> bounds;
  std::vector<std::uint64_t> cumulative;  // One per bound.
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
};

class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  // Requires: at most kMaxBounds bounds, ascending.
  Histogram(std::initializer_list<std::uint64_t> bounds);

  void observe(std::uint64_t value) {
    std::size_t bucket = 0;
    while (bucket < size_ && value > bounds_[bucket]) ++bucket;
    Shard& shard = shards_[shardIndex()];
    shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    shard.sum.fetch_add(value, std::memory_order_relaxed);
  }

  HistogramSnapshot snapshot() const;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets{};  // The last: above all.
    std::atomic<std::uint64_t> sum{0};
  };
  std::array<std::uint64_t, kMaxBounds> bounds_{};
  std::size_t size_ = 0;
  std::array<Shard, kShards> shards_{};
};

// Request and queue times in nanoseconds, over the bounds 50, 100, 250, 500 us, 1, 2.5, 5,
// 10, 25, 50, 100, 250, 500 ms, 1, 2.5, 5 s.
class DurationHistogram : public Histogram {
 public:
  DurationHistogram();
};

}  // namespace metrics
