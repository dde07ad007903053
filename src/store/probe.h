// src/store/probe.h
// A check that the store answers, for the admin listener's readiness: each store says what
// "ready" means for it (SQLite: the file's three tables can be read; a store with a primary
// also that the primary takes writes).
#pragma once

#include <chrono>

#include "store/status.h"

namespace store {

class Probe {
 public:
  virtual ~Probe() = default;

  // Checks the store, giving up once `bound` has passed; ok or the failure. Blocks the
  // calling thread, which is never an event loop's. Called by one thread at a time.
  virtual Status check(std::chrono::milliseconds bound) = 0;
};

}  // namespace store
