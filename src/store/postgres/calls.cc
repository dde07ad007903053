// src/store/postgres/calls.cc
#include "store/postgres/calls.h"

#include <span>
#include <utility>

namespace store::postgres {
namespace {

// Gives `connection` a usable connection; `fresh` says whether it was opened just now.
Status ensureOpen(Server& server, std::unique_ptr<Connection>& connection,
                  Clock::time_point deadline, bool* fresh) {
  *fresh = false;
  if (connection != nullptr && !connection->broken()) return Status{};
  // The old connection goes back before a new one is asked for, and a null one passes through here
  // too.
  server.close(std::move(connection));
  Result<std::unique_ptr<Connection>> opened = server.connect(deadline);
  if (!opened.ok()) return opened.status();
  connection = std::move(*opened);
  *fresh = true;
  return Status{};
}

}  // namespace

void rollBack(Server& server, std::unique_ptr<Connection>& connection, Clock::time_point deadline) {
  // A broken connection has no session left to roll back, and the next call replaces it.
  if (connection == nullptr || connection->broken()) return;
  const Statement rollback{"ROLLBACK", {}};
  const std::vector<StatementResult> results =
      server.run(*connection, std::span<const Statement>(&rollback, 1), Sync::kEach, deadline);
  if (!results[0].status.ok()) server.close(std::move(connection));
}

StatementResult runAlone(Server& server, std::unique_ptr<Connection>& connection,
                         const Statement& statement, Clock::time_point deadline) {
  // Runs at most twice: if a kept connection breaks in the first pass, ensureOpen replaces it and
  // sets `fresh`, so the second pass returns whatever it gets.
  while (true) {
    bool fresh = false;
    if (Status open = ensureOpen(server, connection, deadline, &fresh); !open.ok()) {
      StatementResult failed;
      failed.status = std::move(open);
      return failed;
    }
    std::vector<StatementResult> results =
        server.run(*connection, std::span<const Statement>(&statement, 1), Sync::kEach, deadline);
    // A kept connection found broken (the server restarted meanwhile) gets one more try.
    if (!connection->broken() || fresh) return std::move(results[0]);
  }
}

Result<ExecResult> storeAlone(Server& server, std::unique_ptr<Connection>& connection,
                              const Statement& statement, Clock::time_point deadline) {
  while (true) {
    bool fresh = false;
    if (Status open = ensureOpen(server, connection, deadline, &fresh); !open.ok()) return open;
    CommitOutcome stored =
        server.store(connection, std::span<const Statement>(&statement, 1), deadline);
    // Found closed before anything went out: nothing ran, and a kept connection gets one
    // more try.
    if (!stored.sent && connection->broken() && !fresh) continue;
    // A refused statement leaves its aborted transaction open, and the next call needs the
    // connection outside one.
    if (connection->inTransaction()) rollBack(server, connection, deadline);
    if (!stored.status.ok()) return std::move(stored.status);
    StatementResult& row = stored.results[0];
    // COMMIT can succeed without the row: a text holding a zero byte is refused before it is sent,
    // while BEGIN and COMMIT still run.
    if (!row.status.ok()) return std::move(row.status);
    return ExecResult{.lastInsertId = 0, .rowsAffected = row.rowsAffected, .committed = true};
  }
}

}  // namespace store::postgres
