// src/store/sqlite/file_probe.h
// SQLite's readiness check.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "store/probe.h"
#include "store/status.h"

namespace store::sqlite {

// Reads a row of each of users, activities and history on a connection of its own, opened
// read-only for each check, so that a file made unreadable, removed or replaced since the
// pool opened its connections fails the check, and a missing file is never created.
class FileProbe final : public store::Probe {
 public:
  explicit FileProbe(std::string path) : path_(std::move(path)) {}
  Status check(std::chrono::milliseconds bound) override;

 private:
  const std::string path_;
};

}  // namespace store::sqlite
