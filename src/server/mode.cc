// src/server/mode.cc
#include "server/mode.h"

namespace server {

// Matches the whole text exactly, so "Release" gives nullopt, while null and empty both give
// debug.
std::optional<Mode> parseMode(const char* value) {
  if (value == nullptr) return Mode::kDebug;
  const std::string_view v(value);
  if (v.empty() || v == "debug") return Mode::kDebug;
  if (v == "release") return Mode::kRelease;
  if (v == "test") return Mode::kTest;
  return std::nullopt;
}

}  // namespace server
