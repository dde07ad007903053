// tests/e2e/database_setting_test.cc
// The real binary and TALLY_DATABASE: a value that is no connection string ends it at start,
// its password unshown; a private PostgreSQL server is served, named at start in debug mode
// without its password, and the admin listener's readiness follows that server.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/private_network.h"
#include "support/tally_process.h"

namespace {

using support::HttpClient;
using support::TallyProcess;
using support::TempDir;
using testing::HasSubstr;
using testing::Not;

// Drives the built program from outside: each test gives it a fresh temporary directory and an
// environment map, then judges it by exit status, captured output and HTTP answers. The tests of
// refused settings wait for the process to end before reading its output. The OnPostgres tests
// wait until it listens, then send requests through get() or status(). They share one database
// server for the whole suite, so a test that stops it has to start it again before returning.
constexpr std::uint16_t kPort = 8080;
constexpr std::uint16_t kAdminPort = 8081;

// Registered during static initialization, so the environment is in place before GoogleTest runs
// the first test. GoogleTest takes ownership of the object, hence no delete; the pointer exists
// only to give the call somewhere to run.
const auto* const kPrivateNetwork = testing::AddGlobalTestEnvironment(
    new support::PrivateNetworkEnvironment("ports 8080 and 8081"));

// Opens a new connection per call, so nothing carries over between polls. A failed connect or send
// gives nullopt, not a test failure, which lets callers retry.
std::optional<support::HttpAnswer> get(std::uint16_t port, const std::string& path) {
  HttpClient client(port);
  if (!client.connected() || !client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
    return std::nullopt;
  }
  return client.readAnswer();
}

// 0 is no HTTP status, so a missing answer equals neither 200 nor 503 and a polling loop simply
// tries again.
int status(std::uint16_t port, const std::string& path) {
  const std::optional<support::HttpAnswer> answer = get(port, path);
  return answer ? answer->status : 0;
}

TEST(DatabaseSetting, NoConnectionStringExitsWithStatus2AndOneLineWithoutThePassword) {
  // Each value breaks differently: a file path without key=value form, ports above 65535 or equal
  // to 0, an unclosed quote, an unknown sslmode, and the same high port in URI form. The lone
  // space shows that a blank value is refused too, not taken as unset.
  for (const std::string value :
       {"./database/data.db", "host=db password=e2e-s3cret port=99999",
        "host=db password=e2e-s3cret port=0", "host=db password='e2e-s3cret",
        "postgresql://tally:e2e-s3cret@db:5432/tally?sslmode=maybe",
        "postgresql://tally:e2e-s3cret@db:99999/tally", " "}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_DATABASE", value}});
    EXPECT_EQ(tally.waitForExit(), 2) << value;
    const std::string err = tally.err();
    EXPECT_THAT(err, testing::StartsWith("[tally] fatal: TALLY_DATABASE=\"")) << value;
    EXPECT_THAT(err, HasSubstr("is not a PostgreSQL connection string")) << value;
    // Together with the prefix check, exactly one newline keeps the report to a single log line,
    // even if the reason quoted in it came with a newline of its own.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("e2e-s3cret"))) << err;
    EXPECT_EQ(tally.out(), "") << value;
    // No database directory may appear, so a refused value leaves no trace of a file store.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "database")) << value;
  }
}

// A read store needs a PostgreSQL write store, and a value libpq can use.
TEST(DatabaseSetting, ReadServersThatCannotBeUsedExitWithStatus2) {
  // The first case has a well-formed read value but no write setting; the second has a usable
  // write setting and an out-of-range read port. Both must blame TALLY_DATABASE_READ.
  const struct {
    std::map<std::string, std::string> env;
    std::string says;
  } cases[] = {
      {{{"TALLY_DATABASE_READ", "host=db2 password=e2e-s3cret"}},
       "TALLY_DATABASE names no PostgreSQL server"},
      {{{"TALLY_DATABASE", "host=db1"},
        {"TALLY_DATABASE_READ", "host=db2 password=e2e-s3cret port=99999"}},
       "is not a PostgreSQL connection string"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), c.env);
    EXPECT_EQ(tally.waitForExit(), 2) << c.says;
    const std::string err = tally.err();
    EXPECT_THAT(err, testing::StartsWith("[tally] fatal: TALLY_DATABASE_READ=\"")) << err;
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("e2e-s3cret"))) << err;
    EXPECT_EQ(tally.out(), "");
  }
}

