// src/handlers/queries.h
// The SQL the three routes run, shared with the store benchmark so that it measures these.
// users and activities are read by column position.
#pragma once

#include <string_view>

namespace handlers {

inline constexpr std::string_view kLookupUser = "SELECT * FROM users WHERE name=?";
inline constexpr std::string_view kListTasks = "SELECT * FROM activities";
inline constexpr std::string_view kInsertHistory =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

}  // namespace handlers
