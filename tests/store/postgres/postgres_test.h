// tests/store/postgres/postgres_test.h
// What the PostgreSQL store's tests share: whether main made a private network, the deadlines
// of their calls, and a read batch's pace.
#pragma once

#include <chrono>

#include "store/backend.h"
#include "store/postgres/connection.h"

namespace postgres_test {

// True when the process runs in a network of its own, where servers may listen on TCP.
bool inPrivateNetwork();

// A deadline `ms` milliseconds from now.
inline store::postgres::Clock::time_point in(int ms) {
  return store::postgres::Clock::now() + std::chrono::milliseconds(ms);
}

// The request's bound, for calls that are not about deadlines.
inline store::postgres::Clock::time_point soon() { return in(5000); }

// What the workers lend a read batch, for tests that run a runner's batches themselves: every
// job may run, on the steady clock; it counts the reads it is told of.
class Pace final : public store::ReadPace {
 public:
  bool mayRunMore(store::Clock::time_point, std::size_t) const override { return true; }
  store::Clock::time_point now() const override { return store::Clock::now(); }
  void noteReadTime(store::Clock::duration, std::size_t reads) override { noted += reads; }
  std::size_t noted = 0;
};

}  // namespace postgres_test
