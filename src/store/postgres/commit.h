// src/store/postgres/commit.h
// Commits a transaction and learns its outcome even when the connection is lost during the
// COMMIT: the transaction's id is taken first, and a new connection to the same server asks
// what became of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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
  // stored, with the reason (a deferred constraint, an earlier failed statement, ...).
  Status status;
  // The connection opened to ask, when one was and is still usable; the caller keeps it in
  // place of the lost one.
  std::unique_ptr<Connection> replacement;
};

// Commits the explicit transaction open on `connection`, recording its id, the server's
// system identifier and timeline in the same round trip. When the connection is lost before
// COMMIT is answered, reconnects by `reconnect` until `deadline` and asks the server for the
// transaction's status: committed or aborted is the answer only from the same server (same
// system identifier and timeline); from any other, or when none answers in time, the outcome
// is unknown. A connection lost before COMMIT went out is not stored: the transaction ended
// with its session. Committed means as durable as the server promises a COMMIT: one answered
// with a warning (its wait for the synchronous standbys cut short, say by the statement
// timeout) is stored on that server only, and its outcome is unknown; a lost one that the
// server says committed counts only once a commit of the asking session has come back
// without a warning, which its standbys then hold with every record before it.
// Requires: nothing else has sent this transaction's COMMIT.
CommitOutcome commit(Connection& connection, const Reconnect& reconnect, Clock::time_point deadline,
                     const CommitOptions& options = {});

}  // namespace store::postgres
