// src/store/postgres/probe.cc
#include "store/postgres/probe.h"

#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "store/postgres/failure.h"

namespace store::postgres {
namespace {

// A table without a row reads as NULL, which passes: the check is that it can be read.
constexpr std::string_view kRead =
    "SELECT (SELECT 1 FROM users LIMIT 1), (SELECT 1 FROM activities LIMIT 1),"
    " pg_is_in_recovery(), current_setting('transaction_read_only')";
// Planned, never run: the plan needs the table, the named columns and the INSERT grant, and
// NULLs fit whatever types the operator gave the columns.
constexpr std::string_view kPlanInsert =
    "EXPLAIN INSERT INTO history (uid, taskid, time, pointsGained) VALUES (NULL, NULL, NULL, NULL)";

// Ok when the server, by the first statement's row, can take tally's completions.
Status takesWrites(const StatementResult& read) {
  const auto unexpected = [] {
    return localFailure(Status::Kind::kOther, "the server's answer is not the one asked for");
  };
  if (read.rows() != 1 || read.columns != 4) return unexpected();
  const std::span<const Value> row = read.row(0);
  const auto* inRecovery = std::get_if<bool>(&row[2]);
  const auto* readOnly = std::get_if<std::string>(&row[3]);
  if (inRecovery == nullptr || readOnly == nullptr) return unexpected();
  if (*inRecovery) {
    return localFailure(Status::Kind::kLostPrimary,
                        "the server takes no writes: it is a standby, in recovery");
  }
  if (*readOnly == "on") {
    return localFailure(Status::Kind::kLostPrimary,
                        "the server takes no writes: transaction_read_only is on");
  }
  return Status{};
}

}  // namespace

Status ServerProbe::check(std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  const std::array<Statement, 2> statements = {{{kRead, {}}, {kPlanInsert, {}}}};
  // A kept connection may have broken since the last check (a restarted server, a session
  // ended): then one new connection is tried in the same bound.
  for (bool reused = connection_ != nullptr;; reused = false) {
    if (connection_ == nullptr) {
      Result<std::unique_ptr<Connection>> opened = Connection::open(conninfo_, options_, deadline);
      if (!opened.ok()) return opened.status();
      connection_ = std::move(*opened);
    }
    std::vector<StatementResult> results = connection_->run(statements, Sync::kEach, deadline);
    if (connection_->broken()) {
      connection_.reset();
      if (reused && Clock::now() < deadline) continue;
    }
    for (StatementResult& result : results) {
      if (!result.status.ok()) return std::move(result.status);
    }
    Status writable = takesWrites(results[0]);
    if (!writable.ok()) connection_.reset();
    return writable;
  }
}

}  // namespace store::postgres
