// tests/handlers/handlers_test.cc
// The three endpoints through the engine, on small scratch databases.
#include "handlers/handlers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/sqlite/backend.h"
#include "support/captured_fd.h"
#include "support/recording_sink.h"
#include "support/scratch_db.h"
#include "support/test_request.h"

namespace {

using support::CapturedFd;
using support::RecordingSink;
using support::ScratchDb;
using testing::HasSubstr;

const std::string kSchema = support::tallySchema(
    "INSERT INTO users VALUES ('alice', 'secret', '1', 'admin'), ('bob', 'Hunter2', '2', 'user');");

struct Answer {
  int status = 0;
  std::string body;
  const std::string* contentType = nullptr;
  RecordingSink sink;
};

class HandlersTest : public testing::Test {
 protected:
  explicit HandlersTest(std::string_view schema = kSchema) : db_(schema) {}

  void SetUp() override { handlers::registerRoutes(engine_, handle_); }

  Answer serve(std::string_view method, std::string_view path, std::string_view body = {}) {
    support::TestRequest in(method, path, body);
    Answer answer;
    engine_.serve(in.request, answer.sink);
    answer.status = answer.sink.status;
    answer.body = answer.sink.body;
    return answer;
  }

  void exec(std::string_view sql) { db_.exec(sql); }

