// src/store/postgres/server.h
// The server a backend's connections reach: connecting to it, sending it pipelines and
// commits, and the counts of all that, shared by the backend's runners and its pool. Safe for
// concurrent use; each Connection it hands out is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/backend.h"
#include "store/postgres/backend.h"
#include "store/postgres/commit.h"

namespace store::postgres {

class Server {
 public:
  Server(std::string conninfo, BackendOptions options);

  // A new connection, in use by the caller, or the failure: kUnavailable for a server that is
  // down, refuses or is full, within `deadline`.
  Result<std::unique_ptr<Connection>> connect(Clock::time_point deadline);
  // Closes `connection` (may be null), counting it retired when it broke.
  void close(std::unique_ptr<Connection> connection);
  // Closes a runner's kept `connection` that missed the standby it asked for longer than
  // ConnectOptions::standbyLookAgain, so that the runner's next statements connect anew.
  void lookAgainForStandby(std::unique_ptr<Connection>& connection);

  // `statements` on `connection` in one round trip (see Connection::run).
  std::vector<StatementResult> run(Connection& connection, std::span<const Statement> statements,
                                   Sync sync, Clock::time_point deadline);
  // `statements` in one transaction on `connection`, committed in the same round trip (see
  // storeAndCommit()); when the outcome was asked on a new connection that still serves, it
  // takes the place of `connection`, and the outcome holds none.
  CommitOutcome store(std::unique_ptr<Connection>& connection,
                      std::span<const Statement> statements, Clock::time_point deadline);

  // A connection between uses, kept by its owner, counts as idle.
  void noteIdle(std::int64_t change) { idle_.fetch_add(change, std::memory_order_relaxed); }

  const BackendOptions& options() const { return options_; }
  ConnectionFigures connectionFigures() const;
  PipelineFigures pipelineFigures() const;

 private:
  const std::string conninfo_;
  const BackendOptions options_;
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::int64_t> idle_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> retired_{0};
  std::atomic<std::uint64_t> roundTrips_{0};
  std::atomic<std::uint64_t> statements_{0};
};

}  // namespace store::postgres
