// src/store/postgres/commit.h
// Stores a transaction's statements and commits them in one round trip, and learns the
// outcome even when the connection is lost during the COMMIT: the transaction's id is taken
// first, and a new connection to the same server asks what became of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "store/postgres/connection.h"
#include "store/status.h"

namespace store::postgres {

// A new connection for the question, opened by the caller's settings within `deadline`.
using Reconnect = std::function<Result<std::unique_ptr<Connection>>(Clock::time_point deadline)>;

struct CommitOptions {
  // The pause before asking again while the server is unreachable or the transaction is
  // still in progress (its old session is ending).
  std::chrono::milliseconds retryPause{20};
};

struct CommitOutcome {
  // Ok: committed. kOutcomeUnknown: it may or may not be stored. Any other failure: not
  // stored, with the reason (a statement of it refused, a deferred constraint, ...).
  Status status;
  // The transaction's statements' results as the server answered them: the first failure
  // among them is the statement's own, and the statements after it were not run.
  std::vector<StatementResult> results;
  // False when the connection was found closed before anything went out: nothing ran, and
  // the transaction may go again on another connection.
  bool sent = true;
  // The connection opened to ask, when one was and is still usable; the caller keeps it in
  // place of the lost one.
  std::unique_ptr<Connection> replacement;
};

// Runs `statements` in one explicit transaction on `connection` and commits it, all in one
// pipeline with one sync: BEGIN, the transaction's id with the server's system identifier
// and timeline, the statements, COMMIT. Committed, each statement that succeeded is stored,
// and one refused before it went out (a text holding a zero byte) is not. A statement the
// server refuses aborts the transaction: nothing is stored, the statements after it are not
// run, and the connection is left in the aborted transaction for the caller to roll back.
// When the connection is lost before COMMIT is answered, reconnects by `reconnect` until
// `deadline` and asks the server for the transaction's status: committed or aborted is the
// answer only from the same server (same system identifier and timeline); from any other,
// or when none answers in time, the outcome is unknown. Lost with the server's word that it
// ended the session before the transaction's id was answered, it is not stored: the server
// takes statements in order. Committed means as durable as the server promises a COMMIT:
// one answered with a warning (its wait for the synchronous standbys cut short, say by the
// statement timeout) is stored on that server only, and its outcome is unknown; a lost one
// that the server says committed counts only once a commit of the asking session has come
// back without a warning, which its standbys then hold with every record before it.
// Requires: no transaction is open on `connection`.
CommitOutcome storeAndCommit(Connection& connection, std::span<const Statement> statements,
                             const Reconnect& reconnect, Clock::time_point deadline,
                             const CommitOptions& options = {});

}  // namespace store::postgres