  ScratchDb db_;
  store::Handle handle_{store::sqlite::makeBackend(db_.path())};
  CapturedFd out_, err_;
  logs::Console console_{{logs::Mode::kRelease, out_.fd(), err_.fd(), false}};
  web::Engine engine_{console_};
};

std::string loginInputJson(std::string_view name, std::string_view password) {
  return "{\n    \"name\": \"" + std::string(name) + "\",\n    \"password\": \"" +
         std::string(password) + "\"\n}";
}

std::string taskJson(std::string_view indent, std::string_view tid, std::string_view name,
                     long points) {
  const std::string in(indent);
  return in + "{\n" + in + "    \"tid\": \"" + std::string(tid) + "\",\n" + in +
         "    \"name\": \"" + std::string(name) + "\",\n" + in +
         "    \"points\": " + std::to_string(points) + "\n" + in + "}";
}

// --- GET /getTasks

TEST_F(HandlersTest, EmptyActivitiesGiveNullTasks) {
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"tasks\": null\n}");
  ASSERT_NE(answer.sink.field("Content-Type"), nullptr);
  EXPECT_EQ(*answer.sink.field("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HandlersTest, TasksInTableOrder) {
  exec("INSERT INTO activities VALUES ('3', 'run', 10), ('1', 'read', 5), ('2', 'cook', 8)");
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"tasks\": [\n" + taskJson("        ", "3", "run", 10) + ",\n" +
                             taskJson("        ", "1", "read", 5) + ",\n" +
                             taskJson("        ", "2", "cook", 8) + "\n    ]\n}");
}

TEST_F(HandlersTest, UnreadableRowAnswersTheBareListBeforeIt) {
  const struct {
    std::string_view rows;
    std::string_view body;
  } cases[] = {
      {"(NULL, 'a', 1), ('2', 'b', 2)", "null"},
      {"('1', 'a', 1), ('2', 'b', 2), ('3', NULL, 3)", ""},  // Filled in below: two tasks.
      {"('1', 'a', 'abc')", "null"},
      {"('1', 'a', 2.5)", "null"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM activities");
    exec("INSERT INTO activities VALUES " + std::string(c.rows));
    const Answer answer = serve("GET", "/getTasks");
    EXPECT_EQ(answer.status, 404) << c.rows;
    const std::string expected = c.body.empty() ? "[\n" + taskJson("    ", "1", "a", 1) + ",\n" +
                                                      taskJson("    ", "2", "b", 2) + "\n]"
                                                : std::string(c.body);
    EXPECT_EQ(answer.body, expected) << c.rows;
  }
}

TEST_F(HandlersTest, PointsConvertFromRealAndText) {
  exec("INSERT INTO activities VALUES (7, 'a', 5.0), ('b', 'b', '+5'), ('c', 'c', '007')");
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\n    \"tasks\": [\n" + taskJson("        ", "7", "a", 5) + ",\n" +
                             taskJson("        ", "b", "b", 5) + ",\n" +
                             taskJson("        ", "c", "c", 7) + "\n    ]\n}");
}

TEST_F(HandlersTest, WrongColumnCountFailsEveryRow) {
  for (const std::string_view table :
       {"CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER, extra TEXT)",
        "CREATE TABLE activities (tid TEXT, name TEXT)"}) {
    exec("DROP TABLE activities");
    exec(table);
    EXPECT_EQ(serve("GET", "/getTasks").body, "{\n    \"tasks\": null\n}") << table;
    exec(std::string_view(table).find("extra") != std::string_view::npos
             ? "INSERT INTO activities VALUES ('1', 'a', 1, 'x')"
             : "INSERT INTO activities VALUES ('1', 'a')");
    const Answer answer = serve("GET", "/getTasks");
    EXPECT_EQ(answer.status, 404) << table;
    EXPECT_EQ(answer.body, "null") << table;
  }
}

TEST_F(HandlersTest, MissingActivitiesTableIsAHandlerFailure) {
  exec("DROP TABLE activities");
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_THAT(err_.contents(), HasSubstr("no such table: activities"));
  EXPECT_THAT(out_.contents(), HasSubstr(" 500 "));
}

TEST_F(HandlersTest, QueryAndBodyOfATaskListAreIgnored) {
  exec("INSERT INTO activities VALUES ('1', 'a', 1)");
  const std::string plain = serve("GET", "/getTasks").body;
  EXPECT_EQ(serve("GET", "/getTasks", "{\"junk\": [").body, plain);
}

// --- POST /login

TEST_F(HandlersTest, LoginAnswersTheUserInItsKeyOrder) {
  const Answer answer = serve("POST", "/login", R"({"name": "alice", "password": "secret"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            "{\n    \"uid\": \"1\",\n    \"name\": \"alice\",\n    \"password\": \"secret\",\n"
            "    \"role\": \"admin\"\n}");
}

TEST_F(HandlersTest, FailedLoginsEchoTheSubmittedRecord) {
  const struct {
    std::string_view body, name, password;
  } cases[] = {
      {R"({"name": "nobody", "password": "secret"})", "nobody", "secret"},
      {R"({"name": "alice", "password": "wrong"})", "alice", "wrong"},
      {R"({"name": "alice", "password": "Secret"})", "alice", "Secret"},
      {R"({"name": "alice", "password": "secret "})", "alice", "secret "},
      {R"({"name": "alice", "password": "secre"})", "alice", "secre"},
      {R"({"name": "Alice", "password": "secret"})", "Alice", "secret"},
      {R"({"name": "alice"})", "alice", ""},
      {R"({"password": "secret", "role": "admin"})", "", "secret"},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    const Answer answer = serve("POST", "/login", c.body);
    EXPECT_EQ(answer.status, 404) << c.body;
    EXPECT_EQ(answer.body, loginInputJson(c.name, c.password)) << c.body;
  }
}

TEST_F(HandlersTest, UndecodableLoginAnswers406WithWhatWasRead) {
  const struct {
    std::string_view body, name, password;
  } cases[] = {
      {"", "", ""},
      {"not json", "", ""},
      {R"({"name": "alice", "password": )", "", ""},
      {R"({"name": 5, "password": "x"})", "", "x"},
      {R"(["alice"])", "", ""},
  };
  for (const auto& c : cases) {
    const Answer answer = serve("POST", "/login", c.body);
    EXPECT_EQ(answer.status, 406) << c.body;
    EXPECT_EQ(answer.body, loginInputJson(c.name, c.password)) << c.body;
  }
}

TEST_F(HandlersTest, OnlyTheFirstUserOfANameIsCompared) {
  exec("DROP INDEX IF EXISTS users_by_name");
  exec("INSERT INTO users VALUES ('alice', 'other', '9', 'user')");
  EXPECT_EQ(serve("POST", "/login", R"({"name": "alice", "password": "other"})").status, 404);
  EXPECT_EQ(serve("POST", "/login", R"({"name": "alice", "password": "secret"})").status, 200);
}

TEST_F(HandlersTest, StoredValuesConvertBeforeTheComparison) {
  exec(
      "INSERT INTO users VALUES ('carol', 1234, 7, 'user'), ('dave', 'pw', '4', NULL),"
      " ('erin', '', '5', 'user'), ('', '', '6', 'guest')");
  const Answer carol = serve("POST", "/login", R"({"name": "carol", "password": "1234"})");
  EXPECT_EQ(carol.status, 200);
  EXPECT_THAT(carol.body, HasSubstr("\"uid\": \"7\""));
  EXPECT_EQ(serve("POST", "/login", R"({"name": "dave", "password": "pw"})").status, 404);
  EXPECT_EQ(serve("POST", "/login", R"({"name": "erin"})").status, 200);
  EXPECT_EQ(serve("POST", "/login", "null").status, 200);  // The empty name and password.
}

TEST_F(HandlersTest, UsersTableWithFiveColumnsFailsEveryLogin) {
  exec("DROP TABLE users");
  exec("CREATE TABLE users (name TEXT, password TEXT, uid TEXT, role TEXT, extra TEXT)");
  exec("INSERT INTO users VALUES ('alice', 'secret', '1', 'admin', 'x')");
  EXPECT_EQ(serve("POST", "/login", R"({"name": "alice", "password": "secret"})").status, 404);
}

TEST_F(HandlersTest, MissingUsersTableIsAHandlerFailure) {
  exec("DROP TABLE users");
  const Answer answer = serve("POST", "/login", R"({"name": "alice", "password": "secret"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_THAT(err_.contents(), HasSubstr("no such table: users"));
}

// The report's trace starts where the handler raised the failure, not in the recovery stage.
TEST_F(HandlersTest, FailureTraceStartsInTheHandler) {
  exec("DROP TABLE activities");
  EXPECT_EQ(serve("GET", "/getTasks").status, 500);
  const std::string report = err_.contents();
  const std::size_t trace = report.find("no such table: activities\n");
  ASSERT_NE(trace, std::string::npos) << report;
  // The first entry after the failure's text names the handler's source line.
  const std::string firstEntry =
      report.substr(trace, report.find('\n', report.find('\n', trace) + 1) - trace);
  EXPECT_THAT(firstEntry, HasSubstr("src/handlers/handlers.cc:")) << report;
  EXPECT_THAT(report, HasSubstr("\tgetTasks: if (!rows.ok()) throw web::HandlerFailure")) << report;
}

// --- POST /completeTask

std::string historyJson(std::string_view uid, std::string_view tid, std::string_view time,
                        long points) {
  return "{\n    \"uid\": \"" + std::string(uid) + "\",\n    \"tid\": \"" + std::string(tid) +
         "\",\n    \"time\": \"" + std::string(time) +
         "\",\n    \"pointsGained\": " + std::to_string(points) + "\n}";
}

TEST_F(HandlersTest, CompletionStoresOneRowAndEchoes) {
  const Answer answer =
      serve("POST", "/completeTask",
            R"({"uid": "1", "tid": "2", "time": "yesterday", "pointsGained": 10, "extra": true})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, historyJson("1", "2", "yesterday", 10));
  EXPECT_EQ(db_.rows("SELECT uid, taskid, time, pointsGained FROM history"),
            (std::vector<std::string>{"1|2|yesterday|10"}));
}

TEST_F(HandlersTest, OmittedKeysAreStoredAsEmptyTextAndZero) {
  EXPECT_EQ(serve("POST", "/completeTask", R"({"uid": "1"})").body, historyJson("1", "", "", 0));
  EXPECT_EQ(serve("POST", "/completeTask", "null").body, historyJson("", "", "", 0));
  EXPECT_EQ(db_.rows("SELECT typeof(taskid), typeof(time), pointsGained FROM history"),
            (std::vector<std::string>{"text|text|0", "text|text|0"}));
}

TEST_F(HandlersTest, UndecodableCompletionStoresNothing) {
  const Answer answer = serve("POST", "/completeTask", R"({"uid": "1", "pointsGained": "5"})");
  EXPECT_EQ(answer.status, 406);
  EXPECT_EQ(answer.body, historyJson("1", "", "", 0));
  EXPECT_EQ(serve("POST", "/completeTask", "").status, 406);
  EXPECT_TRUE(db_.rows("SELECT * FROM history").empty());
}

TEST_F(HandlersTest, FailedWritesAnswer304WithoutBody) {
  exec("CREATE UNIQUE INDEX once ON history (uid, taskid)");
  const std::string report = R"({"uid": "1", "tid": "2", "time": "t", "pointsGained": 1})";
  EXPECT_EQ(serve("POST", "/completeTask", report).status, 200);
  const Answer twice = serve("POST", "/completeTask", report);
  EXPECT_EQ(twice.status, 304);
  EXPECT_EQ(twice.body, "");
  EXPECT_EQ(db_.rows("SELECT count(*) FROM history"), (std::vector<std::string>{"1"}));

  exec("DROP TABLE history");
  const Answer missing = serve("POST", "/completeTask", report);
  EXPECT_EQ(missing.status, 304);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(err_.contents(), "");  // Not a handler failure.
}

TEST_F(HandlersTest, AffinityOfTheHistoryColumnsApplies) {
  exec("DROP TABLE history");
  exec("CREATE TABLE history (uid INTEGER, taskid TEXT, time TEXT, pointsGained INTEGER)");
  EXPECT_EQ(serve("POST", "/completeTask", R"({"uid": "12", "pointsGained": -3})").status, 200);
  EXPECT_EQ(db_.rows("SELECT typeof(uid), uid, pointsGained FROM history"),
            (std::vector<std::string>{"integer|12|-3"}));
}

TEST_F(HandlersTest, ConcurrentCompletionsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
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
  EXPECT_EQ(db_.rows("SELECT count(DISTINCT uid || '/' || taskid) FROM history"),
            (std::vector<std::string>{std::to_string(kThreads * kEach)}));
  EXPECT_LE(handle_.openConnections(), 2u);
}

// A second SQLite connection, as another process would hold it, keeps the write lock.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveLock() {
    release();
    sqlite3_close(db_);
  }
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

TEST_F(HandlersTest, CompletionWaitsForALockReleasedWithinTheBusyTimeout) {
  ExclusiveLock lock(db_.path());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    lock.release();
  });
  const Answer answer = serve("POST", "/completeTask", R"({"uid": "1"})");
  releaser.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(db_.rows("SELECT count(*) FROM history"), (std::vector<std::string>{"1"}));
}

TEST_F(HandlersTest, CompletionGivesUpOnALockHeldPastTheBusyTimeout) {
  ExclusiveLock lock(db_.path());
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = serve("POST", "/completeTask", R"({"uid": "1"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  lock.release();
  EXPECT_EQ(answer.status, 304);
  EXPECT_EQ(answer.body, "");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));  // It did wait, about five seconds.
  EXPECT_EQ(db_.rows("SELECT count(*) FROM history"), (std::vector<std::string>{"0"}));
}

