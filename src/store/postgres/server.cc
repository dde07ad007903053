// src/store/postgres/server.cc
#include "store/postgres/server.h"

#include <algorithm>
#include <utility>

namespace store::postgres {

// Connects to one PostgreSQL server, runs statements and commits on connections that the callers
// own, and counts that work. A connection starts in connect(), which counts it as open, and must
// end in close(), or the open count stays too high. store() lends connect() to storeAndCommit()
// and settles the counts afterwards. The counters are relaxed atomics that order no other data, so
// figures read while other threads work are approximate.
Server::Server(std::string conninfo, BackendOptions options)
    : conninfo_(std::move(conninfo)), options_(std::move(options)) {}

Result<std::unique_ptr<Connection>> Server::connect(Clock::time_point deadline) {
  Result<std::unique_ptr<Connection>> opened =
      Connection::open(conninfo_, options_.connect, deadline);
  if (opened.ok()) {
    open_.fetch_add(1, std::memory_order_relaxed);
    opened_.fetch_add(1, std::memory_order_relaxed);
  }
  return opened;
}

void Server::close(std::unique_ptr<Connection> connection) {
  if (connection == nullptr) return;
  if (connection->broken()) retired_.fetch_add(1, std::memory_order_relaxed);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

// Gives up a connection that still works, so the retirement is counted here: close() counts only a
// broken one. The move leaves the caller's pointer null.
void Server::lookAgainForStandby(std::unique_ptr<Connection>& connection) {
  if (connection == nullptr || !connection->missesStandby() ||
      Clock::now() - connection->opened() < options_.connect.standbyLookAgain) {
    return;
  }
  retired_.fetch_add(1, std::memory_order_relaxed);
  close(std::move(connection));
}

std::vector<StatementResult> Server::run(Connection& connection,
                                         std::span<const Statement> statements, Sync sync,
                                         Clock::time_point deadline) {
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  statements_.fetch_add(statements.size(), std::memory_order_relaxed);
  return connection.run(statements, sync, deadline);
}

CommitOutcome Server::store(std::unique_ptr<Connection>& connection,
                            std::span<const Statement> statements, Clock::time_point deadline) {
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  statements_.fetch_add(statements.size() + 3, std::memory_order_relaxed);
  // The connections opened to ask that storeAndCommit() did not hand back it has closed
  // already.
  std::int64_t asking = 0;
  // Each successful connect() has already raised open_, so `asking` tracks how many of those are
  // still to be settled below.
  const Reconnect reconnect = [this, &asking](Clock::time_point until) {
    Result<std::unique_ptr<Connection>> opened = connect(until);
    if (opened.ok()) ++asking;
    return opened;
  };
  CommitOutcome outcome =
      storeAndCommit(*connection, statements, reconnect, deadline, options_.commit);
  if (outcome.replacement != nullptr) {
    --asking;
    close(std::exchange(connection, std::move(outcome.replacement)));
  }
  // Example: two connections were opened to ask and one was handed back. `asking` goes from 2 to
  // 1, close() takes the old connection off open_ and this line the other, so open_ ends where it
  // began.
  open_.fetch_sub(asking, std::memory_order_relaxed);
  retired_.fetch_add(static_cast<std::uint64_t>(asking), std::memory_order_relaxed);
  return outcome;
}

ConnectionFigures Server::connectionFigures() const {
  ConnectionFigures figures;
  // The loads are separate, so idle may be newer than open and exceed it; with open 2 and idle 3,
  // idle is reported as 2.
  const std::int64_t open = open_.load(std::memory_order_relaxed);
  const std::int64_t idle = idle_.load(std::memory_order_relaxed);
  figures.open = open > 0 ? static_cast<std::size_t>(open) : 0;
  figures.idle = idle > 0 ? static_cast<std::size_t>(std::min(idle, open)) : 0;
  figures.opened = opened_.load(std::memory_order_relaxed);
  figures.retired = retired_.load(std::memory_order_relaxed);
  return figures;
}

PipelineFigures Server::pipelineFigures() const {
  return {roundTrips_.load(std::memory_order_relaxed), statements_.load(std::memory_order_relaxed)};
}

}  // namespace store::postgres
