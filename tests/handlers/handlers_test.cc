// tests/handlers/handlers_test.cc
// The three endpoints through the engine: a table of cases that each store must answer alike,
// for the same rows, then what only the SQLite file has (type affinity, its locks, its pool,
// its directory).
#include "handlers/handlers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/sqlite/backend.h"
#include "support/captured_fd.h"
#include "support/recording_sink.h"
#include "support/scratch_db.h"
#include "support/store_handle.h"
#include "support/test_request.h"
#include "support/test_store.h"

namespace {

using support::CapturedFd;
using support::Cell;
using support::ColumnKind;
using support::integer;
using support::null;
using support::real;
using support::RecordingSink;
using support::Row;
using support::ScratchDb;
using support::StoreKind;
using support::Table;
using support::TestStore;
using support::text;
using testing::HasSubstr;

// The four cells follow the column order name, password, uid, role. The cases below rely on that
// order when they retype a column by index: 1 is the password, 2 the uid, 3 the role.
Row user(std::string_view name, std::string_view password, std::string_view uid,
         std::string_view role) {
  return {text(name), text(password), text(uid), text(role)};
}

const std::vector<Row> kUsers = {user("alice", "secret", "1", "admin"),
                                 user("bob", "Hunter2", "2", "user")};

// The users above, no activity and an empty history.
std::vector<Table> defaultTables() {
  return {support::usersTable(kUsers), support::activitiesTable(), support::historyTable()};
}

// The column at index 2 is points. Changing its kind alters how the column is declared, while the
// cells stay as the case wrote them, so a case that wants text or real points must pass both the
// cells and the matching kind.
std::vector<Table> withActivities(std::vector<Row> rows, ColumnKind points = ColumnKind::kInteger) {
  Table activities = support::activitiesTable(std::move(rows));
  activities.columns[2].kind = points;
  return {support::usersTable(kUsers), std::move(activities), support::historyTable()};
}

// Takes a whole table instead of rows, so that a case can first change column kinds or the number
// of columns.
std::vector<Table> withUsers(Table users) {
  return {std::move(users), support::activitiesTable(), support::historyTable()};
}

std::vector<Table> withHistory(Table history) {
  return {support::usersTable(kUsers), support::activitiesTable(), std::move(history)};
}

// The tables but `name`.
std::vector<Table> without(std::string_view name) {
  std::vector<Table> tables = defaultTables();
  // A name that matches no table erases nothing, and the case would then run against the full
  // default tables, so the spelling has to match the table's own name.
  std::erase_if(tables, [&](const Table& table) { return table.name == name; });
  return tables;
}

// What each store says of a table or column that is not there, in the failure report.
std::string missingTable(StoreKind kind, std::string_view table) {
  return kind == StoreKind::kPostgres ? "relation \"" + std::string(table) + "\" does not exist"
                                      : "no such table: " + std::string(table);
}

// The expected bodies are assembled by hand because the answers are compared byte for byte:
// four-space indent, one blank after each colon, no final newline. Nothing is escaped, so values
// with quotes or backslashes do not belong here.
std::string loginInputJson(std::string_view name, std::string_view password) {
  return "{\n    \"name\": \"" + std::string(name) + "\",\n    \"password\": \"" +
         std::string(password) + "\"\n}";
}

// The key order here is uid, name, password, role, which is not the column order of a users row;
// mind the argument order when copying from user().
std::string loginOutputJson(std::string_view uid, std::string_view name, std::string_view password,
                            std::string_view role) {
  return "{\n    \"uid\": \"" + std::string(uid) + "\",\n    \"name\": \"" + std::string(name) +
         "\",\n    \"password\": \"" + std::string(password) + "\",\n    \"role\": \"" +
         std::string(role) + "\"\n}";
}

// The indent goes before the braces as well as the keys, and the keys get four more blanks. An
// indent of four therefore puts "tid" eight blanks in. There is no trailing comma or newline, so
// that callers can join tasks themselves.
std::string taskJson(std::string_view indent, std::string_view tid, std::string_view name,
                     long points) {
  const std::string in(indent);
  return in + "{\n" + in + "    \"tid\": \"" + std::string(tid) + "\",\n" + in +
         "    \"name\": \"" + std::string(name) + "\",\n" + in +
         "    \"points\": " + std::to_string(points) + "\n" + in + "}";
}

// A task list's body of (tid, name, points) tasks, or its null.
std::string tasksJson(
    std::initializer_list<std::tuple<std::string_view, std::string_view, long>> tasks) {
  if (tasks.size() == 0) return "{\n    \"tasks\": null\n}";
  std::string body = "{\n    \"tasks\": [\n";
  for (const auto& [tid, name, points] : tasks) {
    // Before the first task the body ends in the newline after the bracket, so no comma is added;
    // after a task it ends in that task's closing brace, which is the sign that a separator is
    // due.
    if (body.back() == '}') body += ",\n";
    body += taskJson("        ", tid, name, points);
  }
  return body + "\n    ]\n}";
}

// The JSON key is tid although the history column is called taskid, and pointsGained is written as
// a bare number.
std::string historyJson(std::string_view uid, std::string_view tid, std::string_view time,
                        long points) {
  return "{\n    \"uid\": \"" + std::string(uid) + "\",\n    \"tid\": \"" + std::string(tid) +
         "\",\n    \"time\": \"" + std::string(time) +
         "\",\n    \"pointsGained\": " + std::to_string(points) + "\n}";
}

const std::string kGoodLogin = R"({"name": "alice", "password": "secret"})";
const std::string kAliceBody = loginOutputJson("1", "alice", "secret", "admin");

// Status and body are copied out of the sink for short assertions; the sink itself is kept so that
// a test can still look at the header fields.
struct Answer {
  int status = 0;
  std::string body;
  RecordingSink sink;
};

// The routes over a store of `kind`, served in-process with no runner, so that each store call
// runs on the calling thread.
class Serving : public testing::Test {
 protected:
  explicit Serving(StoreKind kind) : store_(kind) {}