// --- The database directory

TEST(HandlersWithoutDirectory, FailUntilTheDatabaseAppearsThenHeal) {
  const ScratchDb prepared(kSchema);
  const std::filesystem::path dir = prepared.dir() / "later";
  store::Handle handle(store::sqlite::makeBackend((dir / "data.db").string()));
  CapturedFd out, err;
  logs::Console console({logs::Mode::kRelease, out.fd(), err.fd(), false});
  web::Engine engine(console);
  handlers::registerRoutes(engine, handle);
  const auto serve = [&](std::string_view method, std::string_view path, std::string_view body) {
    support::TestRequest in(method, path, body, "127.0.0.1:1");
    RecordingSink sink;
    engine.serve(in.request, sink);
    return sink.status;
  };
  EXPECT_EQ(serve("GET", "/getTasks", ""), 500);
  EXPECT_EQ(serve("POST", "/login", "{}"), 500);
  EXPECT_EQ(serve("POST", "/completeTask", "{}"), 304);
  EXPECT_THAT(err.contents(), HasSubstr("unable to open database file: no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir));  // Nothing is created on the way.

  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(prepared.path(), dir / "data.db");
  EXPECT_EQ(serve("GET", "/getTasks", ""), 200);
  EXPECT_EQ(serve("POST", "/login", R"({"name": "alice", "password": "secret"})"), 200);
  EXPECT_EQ(serve("POST", "/completeTask", "{}"), 200);
}

}  // namespace
