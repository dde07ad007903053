// tests/e2e/tally_test.cc
// The real binary: start-up and exit statuses, a demo database served over loopback, a
// database directory that appears while tally runs, large heads, what tally keeps after
// every descriptor it may open was taken, and the operator's faults it heals from without a
// restart (the file replaced, read-only for a while, the log reader gone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/http_client.h"
#include "support/port_blocker.h"
#include "support/private_network.h"
#include "support/tally_process.h"
#include "support/test_store.h"

namespace {

using support::HttpClient;
using support::StoreKind;
using support::TallyProcess;
using support::TempDir;
using support::TestStore;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr std::uint16_t kPort = 8080;

// Port 8080 is fixed: where the machine allows it, these tests get a network of their own.
const auto* const kPrivateNetwork =
    testing::AddGlobalTestEnvironment(new support::PrivateNetworkEnvironment("port 8080"));

// The first column of the first row of `sql` on the file at `path`, as text ("" for none);
// `sql` may change the file.
std::string sqlOne(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string completion(int points) {
  const std::string body =
      R"({"uid": "1", "tid": "2", "pointsGained": )" + std::to_string(points) + "}";
  return "POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr std::string_view kGetTasks = "GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n";

std::optional<support::HttpAnswer> request(std::string_view raw) {
  HttpClient client(kPort);
  if (!client.connected() || !client.send(raw)) return std::nullopt;
  return client.readAnswer();
}

TEST(Startup, UnknownModeExitsWithStatus2BeforeListening) {
  for (const std::string value : {"Release", "verbose", "DEBUG", "test "}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", value}});
    EXPECT_EQ(tally.waitForExit(), 2) << value;
    EXPECT_THAT(tally.err(), HasSubstr("\"" + value + "\"")) << value;
    EXPECT_THAT(tally.err(), HasSubstr("debug, release, test")) << value;
    EXPECT_EQ(tally.out(), "") << value;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "database")) << value;
  }
}

TEST(Startup, UnreadableConnectionMemoryExitsWithStatus2BeforeListening) {
  for (const std::string value : {"lots", "1.5G", "256MB"}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_CONNECTION_MEMORY", value}});
    EXPECT_EQ(tally.waitForExit(), 2) << value;
    EXPECT_THAT(tally.err(), HasSubstr("TALLY_CONNECTION_MEMORY=\"" + value + "\" is not a size"))
        << value;
    EXPECT_EQ(tally.out(), "") << value;
  }
}

TEST(Startup, TakenPortEndsWithStatus1AndSaysWhy) {
  support::PortBlocker blocker(kPort);
  ASSERT_TRUE(blocker.bound()) << "something else holds port 8080";
  const std::string reason = "listen tcp 127.0.0.1:8080: bind: address already in use\n";
  {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "debug"}});
    EXPECT_EQ(tally.waitForExit(), 1);
    EXPECT_THAT(tally.out(), HasSubstr("Listening and serving HTTP on localhost:8080\n"));
    EXPECT_EQ(tally.err(), "[tally-debug] [ERROR] " + reason);
  }
  for (const std::string mode : {"release", "test"}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", mode}});
    EXPECT_EQ(tally.waitForExit(), 1) << mode;
    EXPECT_EQ(tally.out(), "") << mode;
    EXPECT_EQ(tally.err(), reason) << mode;
  }
}

