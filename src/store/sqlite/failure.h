// src/store/sqlite/failure.h
// SQLite's failures as store statuses.
#pragma once

#include "store/status.h"

struct sqlite3;

namespace store::sqlite {

// The error of result code `rc` on `connection` (may be null): SQLite's message for the
// connection, or its standard text for `rc` when that is empty; for cannot-open and I/O
// errors, ": " and the system's reason in lower case follow.
Status sqliteStatus(int rc, sqlite3* connection);

}  // namespace store::sqlite