  // The tables are loaded here and not in the constructor because initialTables() is virtual:
  // while the base constructor runs, a derived override would not be reached yet, and the default
  // tables would be loaded for every case.
  void SetUp() override {
    store_.load(initialTables());
    handlers::registerRoutes(engine_, *handle_);
  }
  virtual std::vector<Table> initialTables() const { return defaultTables(); }

  // The request, the sink and the answer are local to the call, which lets the concurrency test
  // call this from several threads at once. What those calls share is the engine, the handle and
  // the captured output.
  Answer serve(std::string_view method, std::string_view path, std::string_view body = {}) {
    support::TestRequest in(method, path, body);
    Answer answer;
    engine_.serve(in.request, answer.sink);
    answer.status = answer.sink.status;
    answer.body = answer.sink.body;
    return answer;
  }

  void exec(std::string_view sql) { store_.exec(sql); }
  // Each row comes back as one string with its values joined by '|', such as 1|2|yesterday|10. The
  // query has no ORDER BY, so expectations with several rows count on the store returning them in
  // the order they were inserted.
  std::vector<std::string> history() const {
    return store_.rows("SELECT uid, taskid, time, pointsGained FROM history");
  }

  // The declaration order of these members matters. Members are initialised from top to bottom,
  // and each of the later ones uses an earlier one: the handle needs the store, the console needs
  // the two captured descriptors, and the engine needs the console. Destruction runs the other
  // way, so nothing outlives what it refers to.
  TestStore store_;
  std::unique_ptr<store::Handle> handle_ = support::openHandle(store_);
  CapturedFd out_, err_;
  logs::Console console_{{logs::Mode::kRelease, out_.fd(), err_.fd(), false}};
  web::Engine engine_{console_};
};

// --- The table of cases, on either store

struct Exchange {
  // The helpers and cases fill this by position, so a new field belongs at the end and needs a
  // default, or the existing initialisers shift.
  std::string method, path, body;
  int status = 0;
  std::string answer;  // The body, byte for byte.
  // PostgreSQL's body where the stores differ by design; the case says why.
  std::optional<std::string> postgresAnswer{};
};

// The exchanges run in order against one store loaded once, so a later exchange sees what an
// earlier one stored. Fields are filled by position: a case that states its history has to spell
// out both reports before it, even when they are empty.
struct Case {
  std::string name;
  std::vector<Table> tables;
  std::vector<Exchange> exchanges;
  // The failure reports contain these, one per store, as each database words the fault; none
  // for either means that nothing at all may be reported.
  std::string sqliteReport{}, postgresReport{};
  // The rows of history afterwards (uid|taskid|time|pointsGained), when the case stores.
  std::optional<std::vector<std::string>> history{};
};

// Test names say which case failed; its tables are not worth printing.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Exchange getTasks(int status, std::string answer) {
  return {"GET", "/getTasks", "", status, std::move(answer)};
}
Exchange login(std::string body, int status, std::string answer) {
  return {"POST", "/login", std::move(body), status, std::move(answer)};
}
Exchange completion(std::string body, int status, std::string answer) {
  return {"POST", "/completeTask", std::move(body), status, std::move(answer)};
}
// A successful login of `name` with the password "pw": the row's uid and role in their text.
Exchange loginWithPw(std::string_view name, std::string_view uid, std::string_view role) {
  // The raw strings are cut in the middle of the JSON: the first piece ends with the quote that
  // opens the name, the second starts with the quote that closes it. For "a" the body is {"name":
  // "a", "password": "pw"}.
  return login(R"({"name": ")" + std::string(name) + R"(", "password": "pw"})", 200,
               loginOutputJson(uid, name, "pw", role));
}
// A login that fails and echoes what it was given.
Exchange refusedLogin(std::string body, std::string_view name, std::string_view password) {
  // The echoed name and password are passed apart from the body because they can differ from it: a
  // key that was left out comes back as an empty text.
  return login(std::move(body), 404, loginInputJson(name, password));
}

