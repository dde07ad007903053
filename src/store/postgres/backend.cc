// src/store/postgres/backend.cc
#include "store/postgres/backend.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "store/postgres/batch_runner.h"
#include "store/postgres/calls.h"
#include "store/postgres/failure.h"
#include "store/postgres/placeholders.h"
#include "store/postgres/server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;

// Reads `row` into `dests`, one per column, the first into the first: fails when the counts
// differ, before any field is touched, or at the first column that does not convert, with
// the fields before it filled.
Status scanRow(std::span<const Value> row, std::span<const Dest> dests) {
  if (dests.size() != row.size()) {
    return localFailure(Kind::kOther, "the result has " + std::to_string(row.size()) +
                                          " columns, the record " + std::to_string(dests.size()) +
                                          " fields");
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    bool converted = false;
    std::string_view into;
    if (std::string* const* text = std::get_if<std::string*>(&dests[i])) {
      converted = convertToText(row[i], *text);
      into = "text";
    } else {
      converted = convertToInteger(row[i], std::get<std::int64_t*>(dests[i]));
      into = "integer";
    }
    if (!converted) {
      // The value itself stays out of the text: it may be a secret, such as a password.
      return localFailure(Kind::kOther, "column " + std::to_string(i + 1) + ": cannot convert " +
                                            std::string(kindName(row[i])) + " into " +
                                            std::string(into));
    }
  }
  return Status{};
}

// How prepare checks `sql` (numbered, with `placeholders` parameters): planned, which checks
// the grants too, when EXPLAIN takes it; parsed otherwise.
Statement checkOf(std::string_view sql, int placeholders) {
  std::size_t start = sql.find_first_not_of(" \t\r\n(");
  const std::string_view rest = start == std::string_view::npos ? "" : sql.substr(start);
  std::string word;
  for (const char c : rest) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kPlanned[] = {"select", "insert", "update", "delete",
                                                  "with",   "values", "table"};
  const bool planned =
      std::find(std::begin(kPlanned), std::end(kPlanned), word) != std::end(kPlanned);
  return Statement{.sql = sql,
                   .params = {},
                   .use = planned ? Statement::Use::kPlan : Statement::Use::kParse,
                   .placeholders = placeholders};
}

Status closedStatement() { return localFailure(Kind::kOther, "the statement is closed"); }

// The calls made outside the database workers: each takes a connection of a small pool for
// its statement, waiting within the request's bound when all are in use.
class Pool final : public Calls {
 public:
  explicit Pool(Server& server) : server_(server) {}
  ~Pool() override {
    for (std::unique_ptr<Connection>& connection : idle_) {
      server_.noteIdle(-1);
      server_.close(std::move(connection));
    }
  }

  bool checksOnPrepare() const override { return true; }

  Status check(const Statement& check) override { return run(check).status; }

  StatementResult run(const Statement& statement) override {
    const Clock::time_point deadline = Clock::now() + kRequestBound;
    StatementResult result;
    std::unique_ptr<Connection> connection;
    if (Status taken = take(deadline, connection); !taken.ok()) {
      result.status = std::move(taken);
      return result;
    }
    result = runAlone(server_, connection, statement, deadline);
    giveBack(std::move(connection));
    return result;
  }

  Result<ExecResult> store(const Statement& statement) override {
    const Clock::time_point deadline = Clock::now() + kRequestBound;
    std::unique_ptr<Connection> connection;
    if (Status taken = take(deadline, connection); !taken.ok()) return taken;
    Result<ExecResult> stored = storeAlone(server_, connection, statement, deadline);
    giveBack(std::move(connection));
    return stored;
  }

 private:
  // A turn of the pool by `deadline`: an idle connection in `connection`, or none, which the
  // caller opens.
  Status take(Clock::time_point deadline, std::unique_ptr<Connection>& connection) {
    base::MutexLock lock(mu_);
    const std::size_t limit = server_.options().poolConnections;
    const bool turn = lock.waitUntil(
        freed_, deadline, [&]() TALLY_REQUIRES(mu_) { return !idle_.empty() || inUse_ < limit; });
    if (!turn) {
      return localFailure(Kind::kUnavailable,
                          "no connection of the pool came free within the request's time");
    }
    ++inUse_;
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
      server_.noteIdle(-1);
    }
    return Status{};
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    {
      base::MutexLock lock(mu_);
      --inUse_;
      if (connection != nullptr && !connection->broken()) {
        idle_.push_back(std::move(connection));
        server_.noteIdle(1);
      }
    }
    server_.close(std::move(connection));  // Null when kept.
    freed_.notify_one();
  }

  Server& server_;
  base::Mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_ TALLY_GUARDED_BY(mu_);
  std::size_t inUse_ TALLY_GUARDED_BY(mu_) = 0;
};

class PostgresBackend;

class Prepared final : public PreparedStatement::Impl {
 public:
  Prepared(PostgresBackend& backend, std::string sql) : backend_(backend), sql_(std::move(sql)) {}

  Status queryRow(std::span<const Param> params, std::span<const Dest> dests) override;
  Result<ExecResult> execute(std::span<const Param> params) override;
  void close() override { closed_ = true; }

 private:
  PostgresBackend& backend_;
  const std::string sql_;  // Numbered placeholders.
  bool closed_ = false;
};