TEST(Startup, DebugModeWritesTheStartUpMessagesInOrder) {
  TempDir dir;
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", ""}});  // Unset: debug.
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  EXPECT_EQ(tally.out(),
            "[tally-debug] [WARNING] Creating the engine instance with the request log and the "
            "failure recovery already attached.\n"
            "\n"
            "[tally-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
            "production.\n"
            " - using env:\texport TALLY_MODE=release\n"
            " - using code:\tset TALLY_MODE=release in the service's environment (see README, "
            "\"Modes\")\n"
            "\n"
            "[tally-debug] POST   /login                    --> handlers.login (3 handlers)\n"
            "[tally-debug] GET    /getTasks                 --> handlers.getTasks (3 handlers)\n"
            "[tally-debug] POST   /completeTask             --> handlers.completeTask (3 "
            "handlers)\n"
            "[tally-debug] [WARNING] You trusted all proxies, this is NOT safe. We recommend you "
            "to set a value.\n"
            "Please check README, section \"Running behind a proxy\" for details.\n"
            "[tally-debug] Listening and serving HTTP on localhost:8080\n");

  // No database directory: the failure report carries the request dump in debug mode.
  const auto failed =
      request("GET /getTasks HTTP/1.1\r\nHost: localhost\r\nCookie: session=abc\r\n\r\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_THAT(tally.err(), HasSubstr("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n"
                                     "Cookie: *\r\n\r\n"));
  EXPECT_THAT(tally.out(), HasSubstr("| 500 |"));
}

