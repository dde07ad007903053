// src/store/postgres/batch_runner.cc
#include "store/postgres/batch_runner.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "store/postgres/calls.h"
#include "store/postgres/commit.h"
#include "store/postgres/failure.h"
#include "store/postgres/fiber.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using Role = store::Backend::Role;

class Runner;

// One job of a batch on its fiber, and the store call it waits on while suspended.
class Slot final : public Calls {
 public:
  enum class Waits { kNothing, kCheck, kRun, kStore };

  Slot(Runner& runner, Job& job, Fiber* fiber) : runner_(runner), job_(job), fiber_(fiber) {}

  bool checksOnPrepare() const override;
  Status check(const Statement& check) override;
  StatementResult run(const Statement& statement) override;
  Result<ExecResult> store(const Statement& statement) override;

  Runner& runner() const { return runner_; }
  Job& job() const { return job_; }
  Fiber* fiber() const { return fiber_; }
  Waits waits() const { return waits_; }
  const Statement& statement() const { return statement_; }
  // The answer the job resumes with.
  void settle(StatementResult result) { result_ = std::move(result); }
  void settle(Status status) {
    result_ = StatementResult{};
    result_.status = std::move(status);
  }

 private:
  // Queues `statement` and suspends until the runner settles it. Runs it alone, at once, on
  // the runner's connection where the job cannot suspend: with no fiber, or while an
  // exception is being handled, whose record the C++ runtime keeps per thread, not per fiber.
  StatementResult wait(Waits what, const Statement& statement);
  bool expired() const { return Clock::now() >= job_.deadline(); }

  Runner& runner_;
  Job& job_;
  Fiber* const fiber_;  // Null when none could be mapped: the job runs on the thread's stack.
  Waits waits_ = Waits::kNothing;
  Statement statement_;
  StatementResult result_;
};

// The slot whose job runs on this thread right now.
thread_local Slot* runningSlot = nullptr;

class Runner final : public BatchRunner {
 public:
  Runner(Server& server, Role role) : server_(server), role_(role) {}
  ~Runner() override {
    if (connection_ != nullptr) server_.noteIdle(-1);
    server_.close(std::move(connection_));
  }

  ReadsRun runReads(std::span<Job* const> jobs, ReadPace& pace) override {
    const Clock::time_point started = pace.now();
    runBatch(jobs);
    if (!jobs.empty()) pace.noteReadTime(pace.now() - started, jobs.size());
    return {.notRun = {}, .keepsConnection = connection_ != nullptr};
  }

  WritesRun runWrites(std::span<Job* const> jobs) override {
    rowsCommitted_ = 0;
    runBatch(jobs);
    return {.rowsCommitted = rowsCommitted_, .readersHeldOff = {}};
  }

  // The connection stays for the next batch: a new one costs the server a process.
  void idle() override {}

  Server& server() const { return server_; }
  Role role() const { return role_; }
  // Whether `sql` compiled on the connection the next statement goes out on.
  bool checked(std::string_view sql) const {
    return connected() && connection_->serial() == checkedOn_ &&
           std::find(checked_.begin(), checked_.end(), sql) != checked_.end();
  }
  // `sql` failed as a statement that does not compile: it is checked again before it runs.
  void forget(std::string_view sql) { std::erase(checked_, sql); }
  StatementResult runHere(const Statement& statement, Clock::time_point deadline) {
    return runAlone(server_, connection_, statement, deadline);
  }
  Result<ExecResult> storeHere(const Statement& statement, Clock::time_point deadline) {
    return storeAlone(server_, connection_, statement, deadline);
  }

 private:
  void runBatch(std::span<Job* const> jobs);
  // The fiber for the batch's `index`th job; null when no stack can be mapped.
  Fiber* fiberFor(std::size_t index);
  static void resume(Slot& slot);
  // The slots of `waiting` whose job has time left; the others fail as their time ran out,
  // so that the pipeline runs under the bound of those left.
  static std::vector<Slot*> unexpired(const std::vector<Slot*>& waiting);
  // Sends the checks and statements the slots wait on in one pipeline, each in a
  // transaction of its own, a check of one SQL text once.
  void runRound(const std::vector<Slot*>& waiting);
  // Stores the rows the slots wait on in one transaction, committed in the same round trip.
  void storeTogether(std::vector<Slot*> waiting);
  // Gives the batch a usable connection, opened under `deadline` when it has none (`fresh`).
  // False once a connect failed: the rest of the batch fails with it without trying again.
  bool connect(Clock::time_point deadline, bool* fresh);
  // `statements` over the batch's connection, opened again once in a batch for statements
  // that met a kept connection broken.
  std::vector<StatementResult> send(std::span<const Statement> statements,
                                    Clock::time_point deadline);
  bool connected() const { return connection_ != nullptr && !connection_->broken(); }

