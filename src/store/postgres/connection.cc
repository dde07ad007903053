// src/store/postgres/connection.cc
#include "store/postgres/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "store/postgres/column_value.h"
#include "store/postgres/failure.h"
#include "store/postgres/secrets.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;

// Settings the value mapping reads the server's text by: ISO dates, floats that read back
// as the same double, bytea in hex. They come after any the operator gives, so they win.
constexpr std::string_view kSessionOptions =
    "-c DateStyle=ISO -c extra_float_digits=1 -c bytea_output=hex";

// Sets both timeouts at session level in one statement; SET LOCAL would last only as long as
// the implicit transaction of the statement that carries it.
constexpr const char* kSetTimeouts =
    "SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false)";

std::string optionValue(const std::string& conninfo, const char* keyword) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  std::string value;
  for (const PQconninfoOption* option = options; option != nullptr && option->keyword; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) {
      value = option->val;
    }
  }
  PQconninfoFree(options);
  return value;
}

// Milliseconds left until `deadline`, or nullopt when it has passed.
std::optional<int> millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
}

enum class Ready { kReady, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` or `deadline` passes.
Ready waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const std::optional<int> left = millisecondsLeft(deadline);
    if (!left) return Ready::kTimedOut;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, *left);
    if (n > 0) return Ready::kReady;
    if (n == 0) continue;  // Rounding; the deadline check above decides.
    if (errno != EINTR) return Ready::kFailed;
  }
}

// The host list of a connection string, as libpq pairs it: host (or hostaddr) i with port
// i, or with the one port given for all.
class HostList {
 public:
  // Nullopt for a string that does not parse or names fewer than two hosts.
  static std::optional<HostList> parse(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (parsed == nullptr) return std::nullopt;
    HostList list;
    for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
      if (option->val == nullptr) continue;
      const std::string_view keyword = option->keyword;
      if (keyword == "host") {
        list.hosts_ = split(option->val);
      } else if (keyword == "hostaddr") {
        list.hostaddrs_ = split(option->val);
      } else if (keyword == "port") {
        list.ports_ = split(option->val);
      } else {
        list.others_.emplace_back(option->keyword, option->val);
      }
    }
    PQconninfoFree(parsed);
    if (list.size() < 2) return std::nullopt;
    return list;
  }

  std::size_t size() const { return std::max(hosts_.size(), hostaddrs_.size()); }

  // The index of the host named `host` and `port` at or after `from`; size() for none.
  std::size_t find(const char* host, const char* port, std::size_t from) const {
    const std::string_view name = host != nullptr ? host : "";
    const std::string_view number = port != nullptr ? port : "";
    for (std::size_t i = from; i < size(); ++i) {
      const bool named = (i < hosts_.size() && hosts_[i] == name) ||
                         (i < hostaddrs_.size() && hostaddrs_[i] == name);
      if (named && (ports_.size() < 2 || (i < ports_.size() && ports_[i] == number))) return i;
    }
    return size();
  }

  // The string's options with its lists cut to the hosts from `first` on.
  std::vector<std::pair<std::string, std::string>> from(std::size_t first) const {
    std::vector<std::pair<std::string, std::string>> options = others_;
    const auto add = [&](const char* keyword, const std::vector<std::string>& list,
                         std::size_t start) {
      if (list.empty()) return;
      std::string joined;
      for (std::size_t i = std::min(start, list.size() - 1); i < list.size(); ++i) {
        if (!joined.empty()) joined += ',';
        joined += list[i];
      }
      options.emplace_back(keyword, joined);
    };
    add("host", hosts_, first);
    add("hostaddr", hostaddrs_, first);
    add("port", ports_, ports_.size() < 2 ? 0 : first);
    return options;
  }

 private:
  static std::vector<std::string> split(std::string_view list) {
    const std::vector<std::string_view> parts = base::split(list, ',');
    return {parts.begin(), parts.end()};
  }

  std::vector<std::string> hosts_;
  std::vector<std::string> hostaddrs_;
  std::vector<std::string> ports_;
  std::vector<std::pair<std::string, std::string>> others_;
};

// The server gives up a tenth before the deadline, so that its answer saying so still arrives
// within it; a lock wait a tenth before that, so that its failure names the lock.
int statementTimeoutFor(int leftMs) { return std::max(1, leftMs - leftMs / 10); }

// Whether the session's statement timeout of `setMs` (0: not known) still serves a run with
// `leftMs` to go: the server gives up between 85 % and 95 % of the way to the deadline, about
// the 90 % a new setting gives. Setting it costs the server a statement on every run, and the
// runs of a steady load all start about a bound away from their deadlines.
bool timeoutFits(int setMs, int leftMs) {
  const std::int64_t set = setMs;
  const std::int64_t left = leftMs;
  return set > 0 && set * 20 >= left * 17 && set * 20 <= left * 19;
}

std::atomic<std::uint64_t> nextSerial{1};

Status timedOut(std::string_view what) {
  return localFailure(Kind::kUnavailable, std::string(what) + " within the request's time");
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string conninfo,
                                                     const ConnectOptions& options,
                                                     Clock::time_point deadline) {
  const std::string idle = std::to_string(options.keepaliveIdle.count());
  const std::string interval = std::to_string(options.keepaliveInterval.count());
  const std::string count = std::to_string(options.keepaliveCount);
  const std::string userTimeout = std::to_string(options.tcpUserTimeout.count());
  std::string sessionOptions = optionValue(conninfo, "options");
  if (sessionOptions.empty()) {
    if (const char* env = std::getenv("PGOPTIONS")) sessionOptions = env;
  }
  if (!sessionOptions.empty()) sessionOptions += ' ';
  sessionOptions += kSessionOptions;
  const std::optional<HostList> hosts = HostList::parse(conninfo);

  // An attempt on the hosts of the list from `first` on. Keywords before the operator's are
  // defaults they override; those after are what the mapping needs: their session options
  // with ours after, and UTF-8, the encoding of every text tally sends and answers.
  const auto start = [&](std::size_t first) {
    std::vector<const char*> keywords = {"fallback_application_name", "keepalives",
                                         "keepalives_idle",           "keepalives_interval",
                                         "keepalives_count",          "tcp_user_timeout"};
    std::vector<const char*> values = {"tally",          "1",           idle.c_str(),
                                       interval.c_str(), count.c_str(), userTimeout.c_str()};
    std::vector<std::pair<std::string, std::string>> cut;
    if (first == 0) {
      keywords.push_back("dbname");
      values.push_back(conninfo.c_str());
    } else {
      cut = hosts->from(first);
      for (const auto& [keyword, value] : cut) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
      }
    }
    keywords.insert(keywords.end(), {"options", "client_encoding", nullptr});
    values.insert(values.end(), {sessionOptions.c_str(), "UTF8", nullptr});
    return PQconnectStartParams(keywords.data(), values.data(), first == 0 ? 1 : 0);
  };

  PGconn* raw = start(0);
  const auto fail = [&](Status status) -> Result<std::unique_ptr<Connection>> {
    PQfinish(raw);
    return status;
  };
  if (raw == nullptr || PQstatus(raw) == CONNECTION_BAD) {
    return fail(connectionFailure(raw, conninfo));
  }
  // libpq's own loop: behave as if the last poll asked to write, then wait for what each
  // poll asks for. The socket changes as libpq moves to the next host of a list. A host that
  // takes the connection and then says nothing would keep libpq on it until the deadline:
  // after hostTimeout on one host, the attempt starts again from the next.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  std::size_t current = 0;
  Clock::time_point hostStarted = Clock::now();
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED) return fail(connectionFailure(raw, conninfo));
    if (hosts) {
      const std::size_t now = hosts->find(PQhost(raw), PQport(raw), current);
      if (now != current && now < hosts->size()) {
        current = now;
        hostStarted = Clock::now();
      }
    }
    const bool laterHost = hosts && current + 1 < hosts->size();
    const Clock::time_point waitUntil =
        laterHost ? std::min(deadline, hostStarted + options.hostTimeout) : deadline;
    const Ready ready =
        waitFor(PQsocket(raw), polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, waitUntil);
    if (ready == Ready::kTimedOut && laterHost && Clock::now() < deadline) {
      PQfinish(raw);
      raw = start(++current);
      hostStarted = Clock::now();
      if (raw == nullptr || PQstatus(raw) == CONNECTION_BAD) {
        return fail(connectionFailure(raw, conninfo));
      }
      polled = PGRES_POLLING_WRITING;
      continue;
    }
    if (ready == Ready::kTimedOut) {
      const char* host = PQhost(raw);
      const char* port = PQport(raw);
      return fail(localFailure(Kind::kUnavailable, std::string("no connection to the server at ") +
                                                       (host != nullptr ? host : "?") + " port " +
                                                       (port != nullptr ? port : "?") +
                                                       " within the request's time"));
    }
    if (ready == Ready::kFailed) {
      return fail(localFailure(Kind::kUnavailable, std::strerror(errno)));
    }
    polled = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) {
    return fail(connectionFailure(raw, conninfo));
  }
  std::unique_ptr<Connection> connection(new Connection(raw, std::move(conninfo)));
  PQsetNoticeReceiver(raw, &Connection::receiveNotice, connection.get());
  return connection;
}

Connection::Connection(pg_conn* connection, std::string conninfo)
    : connection_(connection), serial_(nextSerial++), conninfo_(std::move(conninfo)) {
  const auto field = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  described_ = "host=" + field(PQhost(connection)) + " port=" + field(PQport(connection)) +
               " dbname=" + field(PQdb(connection)) + " user=" + field(PQuser(connection));
  // What the connection was made with, the environment's PGTARGETSESSIONATTRS included.
  PQconninfoOption* used = PQconninfo(connection);
  for (const PQconninfoOption* option = used; option != nullptr && option->keyword; ++option) {
    if (std::strcmp(option->keyword, "target_session_attrs") == 0 && option->val != nullptr) {
      prefersStandby_ = std::strcmp(option->val, "prefer-standby") == 0;
    }
  }
  PQconninfoFree(used);
}

bool Connection::missesStandby() const {
  if (!prefersStandby_ || connection_ == nullptr) return false;
  // Servers before 14 do not report it: their connections are kept as they are.
  const char* standby = PQparameterStatus(connection_, "in_hot_standby");
  return standby != nullptr && std::strcmp(standby, "on") != 0;
}

Connection::~Connection() { PQfinish(connection_); }

// Notices are not shown. Kept: the reason the server gives as it ends the session while no
// statement is out, which libpq hands on as a notice, and the warnings of a run.
void Connection::receiveNotice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return;
  auto* connection = static_cast<Connection*>(self);
  if (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0) {
    connection->ended_ = statusOfResult(notice, connection->conninfo_);
  } else if (std::strcmp(severity, "WARNING") == 0) {
    connection->warnings_.push_back(
        {connection->reading_, statusOfResult(notice, connection->conninfo_)});
  }
}

bool Connection::stillOpen() {
  if (connection_ == nullptr) return false;
  // Reads whatever came while the connection was idle, such as the server ending it.
  // libpq parses what it read only when asked whether it is busy.
  const bool read = PQconsumeInput(connection_) == 1;
  PQisBusy(connection_);
  if (read && ended_.ok() && PQstatus(connection_) == CONNECTION_OK) return true;
  if (ended_.ok()) ended_ = connectionFailure(connection_, conninfo_);
  PQfinish(connection_);
  connection_ = nullptr;
  return false;
}

std::string Connection::describe() const { return described_; }

bool Connection::inTransaction() const {
  return connection_ != nullptr && PQtransactionStatus(connection_) != PQTRANS_IDLE;
}

int Connection::backendPid() const {
  return connection_ != nullptr ? PQbackendPID(connection_) : 0;
}

// One run's traffic: sending, flushing and reading results under the run's deadline. Any
// fault closes the connection; the statements not yet answered take `failure`.
class Connection::Pipeline {
 public:
  Pipeline(Connection& owner, Clock::time_point deadline) : owner_(owner), deadline_(deadline) {}

  pg_conn* connection() const { return owner_.connection_; }
  const Status& failure() const { return failure_; }

  void close(Status failure) {
    if (failure_.ok()) failure_ = std::move(failure);
    PQfinish(owner_.connection_);
    owner_.connection_ = nullptr;
  }

  bool send(const char* sql, const std::vector<std::string>& params, Statement::Use use,
            int placeholders) {
    int sent = 0;
    if (use == Statement::Use::kParse) {
      sent = PQsendPrepare(connection(), "", sql, 0, nullptr);
    } else if (use == Statement::Use::kPlan) {
      const std::string explain = std::string("EXPLAIN ") + sql;
      const std::vector<const char*> nulls(static_cast<std::size_t>(placeholders), nullptr);
      sent = PQsendQueryParams(connection(), explain.c_str(), placeholders, nullptr, nulls.data(),
                               nullptr, nullptr, 0);
    } else {
      std::vector<const char*> values;
      values.reserve(params.size());
      for (const std::string& param : params) values.push_back(param.c_str());
      sent = PQsendQueryParams(connection(), sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    }
    if (sent != 1) {
      close(connectionFailure(connection(), owner_.conninfo_));
      return false;
    }
    return true;
  }

  // Runs the unnamed statement, parsed by an earlier statement of the pipeline, with `params`.
  bool sendParsed(const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& param : params) values.push_back(param.c_str());
    if (PQsendQueryPrepared(connection(), "", static_cast<int>(values.size()), values.data(),
                            nullptr, nullptr, 0) != 1) {
      close(connectionFailure(connection(), owner_.conninfo_));
      return false;
    }
    return true;
  }

  bool sync() {
    if (PQpipelineSync(connection()) != 1) {
      close(connectionFailure(connection(), owner_.conninfo_));
      return false;
    }
    return true;
  }

  // Writes what libpq holds, taking in answers meanwhile: the server stops reading while its
  // answers to a long pipeline wait to be read.
  bool flush() {
    while (true) {
      const int flushed = PQflush(connection());
      if (flushed == 0) return true;
      if (flushed < 0) break;
      const Ready ready = waitFor(PQsocket(connection()), POLLIN | POLLOUT, deadline_);
      if (ready == Ready::kTimedOut) {
        close(timedOut("the server took no statements"));
        return false;
      }
      if (ready == Ready::kFailed || PQconsumeInput(connection()) != 1) break;
    }
    close(connectionFailure(connection(), owner_.conninfo_));
    return false;
  }

  // The next result, null between statements; false when the connection failed.
  bool next(PGresult** result) {
    while (PQisBusy(connection())) {
      const Ready ready = waitFor(PQsocket(connection()), POLLIN, deadline_);
      if (ready == Ready::kTimedOut) {
        close(timedOut("no answer from the server"));
        return false;
      }
      if (ready == Ready::kFailed || PQconsumeInput(connection()) != 1) {
        close(connectionFailure(connection(), owner_.conninfo_));
        return false;
      }
    }
    *result = PQgetResult(connection());
    return true;
  }

  // Reads one statement's results into `out`, up to the null that ends them.
  bool readStatement(StatementResult* out) {
    bool first = true;
    while (true) {
      PGresult* result = nullptr;
      if (!next(&result)) return false;
      if (result == nullptr) {
        // libpq gives null at once for a statement the server never answered.
        if (first && PQstatus(connection()) == CONNECTION_BAD) {
          close(connectionFailure(connection(), owner_.conninfo_));
          return false;
        }
        return true;
      }
      if (first) take(result, out);
      first = false;
      const bool bad =
          out->status.kind() == Kind::kUnavailable || out->status.kind() == Kind::kLostPrimary;
      PQclear(result);
      if (bad) {
        close(out->status);
        return false;
      }
    }
  }

  bool readSync() {
    PGresult* result = nullptr;
    if (!next(&result)) return false;
    const bool synced = result != nullptr && PQresultStatus(result) == PGRES_PIPELINE_SYNC;
    PQclear(result);
    if (!synced) close(localFailure(Kind::kUnavailable, "the server's answers are out of step"));
    return synced;
  }

 private:
  void take(PGresult* result, StatementResult* out) {
    switch (PQresultStatus(result)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        out->status = Status{};
        out->commandTag = PQcmdStatus(result);
        const std::optional<std::int64_t> affected = base::parseInt64(PQcmdTuples(result));
        out->rowsAffected = affected.value_or(0);
        const int columns = PQnfields(result);
        const int rows = PQntuples(result);
        out->columns = static_cast<std::size_t>(columns);
        out->values.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) {
          for (int column = 0; column < columns; ++column) {
            if (PQgetisnull(result, row, column)) {
              out->values.emplace_back(Null{});
            } else {
              out->values.push_back(columnValue(
                  PQftype(result, column),
                  std::string_view(PQgetvalue(result, row, column),
                                   static_cast<std::size_t>(PQgetlength(result, row, column)))));
            }
          }
        }
        break;
      }
      case PGRES_PIPELINE_ABORTED:
        out->status =
            localFailure(Kind::kOther, "not run: an earlier statement of its transaction failed");
        break;
      default:
        out->status = statusOfResult(result, owner_.conninfo_);
        break;
    }
  }

  Connection& owner_;
  Clock::time_point deadline_;
  Status failure_;
};

std::vector<StatementResult> Connection::run(std::span<const Statement> statements, Sync sync,
                                             Clock::time_point deadline) {
  warnings_.clear();
  reading_ = Warning::kNoStatement;
  sentLastRun_ = false;
  std::vector<StatementResult> results(statements.size());
  const auto failAllFrom = [&](std::size_t first, const Status& status) {
    // A statement answered ok but not yet synced has not been committed either; under
    // kInTransaction, the caller's COMMIT says what was.
    for (std::size_t i = first; i < results.size(); ++i) {
      if (results[i].status.ok()) {
        results[i] = StatementResult{};
        results[i].status = status;
      }
    }
    return std::move(results);
  };
  if (!stillOpen()) {
    return failAllFrom(
        0, ended_.ok() ? localFailure(Kind::kUnavailable, "the connection is closed") : ended_);
  }
  const std::optional<int> left = millisecondsLeft(deadline);
  if (!left) {
    return failAllFrom(0, timeRanOut());
  }

  // Every parameter as text. PostgreSQL's texts hold no zero byte, and libpq would cut a text
  // parameter at one: such a statement is refused here, as the server refuses such a value.
  std::vector<std::vector<std::string>> params(statements.size());
  std::vector<bool> refused(statements.size(), false);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    for (const Param& param : statements[i].params) {
      if (const auto* text = std::get_if<std::string_view>(&param)) {
        if (text->find('\0') != std::string_view::npos) {
          refused[i] = true;
          results[i].status = localFailure(Kind::kRefused, "a text holds a zero byte");
        }
        params[i].emplace_back(*text);
      } else {
        params[i].push_back(std::to_string(std::get<std::int64_t>(param)));
      }
    }
  }
  const bool anyRefused = std::find(refused.begin(), refused.end(), true) != refused.end();
  if (sync == Sync::kOnce && anyRefused) {
    return failAllFrom(
        0, localFailure(Kind::kOther, "not run: another statement of its transaction failed"));
  }

  sentLastRun_ = true;
  Pipeline pipeline(*this, deadline);
  // A value set inside a transaction goes back to the one before it when that rolls back: it
  // is known only once set outside one.
  const bool setTimeouts = !timeoutFits(timeoutMs_, *left);
  const bool inTransaction = PQtransactionStatus(connection_) != PQTRANS_IDLE;
  const int statementMs = statementTimeoutFor(*left);
  const std::vector<std::string> timeout = {
      std::to_string(statementMs), std::to_string(std::max(1, statementMs - statementMs / 10))};
  std::vector<std::string> sql(statements.size());
  bool sent = !setTimeouts ||
              (pipeline.send(kSetTimeouts, timeout, Statement::Use::kRun, 0) && pipeline.sync());
  // The unnamed statement as the statements sent so far left it: a statement with the same
  // text runs it again (Bind and Execute) instead of parsing it anew.
  // The statement that parsed it, whose failure to parse a later one shares.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::string_view unnamed;
  std::size_t parsedBy = kNone;
  std::vector<std::size_t> reusing(statements.size(), kNone);
  // The sent statements a sync follows: each (kEach), else the last.
  std::size_t lastSent = kNone;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!refused[i]) lastSent = i;
  }
  const auto syncedAfter = [&](std::size_t i) { return sync == Sync::kEach || i == lastSent; };
  for (std::size_t i = 0; sent && i < statements.size(); ++i) {
    if (refused[i]) continue;
    const Statement& statement = statements[i];
    if (statement.use == Statement::Use::kRun && statement.sql == unnamed) {
      reusing[i] = parsedBy;
      sent = pipeline.sendParsed(params[i]);
    } else {
      sql[i] = statement.sql;
      sent = pipeline.send(sql[i].c_str(), params[i], statement.use, statement.placeholders);
      unnamed = statement.use == Statement::Use::kPlan ? std::string_view() : statement.sql;
      parsedBy = i;
    }
    sent = sent && (!syncedAfter(i) || pipeline.sync());
  }
  if (!sent || !pipeline.flush()) return failAllFrom(0, pipeline.failure());

  // A session the server ended before this run answers its first statement with the reason.
  if (setTimeouts) {
    timeoutMs_ = 0;
    StatementResult timeoutsSet;
    if (!pipeline.readStatement(&timeoutsSet) || !pipeline.readSync()) {
      return failAllFrom(0, pipeline.failure());
    }
    if (timeoutsSet.status.ok() && !inTransaction) timeoutMs_ = statementMs;
  }
  // The first statement after the last sync answered: of one from there on, nothing is
  // known to be done.
  std::size_t unsynced = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (refused[i]) continue;
    reading_ = i;
    const bool answered = pipeline.readStatement(&results[i]);
    if (!answered || (syncedAfter(i) && !pipeline.readSync())) {
      reading_ = Warning::kNoStatement;
      const std::size_t unanswered = answered ? i + 1 : i;
      return failAllFrom(sync == Sync::kInTransaction ? unanswered : unsynced, pipeline.failure());
    }
    if (syncedAfter(i)) unsynced = i + 1;
    // A statement whose text did not parse leaves no unnamed statement for the next to run:
    // those fail as it did (no such table, say), not with the missing statement's 26000.
    if (reusing[i] != kNone && results[i].status.sqlstate() == "26000" &&
        !results[reusing[i]].status.ok()) {
      results[i].status = results[reusing[i]].status;
    }
  }
  reading_ = Warning::kNoStatement;
  if (sync == Sync::kOnce) {
    // One failure rolled back the statements before it too.
    const auto failed = std::find_if(results.begin(), results.end(),
                                     [](const StatementResult& r) { return !r.status.ok(); });
    if (failed != results.end()) {
      return failAllFrom(
          0, localFailure(Kind::kOther, "undone: another statement of its transaction failed"));
    }
  }
  return results;
}

StatementResult Connection::run(const Statement& statement, Clock::time_point deadline) {
  return std::move(run(std::span<const Statement>(&statement, 1), Sync::kEach, deadline)[0]);
}

}  // namespace store::postgres