// The rows of a query, all taken from the server at once: stepping meets no error.
class Rows final : public ResultSet::Impl {
 public:
  explicit Rows(StatementResult result) : result_(std::move(result)) {}

  bool next() override {
    if (!released_ && next_ < result_.rows()) {
      current_ = next_++;
      return true;
    }
    release();
    return false;
  }

  Status scan(std::span<const Dest> dests) override {
    if (released_ || current_ == kNoRow)
      return localFailure(Kind::kOther, "no current row to read");
    return scanRow(result_.row(current_), dests);
  }

  const Status& err() const override { return result_.status; }

  void release() override {
    if (released_) return;
    released_ = true;
    result_.values = {};
  }

 private:
  static constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  StatementResult result_;
  std::size_t next_ = 0;
  std::size_t current_ = kNoRow;
  bool released_ = false;
};

// True for a failure a read may meet on a standby and not again at once: the standby
// cancelled it for a conflict with the changes it replays (SQLSTATE 40001, which also reports
// a serialization failure, for which trying again is the remedy as well).
bool retryable(const Status& status) { return status.sqlstate() == "40001"; }

class PostgresBackend final : public store::Backend {
 public:
  PostgresBackend(std::string conninfo, BackendOptions options)
      : readServer_(options.readConninfo.empty()
                        ? nullptr
                        : std::make_unique<Server>(options.readConninfo, options)),
        server_(std::move(conninfo), std::move(options)),
        pool_(server_) {}

  Result<PreparedStatement> prepare(std::string_view sql) override {
    int placeholders = 0;
    std::string numbered = numberPlaceholders(sql, &placeholders);
    Calls& calls = callsHere();
    if (calls.checksOnPrepare()) {
      const Statement check = checkOf(numbered, placeholders);
      Status compiles = calls.check(check);
      if (retryable(compiles)) compiles = calls.check(check);
      if (!compiles.ok()) return compiles;
    }
    return PreparedStatement(std::make_unique<Prepared>(*this, std::move(numbered)));
  }

  Result<ResultSet> query(std::string_view sql) override {
    const std::string numbered = numberPlaceholders(sql);
    StatementResult rows = read(Statement{.sql = numbered, .params = {}});
    if (!rows.status.ok()) return rows.status;
    return ResultSet(std::make_unique<Rows>(std::move(rows)));
  }

  // An execute returns once its row is committed: no answer waits for a later commit.
  void whenCommitted(std::function<void(const Status&)> settled) override { settled(Status{}); }

  ConnectionFigures connectionFigures() const override {
    ConnectionFigures figures = server_.connectionFigures();
    if (readServer_ != nullptr) {
      const ConnectionFigures reads = readServer_->connectionFigures();
      figures.open += reads.open;
      figures.idle += reads.idle;
      figures.opened += reads.opened;
      figures.retired += reads.retired;
    }
    return figures;
  }

  std::unique_ptr<BatchRunner> batchRunner(Role role) override {
    return makeBatchRunner(role == Role::kReader ? readServer() : server_, role);
  }

  // The calls of the job this thread runs on a worker's fiber, or the pool's.
  Calls& callsHere() {
    Calls* calls = fiberCalls(server_);
    if (calls == nullptr && readServer_ != nullptr) calls = fiberCalls(*readServer_);
    return calls != nullptr ? *calls : pool_;
  }

  // `statement`'s rows, run once more when the first try met a failure that a second may
  // not.
  StatementResult read(const Statement& statement) {
    Calls& calls = callsHere();
    StatementResult rows = calls.run(statement);
    if (retryable(rows.status)) rows = calls.run(statement);
    return rows;
  }

  PipelineFigures pipelineFigures() const {
    PipelineFigures figures = server_.pipelineFigures();
    if (readServer_ != nullptr) {
      const PipelineFigures reads = readServer_->pipelineFigures();
      figures.roundTrips += reads.roundTrips;
      figures.statements += reads.statements;
    }
    return figures;
  }

 private:
  Server& readServer() { return readServer_ != nullptr ? *readServer_ : server_; }

  // Null when reads go to server_. Made before server_, which takes the options over.
  const std::unique_ptr<Server> readServer_;
  Server server_;
  Pool pool_;
};

Status Prepared::queryRow(std::span<const Param> params, std::span<const Dest> dests) {
  if (closed_) return closedStatement();
  const StatementResult rows = backend_.read(Statement{.sql = sql_, .params = params});
  if (!rows.status.ok()) return rows.status;
  if (rows.rows() == 0) return Status::noRow();
  return scanRow(rows.row(0), dests);
}

Result<ExecResult> Prepared::execute(std::span<const Param> params) {
  if (closed_) return closedStatement();
  return backend_.callsHere().store(Statement{.sql = sql_, .params = params});
}

}  // namespace

std::unique_ptr<store::Backend> makeBackend(std::string conninfo, BackendOptions options) {
  return std::make_unique<PostgresBackend>(std::move(conninfo), std::move(options));
}

WorkerCounts workerCounts(std::size_t cpus) {
  return {.readers = std::clamp<std::size_t>(cpus * 3 / 4, 2, 12),
          .spareReaders = 0,
          .writers = WorkerCounts::kWriters};
}

PipelineFigures pipelineFigures(const store::Backend& backend) {
  return dynamic_cast<const PostgresBackend&>(backend).pipelineFigures();
}

}  // namespace store::postgres