std::vector<Case> taskListCases() {
  // The list that was read before a failure is answered as a bare array, not under a "tasks" key,
  // so its tasks sit four blanks in where those of a full answer sit eight blanks in.
  const std::string twoTasks =
      "[\n" + taskJson("    ", "1", "a", 1) + ",\n" + taskJson("    ", "2", "b", 2) + "\n]";
  // Reading stops at the first row that cannot be read, and the answer is 404 with the tasks
  // before it, or null if there were none; a good second row does not help a bad first one. Points
  // convert through their text: "+5" and "007" give 5 and 7, " 5" is refused, the real 5.0 passes
  // as 5, and 1e6 fails as 1e+06 while 999999.0 passes. A wrong number of columns shows only once
  // there is a row, so an empty table still answers 200.
  return {
      {"EmptyActivitiesGiveNullTasks", defaultTables(), {getTasks(200, tasksJson({}))}},
      {"TasksInTableOrder",
       withActivities({{text("3"), text("run"), integer(10)},
                       {text("1"), text("read"), integer(5)},
                       {text("2"), text("cook"), integer(8)}}),
       {getTasks(200, tasksJson({{"3", "run", 10}, {"1", "read", 5}, {"2", "cook", 8}}))}},
      {"NullInTheFirstRowAnswersNull",
       withActivities({{null(), text("a"), integer(1)}, {text("2"), text("b"), integer(2)}}),
       {getTasks(404, "null")}},
      {"NullInTheThirdRowAnswersTheBareListBeforeIt",
       withActivities({{text("1"), text("a"), integer(1)},
                       {text("2"), text("b"), integer(2)},
                       {text("3"), null(), integer(3)}}),
       {getTasks(404, twoTasks)}},
      {"TextPointsThatAreNoIntegerAreUnreadable",
       withActivities({{text("1"), text("a"), integer(1)},
                       {text("2"), text("b"), integer(2)},
                       {text("3"), text("c"), text("abc")}},
                      ColumnKind::kText),
       {getTasks(404, twoTasks)}},
      {"TextPointsWithABlankOrAFractionAreUnreadable",
       withActivities({{text("1"), text("a"), text(" 5")}, {text("2"), text("b"), text("5.0")}},
                      ColumnKind::kText),
       {getTasks(404, "null")}},
      {"TextPointsConvert",
       withActivities({{text("b"), text("b"), text("+5")},
                       {text("c"), text("c"), text("007")},
                       {text("d"), text("d"), text("-12")}},
                      ColumnKind::kText),
       {getTasks(200, tasksJson({{"b", "b", 5}, {"c", "c", 7}, {"d", "d", -12}}))}},
      {"RealPointsWithAFractionAreUnreadable",
       withActivities({{text("1"), text("a"), real(2.5)}}, ColumnKind::kReal),
       {getTasks(404, "null")}},
      {"RealPointsOfAMillionAreUnreadable",  // Their text is 1e+06.
       withActivities({{text("1"), text("a"), real(999999.0)}, {text("2"), text("b"), real(1e6)}},
                      ColumnKind::kReal),
       {getTasks(404, "[\n" + taskJson("    ", "1", "a", 999999) + "\n]")}},
      {"WholeRealPointsConvert",
       withActivities({{integer(7), text("a"), real(5.0)}, {text("n"), text("z"), real(-0.0)}},
                      ColumnKind::kReal),
       {getTasks(200, tasksJson({{"7", "a", 5}, {"n", "z", 0}}))}},
      {"WholeNumericPointsConvert",
       withActivities({{text("1"), text("a"), real(5.0)}, {text("2"), text("b"), integer(-12)}},
                      ColumnKind::kNumeric),
       {getTasks(200, tasksJson({{"1", "a", 5}, {"2", "b", -12}}))}},
      {"NumericPointsWithAFractionAreUnreadable",
       withActivities({{text("1"), text("a"), integer(3)}, {text("2"), text("b"), real(2.5)}},
                      ColumnKind::kNumeric),
       {getTasks(404, "[\n" + taskJson("    ", "1", "a", 3) + "\n]")}},
      {"FourColumnsAnswerNullWhileEmpty",
       {support::usersTable(kUsers),
        {"activities", {{"tid"}, {"name"}, {"points", ColumnKind::kInteger}, {"extra"}}, {}, {}},
        support::historyTable()},
       {getTasks(200, tasksJson({}))}},
      {"FourColumnsFailEveryRow",
       {support::usersTable(kUsers),
        {"activities",
         {{"tid"}, {"name"}, {"points", ColumnKind::kInteger}, {"extra"}},
         {{text("1"), text("a"), integer(1), text("x")}},
         {}},
        support::historyTable()},
       {getTasks(404, "null")}},
      {"TwoColumnsAnswerNullWhileEmpty",
       {support::usersTable(kUsers),
        {"activities", {{"tid"}, {"name"}}, {}, {}},
        support::historyTable()},
       {getTasks(200, tasksJson({}))}},
      {"TwoColumnsFailEveryRow",
       {support::usersTable(kUsers),
        {"activities", {{"tid"}, {"name"}}, {{text("1"), text("a")}}, {}},
        support::historyTable()},
       {getTasks(404, "null")}},
      {"MissingActivitiesTableIsAHandlerFailure",
       without("activities"),
       {getTasks(500, "")},
       "no such table: activities",
       "relation \"activities\" does not exist"},
      {"QueryAndBodyOfATaskListAreIgnored",
       withActivities({{text("1"), text("a"), integer(1)}}),
       {getTasks(200, tasksJson({{"1", "a", 1}})),
        {"GET", "/getTasks", "{\"junk\": [", 200, tasksJson({{"1", "a", 1}})}}},
  };
}

