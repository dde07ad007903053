// src/store/postgres/commit.cc
#include "store/postgres/commit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "store/postgres/failure.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;

// The transaction's id with the server's identity: its system identifier, which a standby
// shares with its primary, and the timeline of its write-ahead log, which a promotion ends.
constexpr std::string_view kIdentity =
    "SELECT pg_current_xact_id()::text, system_identifier::text, "
    "substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8) FROM pg_control_system()";

// A transaction of its own that writes to the log (a temporary table's catalog rows; a
// transaction that only took an id writes none and is not waited for): committed without a
// warning, it is on the synchronous standbys the server waits for, and so is every record
// before it. Needs only the TEMP right that every role has on a database by default.
constexpr std::string_view kFlushBegin = "BEGIN";
constexpr std::string_view kFlushWrite = "CREATE TEMP TABLE tally_flush () ON COMMIT DROP";
constexpr std::string_view kFlushCommit = "COMMIT";

constexpr std::string_view kAsk =
    "SELECT pg_xact_status($1::xid8), system_identifier::text, "
    "substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8) FROM pg_control_system()";

struct Identity {
  std::string system;
  std::string timeline;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::string text(const Value& value) {
  std::string out;
  if (!convertToText(value, &out)) return {};
  return out;
}

Status unknown(std::string_view reason) {
  return localFailure(Kind::kOutcomeUnknown,
                      std::string("the outcome of the commit is unknown: ") + std::string(reason));
}

// The statement's failure left the session's state in doubt, not the transaction's.
bool lostConnection(const Status& status) {
  return status.kind() == Kind::kUnavailable || status.kind() == Kind::kLostPrimary;
}

// A COMMIT that the server answered with a warning, such as its wait for the synchronous
// standbys cut short by the statement timeout: stored here, perhaps nowhere else, so a
// failover may lose it.
Status warnedCommit(const Connection& connection) {
  return unknown("the server committed it with a warning: " +
                 connection.warnings().front().message());
}

// After the server said the lost transaction committed: whether its commit record has also
// reached what the server waits for before it answers a COMMIT (its synchronous standbys).
Status confirmDurable(Connection& connection, Clock::time_point deadline) {
  const Statement statements[] = {{kFlushBegin, {}}, {kFlushWrite, {}}, {kFlushCommit, {}}};
  const std::vector<StatementResult> results = connection.run(statements, Sync::kOnce, deadline);
  if (!results.back().status.ok()) {
    return unknown("committed on the server, not known to be on its synchronous standbys: " +
                   results.back().status.message());
  }
  if (!connection.warnings().empty()) return warnedCommit(connection);
  return Status{};
}

void pause(const CommitOptions& options, Clock::time_point deadline) {
  std::this_thread::sleep_until(std::min(Clock::now() + options.retryPause, deadline));
}

// Asks servers reached by `reconnect` what became of transaction `xid` sent to `sent`.
CommitOutcome ask(const std::string& xid, const Identity& sent, const Reconnect& reconnect,
                  Clock::time_point deadline, const CommitOptions& options) {
  std::unique_ptr<Connection> asking;
  Status lastReason = unknown("no server answered in time");
  while (Clock::now() < deadline) {
    if (asking == nullptr || asking->broken()) {
      Result<std::unique_ptr<Connection>> opened = reconnect(deadline);
      if (!opened.ok()) {
        lastReason = unknown(opened.status().message());
        pause(options, deadline);
        continue;
      }
      asking = std::move(*opened);
    }
    const Param params[] = {std::string_view(xid)};
    const StatementResult answer = asking->run(Statement{kAsk, params}, deadline);
    if (!answer.status.ok()) {
      lastReason = unknown(answer.status.message());
      if (asking->broken()) continue;
      // The server cannot say (a standby, an id from its future): it is not the same one.
      return {lastReason, std::move(asking)};
    }
    const std::span<const Value> row = answer.row(0);
    if (Identity{text(row[1]), text(row[2])} != sent) {
      return {unknown("another server answers in place of the one the commit was sent to"),
              std::move(asking)};
    }
    const std::string state = std::holds_alternative<Null>(row[0]) ? "" : text(row[0]);
    if (state == "committed") {
      Status durable = confirmDurable(*asking, deadline);
      return {std::move(durable), asking->broken() ? nullptr : std::move(asking)};
    }
    if (state == "aborted") {
      return {localFailure(Kind::kOther, "the transaction was rolled back as its session ended"),
              std::move(asking)};
    }
    if (state != "in progress") {
      return {unknown("the server no longer knows the transaction"), std::move(asking)};
    }
    lastReason = unknown("the transaction was still in progress");
    pause(options, deadline);
  }
  return {lastReason, asking != nullptr && !asking->broken() ? std::move(asking) : nullptr};
}

}  // namespace

CommitOutcome commit(Connection& connection, const Reconnect& reconnect, Clock::time_point deadline,
                     const CommitOptions& options) {
  // An open transaction ends with its session: lost before COMMIT was sent, it is not stored.
  if (connection.broken()) {
    return {localFailure(Kind::kUnavailable,
                         "not stored: the connection was lost before COMMIT, and the "
                         "transaction with it"),
            nullptr};
  }
  const Statement statements[] = {{kIdentity, {}}, {"COMMIT", {}}};
  std::vector<StatementResult> results = connection.run(statements, Sync::kEach, deadline);
  const StatementResult& identity = results[0];
  const StatementResult& committed = results[1];

  if (committed.status.ok()) {
    // A COMMIT in a transaction that an earlier failure aborted answers ROLLBACK.
    if (committed.commandTag == "COMMIT") {
      if (!connection.warnings().empty()) return {warnedCommit(connection), nullptr};
      return {Status{}, nullptr};
    }
    return {identity.status.ok() ? localFailure(Kind::kOther,
                                                "the transaction was rolled back: an earlier "
                                                "statement of it failed")
                                 : identity.status,
            nullptr};
  }
  // The server answered: the transaction ended without being stored (a deferred constraint,
  // a serialisation failure, a statement timeout in a deferred trigger).
  if (!lostConnection(committed.status)) return {committed.status, nullptr};
  if (!identity.status.ok()) {
    // The server's own word (a SQLSTATE) that it ended the session before answering a
    // statement ahead of COMMIT: it takes statements in order, so COMMIT never ran.
    if (!identity.status.sqlstate().empty()) return {identity.status, nullptr};
    return {unknown(committed.status.message()), nullptr};
  }
  if (identity.rows() != 1) return {unknown(committed.status.message()), nullptr};
  const std::span<const Value> row = identity.row(0);
  return ask(text(row[0]), Identity{text(row[1]), text(row[2])}, reconnect, deadline, options);
}

}  // namespace store::postgres