  Server& server_;
  const Role role_;
  std::unique_ptr<Connection> connection_;      // Kept from one batch to the next.
  std::vector<std::unique_ptr<Fiber>> fibers_;  // As many as the largest batch had jobs.
  // The SQL texts that compiled on the connection `checkedOn_` (its serial), which later jobs
  // need not check again: a table, column or grant taken away since fails their statement
  // with the server's reason, and the text is checked again after that. A new connection,
  // which may reach another server, checks them anew.
  std::vector<std::string> checked_;
  std::uint64_t checkedOn_ = 0;
  // Of the batch under way: a connect's failure; whether a broken connection was replaced
  // already.
  Status connectFailure_;
  bool reconnected_ = false;
  std::size_t rowsCommitted_ = 0;
};

bool Slot::checksOnPrepare() const { return runner_.role() == Role::kReader; }

Status Slot::check(const Statement& check) {
  if (expired()) return timeRanOut();
  if (runner_.checked(check.sql)) return Status{};
  return wait(Waits::kCheck, check).status;
}

StatementResult Slot::run(const Statement& statement) {
  if (expired()) {
    StatementResult late;
    late.status = timeRanOut();
    return late;
  }
  StatementResult result = wait(Waits::kRun, statement);
  if (result.status.kind() == Kind::kPrepare) runner_.forget(statement.sql);
  return result;
}

Result<ExecResult> Slot::store(const Statement& statement) {
  if (expired()) return timeRanOut();
  // A reader's batch runs no transaction of its own to join.
  if (runner_.role() == Role::kReader) return runner_.storeHere(statement, job_.deadline());
  StatementResult stored = wait(Waits::kStore, statement);
  if (!stored.status.ok()) return std::move(stored.status);
  return ExecResult{.lastInsertId = 0, .rowsAffected = stored.rowsAffected, .committed = true};
}

StatementResult Slot::wait(Waits what, const Statement& statement) {
  if (fiber_ == nullptr || std::uncaught_exceptions() > 0 || std::current_exception()) {
    if (what != Waits::kStore) return runner_.runHere(statement, job_.deadline());
    Result<ExecResult> stored = runner_.storeHere(statement, job_.deadline());
    StatementResult result;
    if (stored.ok()) {
      result.rowsAffected = stored->rowsAffected;
    } else {
      result.status = stored.status();
    }
    return result;
  }
  waits_ = what;
  statement_ = statement;
  fiber_->suspend();
  waits_ = Waits::kNothing;
  return std::move(result_);
}