std::vector<Case> loginCases() {
  // These numbers sit in integer columns, unlike the carol of the default text columns further
  // down, so that both ways to the text "1234" are covered. The password "01234" must fail, which
  // shows that texts are compared and not numbers.
  Table integerUsers =
      support::usersTable({{text("carol"), integer(1234), integer(7), text("user")},
                           {text("neg"), integer(-5), integer(-12), text("user")}});
  // Password and uid both become integer columns; without this the stores would hold the numbers
  // as text.
  integerUsers.columns[1].kind = integerUsers.columns[2].kind = ColumnKind::kInteger;
  // The values lie on both sides of the change to exponent form: 100000 keeps its digits, while
  // 1e6 becomes 1e+06. The small 1.5e-7 shows the exponent padded to two digits, 1.5e-07.
  Table realUsers = support::usersTable({{text("a"), text("pw"), real(2.5), text("user")},
                                         {text("b"), text("pw"), real(1e6), text("user")},
                                         {text("c"), text("pw"), real(1.5e-7), text("user")},
                                         {text("d"), text("pw"), real(100000.0), text("user")}});
  realUsers.columns[2].kind = ColumnKind::kReal;
  // The uid carries the time, so a login shows how it is written out: with a T and a Z, with the
  // fraction's trailing zeros dropped (.250 becomes .25), and with midnight filled in for a bare
  // date.
  Table typedUsers = support::usersTable({
      {text("a"), text("pw"), text("2023-07-14 09:05:33"), support::boolean(true)},
      {text("b"), text("pw"), text("2023-07-14 09:05:33.250"), support::boolean(false)},
      {text("c"), text("pw"), text("2023-07-14"), support::boolean(true)},
      // SQLite keeps a text that is no time, which reads as the zero time; a timestamp
      // cannot hold one, and its infinity is what reads as the zero time there.
      {text("d"), text("pw"), support::differs("'soon'", "'infinity'"), support::boolean(true)},
  });
  typedUsers.columns[2].kind = ColumnKind::kDatetime;
  typedUsers.columns[3].kind = ColumnKind::kBoolean;
  // The second row has an empty blob, which must read as an empty password and not as a missing
  // one; the login for "b" leaves the password out and still succeeds.
  Table blobUsers = support::usersTable({{text("a"), support::blob("secret"), text("1"), text("r")},
                                         {text("b"), support::blob(""), text("2"), text("r")}});
  blobUsers.columns[1].kind = ColumnKind::kBlob;
  // The name column has five characters and the role column eight, so PostgreSQL hands back "ab"
  // with three blanks and "user" with four. Password and uid stay text and come back unpadded.
  Table charUsers = support::usersTable({user("ab", "pw", "1", "user")});
  charUsers.columns[0].kind = ColumnKind::kChar5;
  charUsers.columns[3].kind = ColumnKind::kChar8;
  // The status tells how far a login got: 406 when the body does not decode, 404 when no user
  // matches or the row cannot be read, 500 with an empty body when the query itself fails. A
  // syntax error leaves both echoed fields empty, but a value of the wrong type loses that field
  // alone, so a name of 5 with the password "x" echoes "" and "x". A body of null decodes to an
  // empty record, which is refused unless a user with an empty name and password exists.
  return {
      {"LoginAnswersTheUserInItsKeyOrder", defaultTables(), {login(kGoodLogin, 200, kAliceBody)}},
      {"FailedLoginsEchoTheSubmittedRecord",
       defaultTables(),
       {
           refusedLogin(R"({"name": "nobody", "password": "secret"})", "nobody", "secret"),
           refusedLogin(R"({"name": "alice", "password": "wrong"})", "alice", "wrong"),
           refusedLogin(R"({"name": "alice", "password": "Secret"})", "alice", "Secret"),
           refusedLogin(R"({"name": "alice", "password": "secret "})", "alice", "secret "),
           refusedLogin(R"({"name": "alice", "password": "secre"})", "alice", "secre"),
           refusedLogin(R"({"name": "Alice", "password": "secret"})", "Alice", "secret"),
           refusedLogin(R"({"name": "alice"})", "alice", ""),
           refusedLogin(R"({"password": "secret", "role": "admin"})", "", "secret"),
           refusedLogin("null", "", ""),
       }},
      {"UndecodableLoginAnswers406WithWhatWasRead",
       defaultTables(),
       {
           login("", 406, loginInputJson("", "")),
           login("not json", 406, loginInputJson("", "")),
           login(R"({"name": "alice", "password": )", 406, loginInputJson("", "")),
           login(R"({"name": 5, "password": "x"})", 406, loginInputJson("", "x")),
           login(R"(["alice"])", 406, loginInputJson("", "")),
       }},
      {"OnlyTheFirstUserOfANameIsCompared",
       withUsers(support::usersTable(
           {user("alice", "secret", "1", "admin"), user("alice", "other", "9", "user")})),
       {refusedLogin(R"({"name": "alice", "password": "other"})", "alice", "other"),
        login(kGoodLogin, 200, kAliceBody)}},
      {"StoredValuesConvertBeforeTheComparison",
       withUsers(support::usersTable({
           user("alice", "secret", "1", "admin"),
           {text("carol"), integer(1234), integer(7), text("user")},  // Into text columns.
           {text("dave"), text("pw"), text("4"), null()},
           user("erin", "", "5", "user"),
           user("", "", "6", "guest"),
       })),
       {login(R"({"name": "carol", "password": "1234"})", 200,
              loginOutputJson("7", "carol", "1234", "user")),
        refusedLogin(R"({"name": "dave", "password": "pw"})", "dave", "pw"),
        login(R"({"name": "erin"})", 200, loginOutputJson("5", "erin", "", "user")),
        login("null", 200, loginOutputJson("6", "", "", "guest"))}},  // The empty name.
      {"IntegerColumnsAnswerTheirDigits",
       withUsers(integerUsers),
       {login(R"({"name": "carol", "password": "1234"})", 200,
              loginOutputJson("7", "carol", "1234", "user")),
        login(R"({"name": "neg", "password": "-5"})", 200,
              loginOutputJson("-12", "neg", "-5", "user")),
        refusedLogin(R"({"name": "carol", "password": "01234"})", "carol", "01234")}},
      {"RealColumnsAnswerTheShortestText",
       withUsers(realUsers),
       {loginWithPw("a", "2.5", "user"), loginWithPw("b", "1e+06", "user"),
        loginWithPw("c", "1.5e-07", "user"), loginWithPw("d", "100000", "user")}},
      {"TimeAndBooleanColumnsAnswerTheirText",
       withUsers(typedUsers),
       {loginWithPw("a", "2023-07-14T09:05:33Z", "true"),
        loginWithPw("b", "2023-07-14T09:05:33.25Z", "false"),
        loginWithPw("c", "2023-07-14T00:00:00Z", "true"),
        loginWithPw("d", "0001-01-01T00:00:00Z", "true")}},
      {"BlobPasswordsCompareAsText",
       withUsers(blobUsers),
       {login(R"({"name": "a", "password": "secret"})", 200,
              loginOutputJson("1", "a", "secret", "r")),
        login(R"({"name": "b"})", 200, loginOutputJson("2", "b", "", "r"))}},
      // A char column is blank-padded to its length by PostgreSQL, which hands the padded text
      // over as the value; SQLite keeps what was stored. Names still match: char compares
      // without its padding.
      {"CharColumnsArePaddedOnPostgres",
       withUsers(charUsers),
       {{"POST", "/login", R"({"name": "ab", "password": "pw"})", 200,
         loginOutputJson("1", "ab", "pw", "user"),
         loginOutputJson("1", "ab   ", "pw", "user    ")}}},
      {"UsersTableWithFiveColumnsFailsEveryLogin",
       withUsers({"users",
                  {{"name"}, {"password"}, {"uid"}, {"role"}, {"extra"}},
                  {{text("alice"), text("secret"), text("1"), text("admin"), text("x")}},
                  {}}),
       {refusedLogin(kGoodLogin, "alice", "secret")}},
      {"UsersWithoutANameColumnIsAHandlerFailure",
       withUsers({"users",
                  {{"login"}, {"password"}, {"uid"}, {"role"}},
                  {{text("alice"), text("secret"), text("1"), text("admin")}},
                  {}}),
       {login(kGoodLogin, 500, "")},
       "no such column: name",
       "column \"name\" does not exist"},
      {"MissingUsersTableIsAHandlerFailure",
       without("users"),
       {login(kGoodLogin, 500, "")},
       "no such table: users",
       "relation \"users\" does not exist"},
  };
}

