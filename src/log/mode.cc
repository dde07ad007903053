// src/log/mode.cc
#include "log/mode.h"

namespace logs {

// Turns a C string into a mode, testing null first because a string_view cannot be built from it.
std::optional<Mode> parseMode(const char* value) {
  if (value == nullptr) return Mode::kDebug;
  const std::string_view v(value);
  if (v.empty() || v == "debug") return Mode::kDebug;
  if (v == "release") return Mode::kRelease;
  if (v == "test") return Mode::kTest;
  return std::nullopt;
}

}  // namespace logs
