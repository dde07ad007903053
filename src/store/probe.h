// src/store/probe.h
// A check that the store answers, for the admin listener's readiness: each store says what
// "ready" means for it (SQLite: the file's three tables can be read; a store with a primary
// also that the primary takes writes).
#pragma once

#include <chrono>
#include <string>

#include "store/status.h"

namespace store {

class Probe {
 public:
  virtual ~Probe() = default;

  // Checks the store, giving up once `bound` has passed; ok or the failure. Blocks the
  // calling thread, which is never an event loop's. Called by one thread at a time.
  virtual Status check(std::chrono::milliseconds bound) = 0;
};

// Reads a row of each of users, activities and history on a connection of its own, opened
// read-only for each check, so that a file made unreadable, removed or replaced since the
// pool opened its connections fails the check, and a missing file is never created.
class FileProbe final : public Probe {
 public:
  explicit FileProbe(std::string path) : path_(std::move(path)) {}
  Status check(std::chrono::milliseconds bound) override;

 private:
  const std::string path_;
};

}  // namespace store