std::vector<Case> completionCases() {
  // One body for several cases, so that posting it twice gives the same uid and tid and meets the
  // unique key on the second try.
  const std::string once = R"({"uid": "1", "tid": "2", "time": "t", "pointsGained": 1})";
  Table uniqueHistory = support::historyTable();
  uniqueHistory.constraints = {"UNIQUE (uid, taskid)"};
  Table checkedHistory = support::historyTable();
  checkedHistory.constraints = {"CHECK (pointsGained >= 0)"};
  Table noteHistory = support::historyTable();
  // A completion has no value for this extra column, so it would be left NULL, and the check then
  // turns the row away.
  noteHistory.columns.push_back({"note"});
  noteHistory.constraints = {"CHECK (note IS NOT NULL)"};
  Table timelessHistory = support::historyTable();
  // Removes time, the third column. The table has no rows here, so no cells need to be removed
  // along with it.
  timelessHistory.columns.erase(timelessHistory.columns.begin() + 2);
  // A completion that the store refuses answers 304 with an empty body and reports nothing, which
  // is what the pairs of empty texts demand. An empty history list asserts that no row was stored,
  // whereas leaving the history out skips that check. The last two cases must leave it out,
  // because the query in history() needs the table and its time column.
  return {
      {"CompletionStoresOneRowAndEchoes",
       defaultTables(),
       {completion(
           R"({"uid": "1", "tid": "2", "time": "yesterday", "pointsGained": 10, "extra": true})",
           200, historyJson("1", "2", "yesterday", 10))},
       "",
       "",
       std::vector<std::string>{"1|2|yesterday|10"}},
      {"OmittedKeysAreStoredAsEmptyTextAndZero",
       defaultTables(),
       {completion(R"({"uid": "1"})", 200, historyJson("1", "", "", 0)),
        completion("null", 200, historyJson("", "", "", 0))},
       "",
       "",
       std::vector<std::string>{"1|||0", "|||0"}},
      {"UndecodableCompletionStoresNothing",
       defaultTables(),
       {completion(R"({"uid": "1", "pointsGained": "5"})", 406, historyJson("1", "", "", 0)),
        completion("", 406, historyJson("", "", "", 0))},
       "",
       "",
       std::vector<std::string>{}},
      {"RepeatedCompletionUnderAUniqueKeyIs304",
       withHistory(uniqueHistory),
       {completion(once, 200, historyJson("1", "2", "t", 1)), completion(once, 304, "")},
       "",
       "",
       std::vector<std::string>{"1|2|t|1"}},
      {"CompletionRefusedByACheckIs304",
       withHistory(checkedHistory),
       {completion(R"({"uid": "1", "pointsGained": -1})", 304, ""),
        completion(R"({"uid": "1", "pointsGained": 0})", 200, historyJson("1", "", "", 0))},
       "",
       "",
       std::vector<std::string>{"1|||0"}},
      {"ExtraColumnThatMayNotBeNullFailsEveryCompletion",
       withHistory(noteHistory),
       {completion(once, 304, ""), completion(once, 304, "")},
       "",
       "",
       std::vector<std::string>{}},
      {"MissingHistoryTableIs304", without("history"), {completion(once, 304, "")}},
      {"HistoryWithoutATimeColumnIs304", withHistory(timelessHistory), {completion(once, 304, "")}},
  };
}

