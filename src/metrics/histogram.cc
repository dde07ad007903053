// src/metrics/histogram.cc
#include "metrics/histogram.h"

#include <cassert>

namespace metrics {

// Bounds must rise strictly, equal ones being refused too, because observe stops at the first
// bound that is not below the value.
Histogram::Histogram(std::initializer_list<std::uint64_t> bounds) {
  assert(bounds.size() <= kMaxBounds);
  for (const std::uint64_t bound : bounds) {
    assert(size_ == 0 || bound > bounds_[size_ - 1]);
    bounds_[size_++] = bound;
  }
}

// Shards are read with relaxed loads while observe may be running, so the sum can include an
// observation that the buckets miss, or the reverse.
HistogramSnapshot Histogram::snapshot() const {
  HistogramSnapshot out;
  out.bounds.assign(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(size_));
  std::array<std::uint64_t, kMaxBounds + 1> buckets{};
  for (const Shard& shard : shards_) {
    // The bucket for values above all bounds sits at index size_, not at kMaxBounds, hence `<=`.
    for (std::size_t i = 0; i <= size_; ++i)
      buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
    out.sum += shard.sum.load(std::memory_order_relaxed);
  }
  // The count is the buckets' total, never read apart from them, so that the "+Inf" bucket
  // and the count always agree within one scrape.
  std::uint64_t running = 0;
  // Buckets 2, 3 and 1 over two bounds give cumulative 2 and 5, and a count of 6.
  for (std::size_t i = 0; i < size_; ++i) {
    running += buckets[i];
    out.cumulative.push_back(running);
  }
  out.count = running + buckets[size_];
  return out;
}

namespace {
constexpr std::uint64_t kMicro = 1000;
constexpr std::uint64_t kMilli = 1000 * kMicro;
constexpr std::uint64_t kSecond = 1000 * kMilli;
}  // namespace

// These sixteen bounds fill kMaxBounds exactly, so adding one means raising it.
DurationHistogram::DurationHistogram()
    : Histogram({50 * kMicro, 100 * kMicro, 250 * kMicro, 500 * kMicro, 1 * kMilli, 2500 * kMicro,
                 5 * kMilli, 10 * kMilli, 25 * kMilli, 50 * kMilli, 100 * kMilli, 250 * kMilli,
                 500 * kMilli, 1 * kSecond, 2500 * kMilli, 5 * kSecond}) {}

}  // namespace metrics
