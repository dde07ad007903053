// src/store/postgres/failure.cc
#include "store/postgres/failure.h"

#include <libpq-fe.h>

#include <string>

#include "store/postgres/secrets.h"

namespace store::postgres {
namespace {

// libpq's texts end with a newline and may span lines ("connection to server ... failed:
// FATAL: ..."); a report shows them on one.
std::string oneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      // A break becomes one space, and none at the start or after a space, so "a\r\nb" gives "a
      // b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// Sorts by whole code first, then by class, the first two characters: "23505" matches no whole
// code, and its class "23" gives kRefused. An empty or unlisted code ends as kOther.
Status::Kind kindOfSqlstate(std::string_view sqlstate) {
  using Kind = Status::Kind;
  if (sqlstate == "25006") return Kind::kLostPrimary;
  if (sqlstate == "57014") return Kind::kStatementTimeout;
  if (sqlstate == "55P03") return Kind::kLockTimeout;
  if (sqlstate == "53300" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return Kind::kUnavailable;
  }
  const std::string_view sqlClass = sqlstate.substr(0, 2);
  if (sqlClass == "08") return Kind::kUnavailable;
  if (sqlClass == "42") return Kind::kPrepare;
  if (sqlClass == "22" || sqlClass == "23") return Kind::kRefused;
  return Kind::kOther;
}

Status statusOfResult(const pg_result* result, std::string_view conninfo) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // A result made by libpq itself (the connection broke) has no SQLSTATE.
  if (sqlstate == nullptr) {
    return Status(Status::Kind::kUnavailable, {},
                  redactPasswords(oneLine(PQresultErrorMessage(result)), conninfo));
  }
  // The primary field is the bare message, without severity or detail; the full text stands in
  // when it is absent, since a std::string cannot be built from null.
  const std::string message = primary != nullptr ? primary : PQresultErrorMessage(result);
  return Status(kindOfSqlstate(sqlstate), sqlstate, redactPasswords(oneLine(message), conninfo));
}

// Accepts null, which libpq returns when it cannot allocate a connection object.
Status connectionFailure(const pg_conn* connection, std::string_view conninfo) {
  std::string message =
      connection != nullptr ? oneLine(PQerrorMessage(connection)) : "out of memory";
  // Also reached when the text held nothing but line breaks or spaces, which oneLine strips.
  if (message.empty()) message = "the connection to the server is lost";
  return Status(Status::Kind::kUnavailable, {}, redactPasswords(message, conninfo));
}

// Redacts nothing, having no conninfo to go by, so `message` must not carry a password.
Status localFailure(Status::Kind kind, std::string_view message) {
  return Status(kind, {}, std::string(message));
}

// Shares its kind with the server's 57014; only the empty SQLSTATE tells them apart.
Status timeRanOut() {
  return localFailure(Status::Kind::kStatementTimeout,
                      "the request's time ran out before the statement ran");
}

}  // namespace store::postgres