std::vector<Case> allCases() {
  std::vector<Case> all = taskListCases();
  // An initializer list gives out const elements, so each list is copied into `more`, and the
  // cases are then moved out of that copy.
  for (std::vector<Case> more : {loginCases(), completionCases()})
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  return all;
}

// GoogleTest sets the parameter before it builds the fixture, so the constructor can already read
// the store kind. The case's tables follow later, when SetUp() calls the override.
class RouteCase : public Serving, public testing::WithParamInterface<std::tuple<StoreKind, Case>> {
 protected:
  RouteCase() : Serving(std::get<0>(GetParam())) {}
  const Case& theCase() const { return std::get<1>(GetParam()); }
  std::vector<Table> initialTables() const override { return theCase().tables; }
};

// Sends the case's exchanges in order and checks each answer as it comes; the failure report and
// the history are checked once at the end, for the case as a whole.
TEST_P(RouteCase, Answers) {
  const Case& c = theCase();
  for (const Exchange& exchange : c.exchanges) {
    const std::string what = exchange.method + " " + exchange.path + " " + exchange.body;
    // The captured output keeps growing, so the length before the request marks where its own log
    // line begins. Without it, the second of two requests with the same status could pass on the
    // line of the first.
    const std::size_t logged = out_.contents().size();
    const Answer answer = serve(exchange.method, exchange.path, exchange.body);
    EXPECT_EQ(answer.status, exchange.status) << what;
    // The separate PostgreSQL body counts only when the case sets one; otherwise both stores are
    // held to the same bytes.
    EXPECT_EQ(answer.body, store_.isPostgres() && exchange.postgresAnswer ? *exchange.postgresAnswer
                                                                          : exchange.answer)
        << what;
    if (!answer.body.empty()) {
      const std::string* type = answer.sink.field("Content-Type");
      // An assertion that ends the test, because the next line dereferences the pointer.
      ASSERT_NE(type, nullptr) << what;
      EXPECT_EQ(*type, "application/json; charset=utf-8") << what;
    }
    // The request log has its line, with the status, whatever the answer.
    EXPECT_THAT(out_.contents().substr(logged),
                HasSubstr("| " + std::to_string(exchange.status) + " |"))
        << what;
  }
  const std::string& report = store_.isPostgres() ? c.postgresReport : c.sqliteReport;
  // A case has to give both reports or neither. With just one given, the other store would be
  // checked for an empty text, which is found in any output, and a missing report would go
  // unnoticed.
  if (c.sqliteReport.empty() && c.postgresReport.empty()) {
    EXPECT_EQ(err_.contents(), "");
  } else {
    EXPECT_THAT(err_.contents(), HasSubstr(report));
  }
  if (c.history) {
    EXPECT_EQ(history(), *c.history);
  }
}

