// src/store/postgres/calls.h
// Where a request's store calls send their statements: into the pipeline of the batch its
// job runs in, on a worker's fiber, or over a connection of their own.
#pragma once

#include <memory>
#include <string_view>

#include "store/postgres/connection.h"
#include "store/postgres/server.h"

namespace store::postgres {

class Calls {
 public:
  virtual ~Calls() = default;

  // Whether prepare asks the server to compile the statement. A writer's batch does not: a
  // statement that does not compile fails its write, which answers as a failed prepare does.
  virtual bool checksOnPrepare() const = 0;
  // Whether a statement compiles now, by `check` (a kParse or kPlan statement): ok, or the
  // server's failure (kPrepare for no such table or column, no grant).
  virtual Status check(const Statement& check) = 0;
  // Runs `statement` in a transaction of its own.
  virtual StatementResult run(const Statement& statement) = 0;
  // Runs `statement` and commits it. Ok once committed; kOutcomeUnknown when it may or may not
  // be stored; any other failure: not stored.
  virtual Result<ExecResult> store(const Statement& statement) = 0;
};

// The calls of the job that runs on this thread's current fiber, when one of `server`'s
// runners runs it; null elsewhere.
Calls* fiberCalls(const Server& server);

// `statement` alone over `connection`, which is outside a transaction; opened under
// `deadline` when null or broken, and opened again once when it was found broken, since a
// statement that never ran can safely go again.
StatementResult runAlone(Server& server, std::unique_ptr<Connection>& connection,
                         const Statement& statement, Clock::time_point deadline);
// Ends the transaction open on `connection`; when the server does not answer it in time, the
// connection is closed instead, which ends the transaction with the session.
void rollBack(Server& server, std::unique_ptr<Connection>& connection, Clock::time_point deadline);

// `statement` in a transaction of its own, stored and committed in one round trip (see
// Calls::store), on `connection` as runAlone opens it; opened again once when it was found
// closed before anything went out.
Result<ExecResult> storeAlone(Server& server, std::unique_ptr<Connection>& connection,
                              const Statement& statement, Clock::time_point deadline);

}  // namespace store::postgres