// The server is created once before the suite's first test and destroyed after its last, sparing
// each test a server start.
class OnPostgres : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<support::PostgresServer> server_;
};

std::unique_ptr<support::PostgresServer> OnPostgres::server_;

TEST_F(OnPostgres, DebugStartUpNamesTheServerWithoutThePasswordAndServesIt) {
  TempDir dir;
  // The marker password is added here so that the search for it at the end has something to find
  // if it leaks.
  const std::string conninfo = server_->conninfo() + " password=e2e-s3cret";
  TallyProcess tally(TALLY_BINARY, dir.path(),
                     {{"TALLY_MODE", "debug"}, {"TALLY_DATABASE", conninfo}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  // One substring spanning three messages also pins their order: the store is named right after
  // the last route and right before the proxy warning.
  EXPECT_THAT(tally.out(),
              HasSubstr("--> handlers.completeTask (3 handlers)\n"
                        "[tally-debug] Using the PostgreSQL store: host=" +
                        server_->dir().string() + " port=" + std::to_string(server_->port()) +
                        " dbname=tally user=tally\n"
                        "[tally-debug] [WARNING] You trusted all proxies, this is NOT safe."));
  const std::optional<support::HttpAnswer> tasks = get(kPort, "/getTasks");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200) << tally.err();
  EXPECT_THAT(tasks->body, HasSubstr("\"name\": \"read a chapter\""));
  // Checked after the request, so output written while serving is covered as well as the start-up
  // lines.
  EXPECT_THAT(tally.out() + tally.err(), Not(HasSubstr("e2e-s3cret")));
  // The SQLite file is not looked for.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "database"));
}

// With no standby in the list, prefer-standby reads from the server itself.
TEST_F(OnPostgres, DebugStartUpNamesTheReadServersAndServesReadsFromThem) {
  TempDir dir;
  TallyProcess tally(TALLY_BINARY, dir.path(),
                     {{"TALLY_MODE", "debug"},
                      {"TALLY_DATABASE", server_->conninfo()},
                      {"TALLY_DATABASE_READ", server_->conninfo() + " password=e2e-s3cret"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  // Both settings point at the same server, so this text is expected twice, the second time
  // followed by the session attribute.
  const std::string named = "host=" + server_->dir().string() +
                            " port=" + std::to_string(server_->port()) + " dbname=tally user=tally";
  EXPECT_THAT(tally.out(),
              HasSubstr("[tally-debug] Using the PostgreSQL store: " + named + "; reads from " +
                        named + " target_session_attrs=prefer-standby\n"));
  EXPECT_EQ(status(kPort, "/getTasks"), 200) << tally.err();
  EXPECT_THAT(tally.out() + tally.err(), Not(HasSubstr("e2e-s3cret")));
}

TEST_F(OnPostgres, ReadinessFollowsTheServer) {
  TempDir dir;
  TallyProcess tally(TALLY_BINARY, dir.path(),
                     {{"TALLY_MODE", "release"},
                      {"TALLY_DATABASE", server_->conninfo()},
                      {"TALLY_ADMIN_ADDRESS", "127.0.0.1:8081"}});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  // Polled, because listening on the main port does not by itself mean that readiness is already
  // 200.
  EXPECT_TRUE(support::eventually([] { return status(kAdminPort, "/ready") == 200; }))
      << tally.err();
  server_->stop();
  EXPECT_TRUE(support::eventually([] { return status(kAdminPort, "/ready") == 503; }));
  // status() drops the body, so the answer is fetched again; the server is still stopped, so the
  // reason should still be there.
  const std::optional<support::HttpAnswer> down = get(kAdminPort, "/ready");
  ASSERT_TRUE(down);
  EXPECT_THAT(down->body, HasSubstr("\"reason\":\"the store failed: "));
  server_->start();
  // The same process has to recover. Waiting for readiness first lets the task list below be asked
  // for just once, without polling.
  EXPECT_TRUE(support::eventually([] { return status(kAdminPort, "/ready") == 200; }));
  EXPECT_EQ(status(kPort, "/getTasks"), 200);
}

}  // namespace
