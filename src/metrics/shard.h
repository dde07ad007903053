// src/metrics/shard.h
// Which slot of a sharded figure the calling thread adds to. Each thread keeps one slot for
// its life, handed out in turn, so that threads rarely share a cache line and never a lock;
// a scrape sums the slots.
#pragma once

#include <atomic>
#include <cstddef>

namespace metrics {

inline constexpr std::size_t kShards = 32;

// The calling thread's slot, below kShards. Threads beyond kShards share slots, which stays
// exact (every add is atomic) and costs only the shared cache line.
inline std::size_t shardIndex() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

}  // namespace metrics
