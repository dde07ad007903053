// tests/store/postgres/postgres_test.h
// What the PostgreSQL store's tests share: whether main made a private network, and the
// deadlines of their calls.
#pragma once

#include <chrono>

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

}  // namespace postgres_test
