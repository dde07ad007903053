// src/log/mode.h
// The process mode: debug writes debug lines and request dumps; release and test do not.
#pragma once

#include <optional>
#include <string_view>

namespace logs {

enum class Mode { kDebug, kRelease, kTest };

// The variable that selects the mode.
inline constexpr std::string_view kModeVariable = "TALLY_MODE";

// Maps the variable's value onto a mode: unset (nullptr) or empty is debug; "debug",
// "release" and "test" select themselves, letter case significant; anything else is nullopt.
std::optional<Mode> parseMode(const char* value);

}  // namespace logs