Fiber* Runner::fiberFor(std::size_t index) {
  while (fibers_.size() <= index) {
    try {
      fibers_.push_back(std::make_unique<Fiber>(server_.options().fiberStackBytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return fibers_[index].get();
}

void Runner::resume(Slot& slot) {
  runningSlot = &slot;
  if (slot.fiber() != nullptr) {
    slot.fiber()->resume();
  } else if (slot.job().work) {
    try {
      slot.job().work();
    } catch (...) {
      // Dropped, as the workers drop what escapes a job's work.
    }
  }
  runningSlot = nullptr;
}

void Runner::runBatch(std::span<Job* const> jobs) {
  if (connection_ != nullptr) server_.noteIdle(-1);
  server_.lookAgainForStandby(connection_);
  connectFailure_ = Status{};
  reconnected_ = false;

  std::vector<Slot> slots;
  slots.reserve(jobs.size());
  std::vector<Slot*> ready;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = *jobs[i];
    Fiber* fiber = job.work ? fiberFor(i) : nullptr;
    if (fiber != nullptr) fiber->start([&job] { job.work(); });
    ready.push_back(&slots.emplace_back(*this, job, fiber));
  }
  while (!ready.empty()) {
    for (Slot* slot : ready) resume(*slot);
    ready.clear();
    std::vector<Slot*> stores;
    for (Slot& slot : slots) {
      if (slot.fiber() == nullptr || !slot.fiber()->suspended()) continue;
      (slot.waits() == Slot::Waits::kStore ? stores : ready).push_back(&slot);
    }
    // Reads first: the writer's connection holds no transaction while they run.
    if (!ready.empty()) {
      runRound(unexpired(ready));
    } else if (!stores.empty()) {
      storeTogether(unexpired(stores));
      ready = std::move(stores);
    }
  }
  if (connection_ != nullptr) server_.noteIdle(1);
}

bool Runner::connect(Clock::time_point deadline, bool* fresh) {
  *fresh = false;
  if (connected()) return true;
  if (connectFailure_.ok()) {
    server_.close(std::move(connection_));
    Result<std::unique_ptr<Connection>> opened = server_.connect(deadline);
    if (opened.ok()) {
      connection_ = std::move(*opened);
      *fresh = true;
    } else {
      connectFailure_ = opened.status();
    }
  }
  return connectFailure_.ok();
}

std::vector<StatementResult> Runner::send(std::span<const Statement> statements,
                                          Clock::time_point deadline) {
  while (true) {
    bool fresh = false;
    if (!connect(deadline, &fresh)) {
      std::vector<StatementResult> failed(statements.size());
      for (StatementResult& result : failed) result.status = connectFailure_;
      return failed;
    }
    std::vector<StatementResult> results =
        server_.run(*connection_, statements, Sync::kEach, deadline);
    // Statements that meet a kept connection broken (the server restarted, or ended the
    // session) go again on a new one: reads may.
    if (!connection_->broken() || fresh || reconnected_) return results;
    reconnected_ = true;
  }
}

std::vector<Slot*> Runner::unexpired(const std::vector<Slot*>& waiting) {
  const Clock::time_point now = Clock::now();
  std::vector<Slot*> left;
  for (Slot* slot : waiting) {
    if (now < slot->job().deadline()) {
      left.push_back(slot);
    } else {
      slot->settle(timeRanOut());
    }
  }
  return left;
}

void Runner::runRound(const std::vector<Slot*>& waiting) {
  if (waiting.empty()) return;
  std::vector<Statement> statements;
  std::vector<std::size_t> index;  // The statement each slot's answer comes from.
  std::vector<std::size_t> uses;
  Clock::time_point deadline = Clock::time_point::max();
  for (Slot* slot : waiting) {
    deadline = std::min(deadline, slot->job().deadline());
    const Statement& statement = slot->statement();
    std::size_t at = statements.size();
    if (slot->waits() == Slot::Waits::kCheck) {
      for (std::size_t j = 0; j < statements.size(); ++j) {
        if (statements[j].use == statement.use && statements[j].sql == statement.sql) at = j;
      }
    }
    if (at == statements.size()) {
      statements.push_back(statement);
      uses.push_back(0);
    }
    ++uses[at];
    index.push_back(at);
  }
  std::vector<StatementResult> results = send(statements, deadline);
  for (std::size_t j = 0; j < statements.size(); ++j) {
    if (statements[j].use == Statement::Use::kRun || !results[j].status.ok() || !connected()) {
      continue;
    }
    if (connection_->serial() != checkedOn_) {
      checked_.clear();
      checkedOn_ = connection_->serial();
    }
    if (!checked(statements[j].sql)) checked_.emplace_back(statements[j].sql);
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    StatementResult& result = results[index[i]];
    waiting[i]->settle(--uses[index[i]] == 0 ? std::move(result) : result);
  }
}

void Runner::storeTogether(std::vector<Slot*> waiting) {
  Clock::time_point deadline = Clock::time_point::max();
  for (Slot* slot : waiting) deadline = std::min(deadline, slot->job().deadline());
  const auto settleAll = [&waiting](const Status& status) {
    for (Slot* slot : waiting) slot->settle(status);
  };
  while (!waiting.empty()) {
    bool fresh = false;
    if (!connect(deadline, &fresh)) {
      settleAll(connectFailure_);
      return;
    }
    std::vector<Statement> statements;
    statements.reserve(waiting.size());
    for (const Slot* slot : waiting) statements.push_back(slot->statement());
    CommitOutcome stored = server_.store(connection_, statements, deadline);
    // A kept connection found closed before anything went out (the server restarted, or
    // ended the session): the rows go once more on a new one.
    if (!stored.sent && !connected() && !fresh && !reconnected_) {
      reconnected_ = true;
      continue;
    }
    if (stored.status.ok()) {
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (stored.results[i].status.ok()) ++rowsCommitted_;
        waiting[i]->settle(std::move(stored.results[i]));
      }
      return;
    }
    // The first failure among the rows is the row's own; those after it were not run. A row
    // the server refuses is undone alone: the rest go again without it. A statement that
    // does not compile fails every row of its SQL text. Any other failure, an outcome in
    // doubt or a lost connection fails them all.
    const auto failed = std::find_if(stored.results.begin(), stored.results.end(),
                                     [](const StatementResult& r) { return !r.status.ok(); });
    const Kind kind = failed != stored.results.end() ? failed->status.kind() : Kind::kOther;
    if (!connected() || failed == stored.results.end() ||
        stored.status.kind() == Kind::kOutcomeUnknown ||
        (kind != Kind::kRefused && kind != Kind::kPrepare)) {
      settleAll(stored.status);
      break;
    }
    Slot* const culprit = waiting[static_cast<std::size_t>(failed - stored.results.begin())];
    const std::string_view sql = culprit->statement().sql;
    const Status refused = failed->status;
    std::erase_if(waiting, [&](Slot* slot) {
      const bool drop = slot == culprit || (kind == Kind::kPrepare && slot->statement().sql == sql);
      if (drop) slot->settle(refused);
      return drop;
    });
    if (connection_->inTransaction()) rollBack(server_, connection_, deadline);
  }
  if (connected() && connection_->inTransaction()) rollBack(server_, connection_, deadline);
}

}  // namespace

Calls* fiberCalls(const Server& server) {
  if (runningSlot == nullptr || &runningSlot->runner().server() != &server) return nullptr;
  return runningSlot;
}

std::unique_ptr<BatchRunner> makeBatchRunner(Server& server, store::Backend::Role role) {
  return std::make_unique<Runner>(server, role);
}

}  // namespace store::postgres