// Every case is run on every store under test. The generated name joins the store's name and the
// case's name, so case names have to be unique across the three lists and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, RouteCase,
                         testing::Combine(testing::ValuesIn(support::storesUnderTest()),
                                          testing::ValuesIn(allCases())),
                         [](const testing::TestParamInfo<RouteCase::ParamType>& info) {
                           return support::storeName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// --- More cases on either store

class EitherStore : public Serving, public testing::WithParamInterface<StoreKind> {
 protected:
  EitherStore() : Serving(GetParam()) {}
};

// The report's trace starts where the handler raised the failure, not in the recovery stage.
TEST_P(EitherStore, FailureTraceStartsInTheHandler) {
  // Dropped after SetUp() has loaded the tables and registered the routes, so the failure arises
  // while the request is being served.
  exec("DROP TABLE activities");
  EXPECT_EQ(serve("GET", "/getTasks").status, 500);
  const std::string report = err_.contents();
  const std::size_t trace = report.find(missingTable(GetParam(), "activities"));
  ASSERT_NE(trace, std::string::npos) << report;
  // The database's message ends its line and the trace follows. The slice below runs from this
  // newline to the next one; if there is no next one, the count is huge and substr stops at the
  // end of the report.
  const std::size_t lineEnd = report.find('\n', trace);
  ASSERT_NE(lineEnd, std::string::npos) << report;
  // The first entry after the failure's text names the handler's source line.
  const std::string firstEntry = report.substr(lineEnd, report.find('\n', lineEnd + 1) - lineEnd);
  EXPECT_THAT(firstEntry, HasSubstr("src/handlers/handlers.cc:")) << report;
  // The report quotes the function's name and the text of the source line that threw. Rewording or
  // reformatting that statement in the handler means changing this expectation with it.
  EXPECT_THAT(report, HasSubstr("\tgetTasks: if (!rows.ok()) throw web::HandlerFailure")) << report;
}

// Each thread posts under its own uid and numbers its tasks from 0 to 24, so the 8 * 25 = 200
// completions all differ. The count of answers with 200 and the count of distinct rows must both
// come to 200, so a completion that was acknowledged but lost would show.
TEST_P(EitherStore, ConcurrentCompletionsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "{\"uid\": \"" + std::to_string(t) + "\", \"tid\": \"" +
                                 std::to_string(i) + "\", \"pointsGained\": 1}";
        if (serve("POST", "/completeTask", body).status == 200) ++ok;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // The slash keeps the two parts apart: uid 1 with task 12 and uid 11 with task 2 would otherwise
  // join to the same text.
  EXPECT_EQ(store_.rows("SELECT count(DISTINCT uid || '/' || taskid) FROM history"),
            (std::vector<std::string>{std::to_string(kThreads * kEach)}));
  // The SQLite pool keeps at most 2 connections idle.
  if (!store_.isPostgres()) {
    // All requests have finished by now, so any connection of the handle that is still open is an
    // idle one.
    EXPECT_LE(handle_->openConnections(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EitherStore, testing::ValuesIn(support::storesUnderTest()),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           return support::storeName(info.param);
                         });

// --- The SQLite file only

class HandlersTest : public Serving {
 protected:
  HandlersTest() : Serving(StoreKind::kSqlite) {}
};

// Empty texts are bound as TEXT, which SQLite tells from NULL and from a blob.
TEST_F(HandlersTest, OmittedKeysAreStoredAsText) {
  EXPECT_EQ(serve("POST", "/completeTask", R"({"uid": "1"})").status, 200);
  EXPECT_EQ(serve("POST", "/completeTask", "null").status, 200);
  EXPECT_EQ(store_.rows("SELECT typeof(taskid), typeof(time), pointsGained FROM history"),
            (std::vector<std::string>{"text|text|0", "text|text|0"}));
}

TEST_F(HandlersTest, AffinityOfTheHistoryColumnsApplies) {
  // Replaces the loaded table with one whose uid is an integer column. The uid arrives as the text
  // "12", and the column's affinity turns it into the integer 12, which typeof makes visible.
  exec("DROP TABLE history");
  exec("CREATE TABLE history (uid INTEGER, taskid TEXT, time TEXT, pointsGained INTEGER)");
  EXPECT_EQ(serve("POST", "/completeTask", R"({"uid": "12", "pointsGained": -3})").status, 200);
  EXPECT_EQ(store_.rows("SELECT typeof(uid), uid, pointsGained FROM history"),
            (std::vector<std::string>{"integer|12|-3"}));
}

// A second SQLite connection, as another process would hold it, keeps the write lock.
class ExclusiveLock {
 public:
  // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first
  // statement. When the constructor returns, a writer on another connection is already shut out.
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveLock() {
    release();
    sqlite3_close(db_);
  }
  // The transaction wrote nothing, so the commit just gives up the lock. The flag makes a second
  // call harmless, which the destructor needs after a test has released the lock itself.
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

TEST_F(HandlersTest, CompletionWaitsForALockReleasedWithinTheBusyTimeout) {
  ExclusiveLock lock(store_.sqlitePath());
  // The request runs on the test's own thread and blocks there until the lock is gone, so another
  // thread has to release it. The 700 milliseconds are far below the wait of about five seconds
  // that the next test measures.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    lock.release();
  });
  const Answer answer = serve("POST", "/completeTask", R"({"uid": "1"})");
  // Joined before the row count, and before the lock is destroyed at the end of the test, so the
  // two threads do not use the lock object at the same time.
  releaser.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(store_.rows("SELECT count(*) FROM history"), (std::vector<std::string>{"1"}));
}

TEST_F(HandlersTest, CompletionGivesUpOnALockHeldPastTheBusyTimeout) {
  ExclusiveLock lock(store_.sqlitePath());
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = serve("POST", "/completeTask", R"({"uid": "1"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Released before the rows are counted, so that the count does not run into the same lock.
  lock.release();
  EXPECT_EQ(answer.status, 304);
  EXPECT_EQ(answer.body, "");
  // An immediate refusal would give the same 304 and empty body, so the elapsed time is what
  // proves the wait. The bound leaves half a second of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));  // It did wait, about five seconds.
  EXPECT_EQ(store_.rows("SELECT count(*) FROM history"), (std::vector<std::string>{"0"}));
}

// --- The database directory

TEST(HandlersWithoutDirectory, FailUntilTheDatabaseAppearsThenHeal) {
  // A complete database is built at a path of its own first, so that it can later be put in place
  // by a plain copy.
  const ScratchDb prepared(
      support::tallySchema("INSERT INTO users VALUES ('alice', 'secret', '1', 'admin'), "
                           "('bob', 'Hunter2', '2', 'user');"));
  const std::filesystem::path dir = prepared.dir() / "later";
  // Neither the directory nor the file exists yet, and creating the handle has to work regardless;
  // the failure is expected from the requests.
  store::Handle handle(store::sqlite::makeBackend((dir / "data.db").string()));
  CapturedFd out, err;
  logs::Console console({logs::Mode::kRelease, out.fd(), err.fd(), false});
  web::Engine engine(console);
  handlers::registerRoutes(engine, handle);
  // The fixture's serve() is of no use here, since its store is loaded before the first request.
  // Only the status is returned, as the bodies are covered by the table of cases.
  const auto serve = [&](std::string_view method, std::string_view path, std::string_view body) {
    support::TestRequest in(method, path, body, "127.0.0.1:1");
    RecordingSink sink;
    engine.serve(in.request, sink);
    return sink.status;
  };
  EXPECT_EQ(serve("GET", "/getTasks", ""), 500);
  EXPECT_EQ(serve("POST", "/login", "{}"), 500);
  // A completion answers 304 for this store failure too, as it does for a refused row, while the
  // other two endpoints answer 500.
  EXPECT_EQ(serve("POST", "/completeTask", "{}"), 304);
  EXPECT_THAT(err.contents(), HasSubstr("unable to open database file: no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir));  // Nothing is created on the way.

  // The same handle, engine and routes go on being used, so the answers below show that a failed
  // open is not remembered and the next request tries again.
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(prepared.path(), dir / "data.db");
  EXPECT_EQ(serve("GET", "/getTasks", ""), 200);
  EXPECT_EQ(serve("POST", "/login", R"({"name": "alice", "password": "secret"})"), 200);
  // An empty object is a valid completion: it stores a row of empty texts and zero, which shows
  // that the copied file can be written as well as read.
  EXPECT_EQ(serve("POST", "/completeTask", "{}"), 200);
}

}  // namespace
