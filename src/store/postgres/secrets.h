// src/store/postgres/secrets.h
// Keeps a connection string's password out of every text the backend shows: log lines, error
// texts, failure reports. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace store::postgres {

// `conninfo` with each password replaced by "***": the value of every password keyword of
// the key/value form (quoted or not), and, in the URI form (postgresql:// or postgres://),
// the password of the user part and of the password query parameter. A text that does not
// parse is masked from the first place a password could start.
std::string maskPassword(std::string_view conninfo);

// `message` with every occurrence of the passwords that `conninfo` carries, as written there
// and as decoded, replaced by "***", and of PGPASSWORD's value too: libpq's texts may quote
// parts of the string they could not read.
std::string redactPasswords(std::string_view message, std::string_view conninfo);

}  // namespace store::postgres
