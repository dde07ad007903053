// src/store/postgres/setting.h
// TALLY_DATABASE: which store tally serves. Unset or empty, the SQLite file; a libpq
// connection string, a PostgreSQL server. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace store::postgres {

inline constexpr std::string_view kDatabaseVariable = "TALLY_DATABASE";

// A connection string that libpq reads: a URI (postgresql://, postgres://) or key/value
// pairs. Handed to libpq as it stands, so that all libpq reads besides (the environment,
// passfiles, service files) applies.
struct ServerSetting {
  std::string conninfo;
};

// What the variable asks for: nullopt when unset or empty (the SQLite file), a server, or
// the one-line fatal reason naming the variable and its value, with every password masked.
// A value is refused when libpq cannot parse it, and also for what libpq would only refuse
// at each connect: a port that is no number from 1 to 65535, ports that cannot be paired
// with the hosts, an unknown sslmode or target_session_attrs.
using DatabaseSetting = std::variant<std::nullopt_t, ServerSetting, std::string>;
DatabaseSetting parseDatabase(const char* value);

// "host=... port=... dbname=... user=..." for a start-up line: what `conninfo` names, else
// what the environment gives libpq; a part neither names is left out. Never the password.
std::string describeServer(std::string_view conninfo);

}  // namespace store::postgres
