// src/store/postgres/connection.h
// One libpq connection to a PostgreSQL server: connected without blocking under the caller's
// deadline, kept in pipeline mode, running unnamed extended-protocol statements, a batch of
// them in one round trip. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/handle.h"
#include "store/status.h"
#include "store/value.h"

struct pg_conn;
struct pg_result;

namespace store::postgres {

using Clock = std::chrono::steady_clock;

struct ConnectOptions {
  // TCP keepalives find a server that went away without a word (a host lost, a cable
  // pulled) after idle + interval * count of silence.
  std::chrono::seconds keepaliveIdle{10};
  std::chrono::seconds keepaliveInterval{3};
  int keepaliveCount = 3;
  // A connection that asked for a standby first (target_session_attrs=prefer-standby) and
  // reached a server that is none, since no standby took it then, is let go at its runner's
  // first batch after this long, so that reads return to a standby once one serves again.
  std::chrono::milliseconds standbyLookAgain{10000};
  // Data left unacknowledged this long, and a connect whose handshake goes unanswered this
  // long, end the connection: half the request's bound, so that a second host of a list is
  // still tried within it.
  std::chrono::milliseconds tcpUserTimeout{2500};
  // The longest a connect waits on one host of a list before it tries the next: a host that
  // takes the connection and says nothing would hold it until the deadline otherwise.
  std::chrono::milliseconds hostTimeout{2000};
};

// One statement of a run: SQL with $1, $2, ... placeholders and a parameter for each. Text is
// sent as text, an integer as its decimal digits, both typed by the server from the SQL.
struct Statement {
  std::string_view sql;
  std::span<const Param> params;
  // What the server does with it. The checks answer ok, or the server's failure, and run
  // nothing.
  enum class Use {
    kRun,
    // Parsed as the unnamed statement: whether its tables and columns exist now.
    kParse,
    // Planned as EXPLAIN plans it, each of its `placeholders` parameters NULL and `params`
    // unused: whether it compiles now and its grants allow it.
    kPlan,
  };
  Use use = Use::kRun;
  int placeholders = 0;
};

// What one statement gave: ok with its rows, or its failure.
struct StatementResult {
  Status status;
  std::size_t columns = 0;
  std::vector<Value> values;      // Row after row, `columns` values each.
  std::int64_t rowsAffected = 0;  // From the command tag; 0 when it carries no count.
  std::string commandTag;         // "INSERT 0 1", "SELECT 3", "COMMIT", "ROLLBACK", ...

  std::size_t rows() const { return columns == 0 ? 0 : values.size() / columns; }
  std::span<const Value> row(std::size_t index) const {
    return std::span<const Value>(values).subspan(index * columns, columns);
  }
};

// How the statements of a run share transactions.
enum class Sync {
  kEach,  // Each statement in a transaction of its own, unless an explicit one is open.
  kOnce,  // All in one: the first failure leaves the rest unrun and undoes, and fails, those
          // before it.
  // The statements open, fill and end an explicit transaction: one sync after the last, and
  // every result as the server answered it, so that the caller tells which statement
  // failed. A failure leaves the rest unrun (kOther), the transaction open and aborted.
  kInTransaction,
};

// A warning the server sent during a run, with the statement it came with.
struct Warning {
  static constexpr std::size_t kNoStatement = static_cast<std::size_t>(-1);
  std::size_t statement = kNoStatement;  // Its index in the run; kNoStatement for tally's own.
  Status status;
};

class Connection {
 public:
  // Connects to the server `conninfo` names (a URI or key/value string, with all that libpq
  // reads: environment, passfile, service file, multi-host lists, target_session_attrs),
  // failing kUnavailable once `deadline` has passed. Error texts never carry a password.
  static Result<std::unique_ptr<Connection>> open(std::string conninfo,
                                                  const ConnectOptions& options,
                                                  Clock::time_point deadline);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `statements` in one pipeline: sent together, answered together, one round trip.
  // The server's statement and lock timeouts are set first to what is left until `deadline`
  // (unless the session's, as set by an earlier run, are within a twentieth of that); a
  // statement that runs out of it fails kStatementTimeout or kLockTimeout. Results come in
  // the statements' order. When the connection breaks, the server ends the session or
  // refuses to write (kLostPrimary), or no answer comes by `deadline`, the connection is
  // closed: the statements without an answer fail kUnavailable, and so does every later run.
  std::vector<StatementResult> run(std::span<const Statement> statements, Sync sync,
                                   Clock::time_point deadline);

  // Runs one statement; as run().
  StatementResult run(const Statement& statement, Clock::time_point deadline);

  // The connection was closed for one of the reasons under run(); the caller drops it.
  bool broken() const { return connection_ == nullptr; }

  // The warnings the server sent during the last run, in order: a statement can succeed
  // with one, as a COMMIT does whose wait for its synchronous standbys was cut short (it is
  // then stored on this server only).
  const std::vector<Warning>& warnings() const { return warnings_; }
  // Whether any of the last run's statements went out: not when the connection was found
  // closed (the server ended the session while it was idle, say) before the first.
  bool sentLastRun() const { return sentLastRun_; }
  // An explicit transaction is open on the connection, aborted or not.
  bool inTransaction() const;

  // "host=... port=... dbname=... user=...", for a start-up line: never the password.
  std::string describe() const;

  // The server process serving this connection, 0 once broken.
  int backendPid() const;

  // The connection asked for a standby first (target_session_attrs=prefer-standby) and is on
  // a server that is none: no standby took it, or the server was promoted since, which it
  // reports with its next answer.
  bool missesStandby() const;
  Clock::time_point opened() const { return opened_; }

  const std::string& conninfo() const { return conninfo_; }

  // Tells this connection from every other the process opened, before or since; never 0.
  std::uint64_t serial() const { return serial_; }

 private:
  Connection(pg_conn* connection, std::string conninfo);

  class Pipeline;

  static void receiveNotice(void* self, const pg_result* notice);
  // False, closing the connection, when it broke or the server ended it while idle.
  bool stillOpen();

  pg_conn* connection_;  // Owned; null once closed.
  const std::uint64_t serial_;
  std::string conninfo_;
  std::string described_;
  bool prefersStandby_ = false;
  Clock::time_point opened_ = Clock::now();
  Status ended_;  // Why the connection was closed, when the server or libpq said.
  // The session's statement timeout in milliseconds, as last set outside a transaction; 0
  // until then, and after a run that set it inside one or failed to.
  int timeoutMs_ = 0;
  std::vector<Warning> warnings_;  // Of the last run.
  // The statement of the run whose answer is being read, for its warnings.
  std::size_t reading_ = Warning::kNoStatement;
  bool sentLastRun_ = false;
};

}  // namespace store::postgres