TEST(Startup, ReleaseModeWritesNothingButTheRequestLog) {
  for (const std::string mode : {"release", "test"}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", mode}});
    ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
    EXPECT_EQ(tally.out(), "") << mode;
    ASSERT_TRUE(request("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(tally.out(), StartsWith("[tally] ")) << mode;
    EXPECT_THAT(tally.out(), HasSubstr("| 404 |")) << mode;
    EXPECT_EQ(tally.err(), "") << mode;
  }
}

// The demo rows on the store of the test's parameter, and tally started on them.
class OnEitherStore : public testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { store_.loadDemo(); }

  std::map<std::string, std::string> environment() const {
    return {{"TALLY_MODE", "release"}, {"TALLY_DATABASE", store_.databaseSetting()}};
  }

  TestStore store_{GetParam()};
};

// The demo activities as GET /getTasks lists them.
std::string demoTasks() {
  const struct {
    std::string_view tid, name;
    int points;
  } tasks[] = {{"1", "read a chapter", 5},
               {"2", "go for a run", 10},
               {"3", "cook dinner", 8},
               {"4", "water the plants", 2},
               {"5", "practise an instrument", 7},
               {"6", "clean the kitchen", 6},
               {"7", "write in a journal", 3},
               {"8", "call a friend", 4},
               {"9", "learn ten words", 5},
               {"10", "tidy the desk", 2}};
  std::string body = "{\n    \"tasks\": [";
  for (const auto& task : tasks) {
    body += body.back() == '[' ? "\n" : ",\n";
    body += "        {\n            \"tid\": \"" + std::string(task.tid) +
            "\",\n            \"name\": \"" + std::string(task.name) +
            "\",\n            \"points\": " + std::to_string(task.points) + "\n        }";
  }
  return body + "\n    ]\n}";
}

TEST_P(OnEitherStore, DemoDatabaseIsServed) {
  TallyProcess tally(TALLY_BINARY, store_.workDir(), environment());
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();

  const auto tasks = request("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200);
  EXPECT_EQ(tasks->body, demoTasks());
  ASSERT_NE(tasks->header("Content-Type"), nullptr);
  EXPECT_EQ(*tasks->header("Content-Type"), "application/json; charset=utf-8");

  const std::string login = R"({"name": "alice", "password": "wonderland"})";
  const auto user = request("POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(login.size()) + "\r\n\r\n" + login);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_EQ(user->body,
            "{\n    \"uid\": \"1\",\n    \"name\": \"alice\",\n    \"password\": \"wonderland\",\n"
            "    \"role\": \"admin\"\n}");

  const std::string wrong = R"({"name": "alice", "password": "Wonderland"})";
  const auto refused = request("POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(wrong.size()) + "\r\n\r\n" + wrong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "{\n    \"name\": \"alice\",\n    \"password\": \"Wonderland\"\n}");

  const auto stored = request(completion(12));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body,
            "{\n    \"uid\": \"1\",\n    \"tid\": \"2\",\n    \"time\": \"\",\n"
            "    \"pointsGained\": 12\n}");
  EXPECT_EQ(store_.rows("SELECT uid, taskid, time, pointsGained FROM history"),
            (std::vector<std::string>{"1|2||12"}));

  const auto missing = request("GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");

  const std::string log = tally.out();
  EXPECT_THAT(log, HasSubstr("[tally] "));
  EXPECT_THAT(log, HasSubstr("\"/getTasks\""));
  EXPECT_THAT(log, HasSubstr("\"/nope\""));
  EXPECT_THAT(tally.err(), Not(HasSubstr("panic recovered")));  // No failure report.
}

TEST(Serving, MissingDatabaseDirectoryFailsThenHealsWithoutRestart) {
  TempDir dir;
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();

  const auto failed = request("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  ASSERT_NE(failed->header("Content-Length"), nullptr);
  EXPECT_EQ(*failed->header("Content-Length"), "0");
  EXPECT_EQ(failed->body, "");
  EXPECT_THAT(tally.err(), HasSubstr("unable to open database file: no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "database"));

  support::makeDemoDatabase(dir.path());
  const auto healed = request("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->status, 200);
}

// Another program holds the file's exclusive lock past the busy timeout after tally's
// connections have read the schema: each route answers as it does when a lone request meets
// the lock, once SQLite's wait for it has run out.
TEST(Serving, LockHeldByAnotherProgramPastTheBusyTimeout) {
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  const std::string login = R"({"name": "alice", "password": "wonderland"})";
  const std::string loginRequest =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(login.size()) +
      "\r\n\r\n" + login;
  HttpClient client(kPort);
  ASSERT_TRUE(client.connected());
  for (const std::string& warm : {loginRequest, std::string(kGetTasks)}) {
    ASSERT_TRUE(client.send(warm));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }

  sqlite3* holder = nullptr;  // Released only once every answer below has arrived.
  ASSERT_EQ(sqlite3_open((dir.path() / "database" / "data.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const struct {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {loginRequest, 404, "{\n    \"name\": \"alice\",\n    \"password\": \"wonderland\"\n}"},
      {std::string(kGetTasks), 500, ""},
      {completion(5), 304, ""},
  };
  std::vector<std::string> reportsAfter;
  for (const auto& c : cases) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(c.raw));
    const auto answer = client.readAnswer();
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(answer) << c.raw.substr(0, 20) << ": " << client.error();
    EXPECT_EQ(answer->status, c.status) << c.raw.substr(0, 20);
    EXPECT_EQ(answer->body, c.body) << c.raw.substr(0, 20);
    EXPECT_GE(waited, std::chrono::milliseconds(4500)) << c.raw.substr(0, 20);
    reportsAfter.push_back(tally.err());
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  // Only the task list's query that could not step is a handler failure.
  EXPECT_EQ(reportsAfter[0], "");
  EXPECT_THAT(reportsAfter[1], HasSubstr("database is locked"));
  EXPECT_EQ(sqlOne(dir.path() / "database" / "data.db", "SELECT count(*) FROM history"), "0");
  ASSERT_TRUE(client.send(loginRequest));
  const auto healed = client.readAnswer();
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->status, 200);
}

TEST_P(OnEitherStore, ManyKeepAliveClientsAreAllServed) {
  TallyProcess tally(TALLY_BINARY, store_.workDir(), environment());
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();

  constexpr int kClients = 64;
  constexpr int kRequests = 20;
  std::atomic<int> served{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client(kPort);
      if (!client.connected()) return;
      for (int i = 0; i < kRequests; ++i) {
        const std::string body = "{\"uid\": \"" + std::to_string(c) + "\", \"tid\": \"" +
                                 std::to_string(i) + "\", \"pointsGained\": 1}";
        const std::string raw = i % 2 == 0
                                    ? "GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n"
                                    : "POST /completeTask HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!client.send(raw)) return;
        const auto answer = client.readAnswer();
        if (!answer) return;
        if (answer->status != 200) {
          std::lock_guard lock(failuresMutex);
          failures.push_back(raw.substr(0, 20) + " -> " + std::to_string(answer->status));
          continue;
        }
        ++served;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(served.load(), kClients * kRequests);
  EXPECT_THAT(failures, testing::IsEmpty()) << tally.err().substr(0, 2000);
  EXPECT_EQ(store_.rows("SELECT count(*) FROM history"),
            (std::vector<std::string>{std::to_string(kClients * kRequests / 2)}));
}

INSTANTIATE_TEST_SUITE_P(Stores, OnEitherStore, testing::ValuesIn(support::storesUnderTest()),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           return support::storeName(info.param);
                         });

// The library's field store keeps no field over 64 KiB: a larger one was refused with 431.
TEST(Serving, HeaderFieldsBeyond64KiBAreServed) {
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();

  const auto tasks =
      request("GET /getTasks HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(65'534, 'b') +
              "\r\n\r\n");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200);

  const std::string login = R"({"name": "alice", "password": "wonderland"})";
  const auto user = request(
      "POST /login HTTP/1.1\r\nHost: localhost\r\nCookie: session=" + std::string(100'000, 'c') +
      "\r\nContent-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_THAT(user->body, HasSubstr("\"name\": \"alice\""));
}

// The undefined-behaviour sanitizer checks that an object's memory is readable through a pipe
// of its own; in a tally with no descriptor left that check fails and reports a fault that is
// not there.
#ifdef TALLY_UNDEFINED_SANITIZER
#define SKIP_UNDER_UNDEFINED_SANITIZER() \
  GTEST_SKIP() << "needs descriptors the undefined-behaviour sanitizer takes; runs in release"
#else
#define SKIP_UNDER_UNDEFINED_SANITIZER() (void)0
#endif

// Sets the soft open-file limit of the running tally (which raises it only at start);
// returns the one it had.
rlim_t setOpenFiles(const TallyProcess& tally, rlim_t soft) {
  rlimit limit{};
  EXPECT_EQ(::prlimit(tally.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  const rlim_t old = limit.rlim_cur;
  limit.rlim_cur = soft;
  EXPECT_EQ(::prlimit(tally.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  return old;
}

// Adds `count` connected clients to `clients`, then waits until tally reports that
// accepting paused; false (with a failure) when a connect fails or 20 s pass first.
bool connectUntilPaused(const TallyProcess& tally, int count,
                        std::vector<std::unique_ptr<HttpClient>>& clients) {
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<HttpClient>(kPort));
    if (!clients.back()->connected()) {
      ADD_FAILURE() << clients.back()->error();
      return false;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tally.err().find("too many open files") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "accepting did not pause:\n" << tally.err();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Leaves tally room for one connection and no reserve, connects more clients, and waits
// until it reports that accepting paused: the first client's connection then holds the last
// descriptor. `whileFull` runs then, with that client; the clients leave after it, and the
// limit is put back.
void exhaustDescriptors(TallyProcess& tally, const std::function<void(HttpClient&)>& whileFull) {
  rlim_t open = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(tally.pid()) + "/fd";
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fds)) ++open;
  const rlim_t saved = setOpenFiles(tally, open + 1);
  {
    std::vector<std::unique_ptr<HttpClient>> clients;
    ASSERT_TRUE(connectUntilPaused(tally, 3, clients));
    whileFull(*clients.front());  // The first client was accepted.
  }
  setOpenFiles(tally, saved);
}

// Sends `raw` on fresh connections until one is answered: after the clients of
// exhaustDescriptors() left, tally accepts again after its back-off.
std::optional<support::HttpAnswer> requestOnceFree(std::string_view raw) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (auto answer = request(raw)) return answer;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The local time stamps in `text` ("2026/01/31 - 13:05:09" or "2026/01/31 13:05:09") read in
// the zone `zone`, as seconds since the epoch.
std::vector<std::time_t> timeStamps(const std::string& text, const char* zone) {
  const char* saved = std::getenv("TZ");
  const std::string savedZone = saved ? saved : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  std::vector<std::time_t> stamps;
  const std::regex stamp(R"((\d{4})/(\d\d)/(\d\d)(?: - | )(\d\d):(\d\d):(\d\d))");
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it) {
    std::tm local{};
    local.tm_year = std::stoi((*it)[1]) - 1900;
    local.tm_mon = std::stoi((*it)[2]) - 1;
    local.tm_mday = std::stoi((*it)[3]);
    local.tm_hour = std::stoi((*it)[4]);
    local.tm_min = std::stoi((*it)[5]);
    local.tm_sec = std::stoi((*it)[6]);
    local.tm_isdst = -1;
    stamps.push_back(std::mktime(&local));
  }
  if (saved)
    ::setenv("TZ", savedZone.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  return stamps;
}

// The C library reads the zone at the first time stamp, and never again if that fails: with
// every descriptor taken before the first line, all lines after it were written in UTC.
TEST(Descriptors, TimeStampsKeepTheZoneAfterExhaustion) {
  SKIP_UNDER_UNDEFINED_SANITIZER();
  constexpr const char* kZone = "Europe/Berlin";
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "needs /usr/share/zoneinfo/Europe/Berlin (Debian package tzdata)";
  TempDir dir;
  const std::time_t started = std::time(nullptr);
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}, {"TZ", kZone}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  exhaustDescriptors(tally, [](HttpClient&) {});
  const auto missing = requestOnceFree("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const std::time_t ended = std::time(nullptr);

  const std::string log = tally.err() + tally.out();
  const std::vector<std::time_t> stamps = timeStamps(log, kZone);
  ASSERT_GE(stamps.size(), 2u) << log;  // An accept failure and the request-log line.
  const auto outside = std::count_if(stamps.begin(), stamps.end(), [&](std::time_t stamp) {
    return stamp < started - 1 || stamp > ended + 1;
  });
  EXPECT_EQ(outside, 0) << "time stamps not in " << kZone << " time:\n" << log;
}

// The trace reader opens the program at the first trace, and never again if that fails: with
// every descriptor taken then, all later traces were "???:0" lines.
TEST(Descriptors, StackTracesNameSourceFilesAfterExhaustion) {
  SKIP_UNDER_UNDEFINED_SANITIZER();
  TempDir dir;  // No database: every task list fails with a report.
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  const std::string getTasks = "GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n";
  exhaustDescriptors(tally, [&](HttpClient& client) {
    ASSERT_TRUE(client.send(getTasks));
    const auto failed = client.readAnswer();
    ASSERT_TRUE(failed) << client.error();
    EXPECT_EQ(failed->status, 500);
  });
  const std::size_t before = tally.err().size();
  const auto failed = requestOnceFree(getTasks);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  const std::string report = tally.err().substr(before);
  EXPECT_THAT(report, HasSubstr("panic recovered"));
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\.cc:\d+ \(0x[0-9a-f]+\)\n\t)"))) << report;
}

// An attack: a flood of idle connections took every descriptor, and the completions of
// clients connected before it answered 304 (the journal could not be opened). Now accepting
// pauses while the reserve would be touched, and the flood waits in the listen backlog.
TEST(Descriptors, ConnectedClientsStoreCompletionsWhileAFloodWaits) {
  constexpr int kOpenFiles = 160;  // Room for about 80 connections beside the reserve.
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  const std::filesystem::path db = dir.path() / "database" / "data.db";
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}},
                     {.openFiles = kOpenFiles});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  std::vector<std::unique_ptr<HttpClient>> connected;
  for (int i = 0; i < 4; ++i) {
    connected.push_back(std::make_unique<HttpClient>(kPort));
    ASSERT_TRUE(connected.back()->send(kGetTasks));
    const auto tasks = connected.back()->readAnswer();
    ASSERT_TRUE(tasks) << connected.back()->error();
    EXPECT_EQ(tasks->status, 200);
  }

  std::vector<std::unique_ptr<HttpClient>> flood;
  ASSERT_TRUE(connectUntilPaused(tally, kOpenFiles, flood));

  int points = 1000;
  for (int round = 0; round < 5; ++round) {
    for (const auto& client : connected) {
      ASSERT_TRUE(client->send(completion(points++)));
      const auto stored = client->readAnswer();
      ASSERT_TRUE(stored) << client->error();
      EXPECT_EQ(stored->status, 200) << points - 1;
      ASSERT_TRUE(client->send(kGetTasks));
      const auto tasks = client->readAnswer();
      ASSERT_TRUE(tasks) << client->error();
      EXPECT_EQ(tasks->status, 200);
    }
  }
  EXPECT_EQ(sqlOne(db, "SELECT count(*) FROM history WHERE pointsGained BETWEEN 1000 AND 1019"),
            "20");

  flood.clear();
  const auto fresh = requestOnceFree(completion(2000));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(sqlOne(db, "SELECT count(*) FROM history WHERE pointsGained = 2000"), "1");
}

// Light load: one keep-alive client, so that one pooled connection serves every request and
// nothing but the take-time check can retire it.
TEST(Healing, CopyRenamedOverTheFileServesTheNextRequests) {
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  const std::filesystem::path live = dir.path() / "database" / "data.db";
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  HttpClient client(kPort);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(completion(1)));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }

  TempDir other;
  support::makeDemoDatabase(other.path());
  const std::filesystem::path copy = other.path() / "database" / "data.db";
  sqlOne(copy, "INSERT INTO activities VALUES ('11', 'restored from the copy', 1)");
  std::filesystem::rename(copy, live);

  ASSERT_TRUE(client.send(completion(77)));
  const auto stored = client.readAnswer();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(sqlOne(live, "SELECT group_concat(pointsGained) FROM history"), "77");
  ASSERT_TRUE(client.send(kGetTasks));
  const auto tasks = client.readAnswer();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200);
  EXPECT_THAT(tasks->body, HasSubstr("restored from the copy"));
}

TEST(Healing, CompletionsAreStoredAgainOnceAReadOnlyFileIsWritable) {
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  const std::filesystem::path live = dir.path() / "database" / "data.db";
  ASSERT_EQ(::chmod(live.c_str(), 0444), 0);
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "release"}},
                     {.honourFileModes = true});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  HttpClient client(kPort);
  ASSERT_TRUE(client.connected());
  const struct {
    std::string raw;
    int status;
  } during[] = {{completion(1), 304}, {std::string(kGetTasks), 200}, {completion(2), 304}};
  for (const auto& c : during) {
    ASSERT_TRUE(client.send(c.raw));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.raw.substr(0, 20);
  }

  ASSERT_EQ(::chmod(live.c_str(), 0644), 0);
  ASSERT_TRUE(client.send(completion(3)));
  const auto stored = client.readAnswer();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(sqlOne(live, "SELECT group_concat(pointsGained) FROM history"), "3");
}

// Standard output is a pipe whose reader has gone: every log line fails with EPIPE.
TEST(Healing, ClosedLogReaderCostsTheLinesNotTheService) {
  TempDir dir;
  support::makeDemoDatabase(dir.path());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);
  TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_MODE", "debug"}}, {.stdoutFd = pipeFds[1]});
  ::close(pipeFds[1]);
  ASSERT_TRUE(tally.waitUntilListening()) << "ended writing its start-up lines";
  for (int i = 0; i < 3; ++i) {  // Each one's log line fails; the next finds tally serving.
    const auto answer = request(kGetTasks);
    ASSERT_TRUE(answer) << "request " << i;
    EXPECT_EQ(answer->status, 200);
  }
}

}  // namespace
