// src/store/postgres/setting.h
// TALLY_DATABASE: which store tally serves. Unset or empty, the SQLite file; a libpq
// connection string, a PostgreSQL server. TALLY_DATABASE_READ: the servers that the task list
// and logins may read from (standbys), beside that server. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace store::postgres {

inline constexpr std::string_view kDatabaseVariable = "TALLY_DATABASE";
inline constexpr std::string_view kDatabaseReadVariable = "TALLY_DATABASE_READ";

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

// What TALLY_DATABASE_READ asks for, `writeServer` telling whether TALLY_DATABASE names a
// server: nullopt when unset or empty (reads go where writes go), the read servers, or the
// fatal reason as parseDatabase gives it; also a reason when it is set and TALLY_DATABASE
// names no server. A string that sets no target_session_attrs gets prefer-standby: a
// standby when one of its hosts is one, else any host that takes the connection.
DatabaseSetting parseDatabaseRead(const char* value, bool writeServer);

// "host=... port=... dbname=... user=..." for a start-up line: what `conninfo` names, else
// what the environment gives libpq; a part neither names is left out. Never the password.
std::string describeServer(std::string_view conninfo);

}  // namespace store::postgres
