// src/store/postgres/commit.cc
#include "store/postgres/commit.h"

#include <algorithm>
#include <iterator>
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

// The first warning the server sent with the run's `index`th statement, or null.
const Status* warningWith(const Connection& connection, std::size_t index) {
  for (const Warning& warning : connection.warnings()) {
    if (warning.statement == index) return &warning.status;
  }
  return nullptr;
}

// A COMMIT that the server answered with a warning, such as its wait for the synchronous
// standbys cut short by the statement timeout: stored here, perhaps nowhere else, so a
// failover may lose it.
Status warnedCommit(const Status& warning) {
  return unknown("the server committed it with a warning: " + warning.message());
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
  if (const Status* warning = warningWith(connection, std::size(statements) - 1)) {
    return warnedCommit(*warning);
  }
  return Status{};
}

void pause(const CommitOptions& options, Clock::time_point deadline) {
  std::this_thread::sleep_until(std::min(Clock::now() + options.retryPause, deadline));
}

// What the servers asked said, and the connection that asked when it still serves.
struct Asked {
  Status status;
  std::unique_ptr<Connection> replacement;
};

// Asks servers reached by `reconnect` what became of transaction `xid` sent to `sent`.
Asked ask(const std::string& xid, const Identity& sent, const Reconnect& reconnect,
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

CommitOutcome storeAndCommit(Connection& connection, std::span<const Statement> statements,
                             const Reconnect& reconnect, Clock::time_point deadline,
                             const CommitOptions& options) {
  std::vector<Statement> run;
  run.reserve(statements.size() + 3);
  run.push_back({"BEGIN", {}});
  run.push_back({kIdentity, {}});
  run.insert(run.end(), statements.begin(), statements.end());
  run.push_back({"COMMIT", {}});
  std::vector<StatementResult> results = connection.run(run, Sync::kInTransaction, deadline);
  constexpr std::size_t kIdentityAt = 1;
  const std::size_t commitAt = results.size() - 1;

  CommitOutcome outcome;
  outcome.sent = connection.sentLastRun();
  // The first failure of the run, the one that aborted the transaction when it has one.
  const auto firstFailure = std::find_if(results.begin(), results.end(),
                                         [](const StatementResult& r) { return !r.status.ok(); });
  const Status failure = firstFailure != results.end() ? firstFailure->status : Status{};
  const StatementResult identity = std::move(results[kIdentityAt]);
  const StatementResult committed = std::move(results[commitAt]);
  // The statements' own: after BEGIN and the identity, before COMMIT.
  outcome.results.assign(std::make_move_iterator(results.begin() + 2),
                         std::make_move_iterator(results.end() - 1));

  if (committed.status.ok()) {
    if (committed.commandTag == "COMMIT") {
      if (const Status* warning = warningWith(connection, commitAt)) {
        outcome.status = warnedCommit(*warning);
      }
      return outcome;
    }
    // A COMMIT in a transaction that an earlier failure aborted answers ROLLBACK.
    outcome.status = !failure.ok() ? failure
                                   : localFailure(Kind::kOther,
                                                  "the transaction was rolled back: an earlier "
                                                  "statement of it failed");
    return outcome;
  }
  // The server answered: the transaction ended, or was aborted earlier, without being stored
  // (a refused statement, a deferred constraint, a serialisation failure, a statement timeout
  // in a deferred trigger).
  if (!lostConnection(committed.status)) {
    outcome.status = failure;
    return outcome;
  }
  if (!identity.status.ok()) {
    // Nothing went out, or the server's own word (a SQLSTATE) that it ended the session
    // before answering a statement ahead of COMMIT: it takes statements in order, so COMMIT
    // never ran.
    if (!outcome.sent || !identity.status.sqlstate().empty()) {
      outcome.status = identity.status;
      return outcome;
    }
    outcome.status = unknown(committed.status.message());
    return outcome;
  }
  if (identity.rows() != 1) {
    outcome.status = unknown(committed.status.message());
    return outcome;
  }
  const std::span<const Value> row = identity.row(0);
  Asked asked =
      ask(text(row[0]), Identity{text(row[1]), text(row[2])}, reconnect, deadline, options);
  outcome.status = std::move(asked.status);
  outcome.replacement = std::move(asked.replacement);
  return outcome;
}

}  // namespace store::postgres
