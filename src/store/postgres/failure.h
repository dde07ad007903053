// src/store/postgres/failure.h
// PostgreSQL's failures as store statuses: the kind from the SQLSTATE's class, never from the
// message text, and the server's message with every password redacted.
#pragma once

#include <string_view>

#include "store/status.h"

struct pg_conn;
struct pg_result;

namespace store::postgres {

// The kind of a failure with `sqlstate`: connection failures (class 08, 57P01 to 57P03 the
// server shutting down or ending the session, 53300 too many connections) are kUnavailable;
// 25006 (a read-only transaction, after a demotion) kLostPrimary; class 42 (no such table or
// column, no grant, a syntax error) kPrepare; classes 22 and 23 (a value or a constraint)
// kRefused; 57014 kStatementTimeout; 55P03 kLockTimeout; anything else kOther.
Status::Kind kindOfSqlstate(std::string_view sqlstate);

// The failure that `result` reports: its SQLSTATE's kind and the server's primary message.
Status statusOfResult(const pg_result* result, std::string_view conninfo);

// A failure of the connection itself, such as a connect that failed or a connection that
// broke: kUnavailable with libpq's text on one line, passwords of `conninfo` redacted.
Status connectionFailure(const pg_conn* connection, std::string_view conninfo);

// A failure found on this side of the connection, with no SQLSTATE.
Status localFailure(Status::Kind kind, std::string_view message);

// kStatementTimeout for a statement never sent: the request's time ran out first.
Status timeRanOut();

}  // namespace store::postgres
