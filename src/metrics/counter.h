// src/metrics/counter.h
// Figures that threads add to without a shared lock: each thread adds to its own slot and a
// scrape sums them. Safe for concurrent use; a sum taken while threads add is some value the
// figure passed through or will, slot by slot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "metrics/shard.h"

namespace metrics {

// `width` figures side by side, such as one per status slot, added to by index.
template <std::size_t width, class T = std::uint64_t>
class CounterRow {
 public:
  // Requires: i < width.
  void add(std::size_t i, T n = 1) {
    shards_[shardIndex()].values[i].fetch_add(n, std::memory_order_relaxed);
  }
  T value(std::size_t i) const {
    T sum = 0;
    for (const Shard& shard : shards_) sum += shard.values[i].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<T>, width> values{};
  };
  std::array<Shard, kShards> shards_{};
};

// A count that only grows.
class Counter {
 public:
  void add(std::uint64_t n = 1) { row_.add(0, n); }
  std::uint64_t value() const { return row_.value(0); }

 private:
  CounterRow<1> row_;
};

// A level raised on one thread and lowered on any other, such as requests in flight: the
// slots may go below zero, their sum does not.
class Level {
 public:
  void raise() { row_.add(0, 1); }
  void lower() { row_.add(0, -1); }
  std::int64_t value() const { return row_.value(0); }

 private:
  CounterRow<1, std::int64_t> row_;
};

}  // namespace metrics
