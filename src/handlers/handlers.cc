// src/handlers/handlers.cc
#include "handlers/handlers.h"

#include <string_view>

#include "handlers/queries.h"
#include "handlers/records.h"
#include "web/handler_failure.h"
#include "web/json_io.h"

namespace handlers {

namespace {

// Equal length and equal bytes, in time that depends only on the submitted password's
// length, so that an answer's timing does not tell how much of a password matched.
bool passwordsMatch(std::string_view stored, std::string_view submitted) {
  unsigned char difference = stored.size() == submitted.size() ? 0 : 1;
  const std::size_t storedSize = stored.size();
  for (std::size_t i = 0; i < submitted.size(); ++i) {
    const unsigned char s = i < storedSize ? static_cast<unsigned char>(stored[i]) : 0;
    difference |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(submitted[i]));
  }
  return difference == 0;
}

}  // namespace

void login(web::RequestContext& context, store::Handle& db) {
  loginInput input;
  if (!web::decodeBody(context, input)) {
    web::renderJson(context, 406, input);
    return;
  }
  store::Result<store::PreparedStatement> lookup = db.prepare(kLookupUser);
  if (!lookup.ok()) throw web::HandlerFailure(lookup.status().message());
  // `lookup` is closed when it goes out of scope, after the answer, on every path.

  loginOutput user;
  const store::Param params[] = {std::string_view(input.Name)};
  const store::Dest columns[] = {&user.Name, &user.Password, &user.UID, &user.Role};
  const store::Status read = lookup->queryRow(params, columns);
  // A store that compiled the statement once, and runs it since without asking again, meets a
  // table, column or grant taken away, or a server out of reach, only here: that fails as a
  // failed prepare does. No file store reports either kind.
  if (read.kind() == store::Status::Kind::kPrepare ||
      read.kind() == store::Status::Kind::kUnavailable)
    throw web::HandlerFailure(read.message());
  if (!read.ok() || !passwordsMatch(user.Password, input.Password)) {
    // No row, an unreadable row and a wrong password all get the same answer.
    web::renderJson(context, 404, input);
    return;
  }
  web::renderJson(context, 200, user);
}

void getTasks(web::RequestContext& context, store::Handle& db) {
  store::Result<store::ResultSet> rows = db.query(kListTasks);
  if (!rows.ok()) throw web::HandlerFailure(rows.status().message());

  taskArray list;
  while (rows->next()) {
    task row;
    const store::Dest columns[] = {&row.TID, &row.Name, &row.Points};
    if (!rows->scan(columns).ok()) {
      rows->release();
      // The bare list read so far, without the "tasks" wrapper.
      web::renderJson(context, 404, list.Tasks);
      return;
    }
    if (!list.Tasks) list.Tasks.emplace();
    list.Tasks->push_back(std::move(row));
  }
  // A list cut short by a database error must not pass for the whole table.
  if (!rows->err().ok()) throw web::HandlerFailure(rows->err().message());
  web::renderJson(context, 200, list);
}

void completeTask(web::RequestContext& context, store::Handle& db) {
  historyData report;
  if (!web::decodeBody(context, report)) {
    web::renderJson(context, 406, report);
    return;
  }
  // A failed write is answered 304, which carries no body.
  store::Result<store::PreparedStatement> insert = db.prepare(kInsertHistory);
  if (!insert.ok()) {
    web::renderJson(context, 304, report);
    return;
  }
  const store::Param params[] = {std::string_view(report.UID), std::string_view(report.TID),
                                 std::string_view(report.Time), report.PointsGained};
  const store::Result<store::ExecResult> done = insert->execute(params);
  // A commit whose answer was lost may have stored the row or not: neither 200 nor 304 would
  // be true, and the failure report says which it is.
  if (!done.ok() && done.status().kind() == store::Status::Kind::kOutcomeUnknown)
    throw web::HandlerFailure(done.status().message());
  web::renderJson(context, done.ok() ? 200 : 304, report);
  // A row that shares its commit with other completions is stored only once that returns:
  // the answer, and its log line, wait for it, and become the 304 of a failed insert if the
  // commit fails.
  if (done.ok() && !done->committed)
    db.whenCommitted([settle = context.holdAnswer(304)](const store::Status& committed) {
      settle(committed.ok());
    });
}

void registerRoutes(web::Engine& engine, store::Handle& db, http::Runner* runner) {
  using http::BodyUse;
  using http::WorkKind;
  engine.addRoute("POST", "/login", [&db](web::RequestContext& c) { login(c, db); },
                  "handlers.login", {BodyUse::kFirstJsonValue, runner, WorkKind::kRead});
  engine.addRoute("GET", "/getTasks", [&db](web::RequestContext& c) { getTasks(c, db); },
                  "handlers.getTasks", {BodyUse::kNone, runner, WorkKind::kRead});
  engine.addRoute("POST", "/completeTask", [&db](web::RequestContext& c) { completeTask(c, db); },
                  "handlers.completeTask", {BodyUse::kFirstJsonValue, runner, WorkKind::kWrite});
}

}  // namespace handlers
