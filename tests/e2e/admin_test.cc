// tests/e2e/admin_test.cc
// The real binary with TALLY_ADMIN_ADDRESS: the address checked at start, the admin routes'
// answers and refusals, readiness following the database file, and the metrics counting what
// the public port answered.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/port_blocker.h"
#include "support/private_network.h"
#include "support/tally_process.h"

namespace {

using support::HttpClient;
using support::TallyProcess;
using support::TempDir;
using testing::HasSubstr;

constexpr std::uint16_t kPort = 8080;
constexpr std::uint16_t kAdminPort = 8081;
// Repeats kAdminPort as text; the two must change together, since the process listens on this one
// and the clients connect to the other.
const std::string kAdminAddress = "127.0.0.1:8081";

// Ports 8080 and 8081 are fixed here: where the machine allows it, a network of our own.
const auto* const kPrivateNetwork = testing::AddGlobalTestEnvironment(
    new support::PrivateNetworkEnvironment("ports 8080 and 8081"));

// Sends one raw request on a connection of its own, closed on return. Gives nullopt when
// connecting or sending fails. Set `head` for a HEAD request: its answer may announce a length for
// a body that never comes, and the reader must not wait for it.
std::optional<support::HttpAnswer> ask(std::uint16_t port, const std::string& raw,
                                       bool head = false) {
  HttpClient client(port);
  if (!client.connected() || !client.send(raw)) return std::nullopt;
  return client.readAnswer(head);
}

std::optional<support::HttpAnswer> adminGet(const std::string& path) {
  return ask(kAdminPort, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// tally with the demo database and the admin listener, both ports accepting.
struct AdminTally {
  explicit AdminTally(const support::TallyOptions& options = {}) {
    // The database is made before the process starts, so the first readiness check already finds
    // it.
    support::makeDemoDatabase(dir.path());
    tally.emplace(TALLY_BINARY, dir.path(),
                  std::map<std::string, std::string>{{"TALLY_MODE", "release"},
                                                     {"TALLY_ADMIN_ADDRESS", kAdminAddress}},
                  options);
    // The two ports are awaited in turn, and the second wait is skipped when the first fails. A
    // constructor cannot use ASSERT, which returns from the function, so the result is kept for
    // the test to assert.
    listening = tally->waitUntilListening() && support::eventually([] {
                  return HttpClient(kAdminPort, std::chrono::seconds(1)).connected();
                });
  }
  // Declared before the process and so destroyed after it: the directory outlives the program
  // working in it.
  TempDir dir;
  // Optional so that the start can wait until the constructor has filled the directory.
  std::optional<TallyProcess> tally;
  bool listening = false;
};

TEST(AdminStartup, BadAddressExitsWithStatus2AndOneLine) {
  for (const std::string value : {"8081", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", ":8081",
                                  "::1:8081", "host name:8081"}) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(), {{"TALLY_ADMIN_ADDRESS", value}});
    // Status 2 marks a setting that cannot be read as an address; a well-formed address that
    // cannot be bound gives 1. Waiting for the exit also makes the captured output complete before
    // it is compared.
    EXPECT_EQ(tally.waitForExit(), 2) << value;
    const std::string err = tally.err();
    EXPECT_THAT(err, testing::StartsWith("[tally] fatal: TALLY_ADMIN_ADDRESS=\"" + value +
                                         "\" is not an address: "))
        << value;
    // Exactly one newline, so the reason after the fixed beginning cannot run over several lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(tally.out(), "") << value;
  }
}

TEST(AdminStartup, AddressThatCannotBeBoundExitsWithStatus1) {
  // Holds the admin port for the whole test, so that the first case meets a port in use.
  support::PortBlocker blocker(kAdminPort);
  // Without the port held, the first case would start normally and never exit by itself.
  ASSERT_TRUE(blocker.bound());
  const struct {
    std::string value;
    std::string reason;
  } cases[] = {
      {kAdminAddress, "listen tcp 127.0.0.1:8081: bind: address already in use\n"},
      // An address of no interface here.
      {"192.0.2.1:8081", "listen tcp 192.0.2.1:8081: bind: cannot assign requested address\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TallyProcess tally(TALLY_BINARY, dir.path(),
                       {{"TALLY_MODE", "release"}, {"TALLY_ADMIN_ADDRESS", c.value}});
    EXPECT_EQ(tally.waitForExit(), 1) << c.value;
    // The whole of standard error is compared, so nothing else may be written there before the
    // failure.
    EXPECT_EQ(tally.err(), c.reason);
  }
}

TEST(Admin, AnswersGetAndHeadOfItsPathsAndRefusesTheRest) {
  AdminTally admin;
  ASSERT_TRUE(admin.listening) << admin.tally->err();
  // The query is left out of the match, but a trailing slash is not forgiven: "/live/" is 404
  // here, while the public port redirects such paths. The path is judged before the method, so
  // POST to an unknown path is 404 and only a known one gives 405.
  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/live", 200, "ok"},
      {"GET", "/live?x=1", 200, "ok"},
      {"GET", "/nope", 404, "404 page not found"},
      {"GET", "/live/", 404, "404 page not found"},
      {"GET", "/getTasks", 404, "404 page not found"},  // The public routes are not here.
      {"POST", "/nope", 404, "404 page not found"},
      {"POST", "/live", 405, "405 method not allowed"},
      {"PUT", "/metrics", 405, "405 method not allowed"},
      {"DELETE", "/ready", 405, "405 method not allowed"},
  };
  for (const auto& c : cases) {
    // The explicit zero length tells the server that POST and PUT carry no body, so it has nothing
    // further to wait for.
    const auto answer = ask(
        kAdminPort, c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(answer) << c.method << ' ' << c.path;
    EXPECT_EQ(answer->status, c.status) << c.method << ' ' << c.path;
    EXPECT_EQ(answer->body, c.body) << c.method << ' ' << c.path;
    const std::string* allow = answer->header("Allow");
    // HTTP requires a 405 to list the allowed methods; the other answers must not carry the
    // header.
    if (c.status == 405) {
      ASSERT_NE(allow, nullptr) << c.method << ' ' << c.path;
      EXPECT_EQ(*allow, "GET, HEAD");
    } else {
      EXPECT_EQ(allow, nullptr) << c.method << ' ' << c.path;
    }
  }

  // HEAD: the GET's head and no body; the short answer with its length.
  const auto headLive = ask(kAdminPort, "HEAD /live HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(headLive);
  EXPECT_EQ(headLive->status, 200);
  ASSERT_NE(headLive->header("Content-Length"), nullptr);
  // The length of "ok", the body that a GET would have brought.
  EXPECT_EQ(*headLive->header("Content-Length"), "2");
  // One connection is kept for both requests below, as stray bytes after a HEAD answer show only
  // to whoever reads next.
  HttpClient client(kAdminPort);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto headMetrics = client.readAnswer(true);
  ASSERT_TRUE(headMetrics);
  EXPECT_EQ(headMetrics->status, 200);
  ASSERT_NE(headMetrics->header("Content-Type"), nullptr);
  EXPECT_EQ(*headMetrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Nothing follows the head: the next answer on the connection is the next request's.
  ASSERT_TRUE(client.send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Had the metrics page been sent after its head, its text would be read here in place of a
  // status line.
  const auto after = client.readAnswer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");

  // The public port is unchanged beside it: no admin path there, and its requests logged
  // while the admin listener's are not.
  const auto publicLive = ask(kPort, "GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(publicLive);
  EXPECT_EQ(publicLive->status, 404);
  // The log line can come after the answer has been read, so the test waits for it before counting
  // lines.
  EXPECT_TRUE(support::eventually(
      [&] { return admin.tally->out().find("\"/live\"") != std::string::npos; }));
  const std::string out = admin.tally->out();
  // One line for the one public request; each request to the admin port above would have added
  // another.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Admin, ReadyTurns503WhileTheDatabaseFileIsUnreadableAnd200Again) {
  // Root may open a file whatever its mode, so without this option chmod to 0 could leave the
  // database readable to the process.
  AdminTally admin({.honourFileModes = true});
  ASSERT_TRUE(admin.listening) << admin.tally->err();
  // Readiness is first awaited, as it begins with no check done; the later 503 is then a real
  // change and not the starting state.
  EXPECT_TRUE(support::eventually([] {
    const auto answer = adminGet("/ready");
    return answer && answer->status == 200 && answer->body == "{\"ready\":true}\n";
  }));

  const std::filesystem::path file = admin.dir.path() / "database" / "data.db";
  // Permissions are checked when a file is opened, so a descriptor already open would go on
  // working. The 503 therefore depends on the check opening the file anew.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  std::optional<support::HttpAnswer> unready;
  EXPECT_TRUE(support::eventually([&] {
    // Kept outside the lambda, so that the body examined below belongs to the very answer that had
    // status 503.
    unready = adminGet("/ready");
    return unready && unready->status == 503;
  }));
  ASSERT_TRUE(unready);
  // The start and the end are matched separately, which leaves room for other words around
  // SQLite's message in the reason.
  EXPECT_THAT(unready->body, testing::StartsWith(R"({"ready":false,"reason":")"));
  EXPECT_THAT(unready->body, testing::EndsWith("\"}\n"));
  EXPECT_THAT(unready->body, HasSubstr("unable to open database file"));
  const auto live = adminGet("/live");  // Readiness is the store's; the loops still turn.
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  // The same process must recover by itself once the file can be read; nothing is restarted.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(support::eventually([] {
    const auto answer = adminGet("/ready");
    return answer && answer->status == 200;
  }));
}

// The value of the sample `series` (name and labels exactly as written) in `page`, or -1.
double sampleValue(const std::string& page, const std::string& series) {
  // The newline and the blank tie the match to a full series at the start of a line, so a longer
  // name that ends or begins alike is not taken. The page must therefore begin with a newline for
  // its first line to be found.
  const std::string prefix = "\n" + series + " ";
  const std::size_t at = page.find(prefix);
  // No count or gauge read here is negative, so -1 cannot be mistaken for a sample; a series at 0
  // is told from a missing one.
  if (at == std::string::npos) return -1;
  // stod stops at the first character that is not part of the number, here the end of the line.
  return std::stod(page.substr(at + prefix.size()));
}

TEST(Admin, MetricsCountWhatThePublicPortAnswered) {
  AdminTally admin;
  ASSERT_TRUE(admin.listening) << admin.tally->err();
  HttpClient client(kPort);
  ASSERT_TRUE(client.connected());
  // A wrong password is answered with 404, which is why the three logins are expected under that
  // code.
  const std::string login = R"({"name": "alice", "password": "wrong"})";
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(client.send("GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.readAnswer());
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(login.size()) + "\r\n\r\n" + login));
    ASSERT_TRUE(client.readAnswer());
  }
  // Only an exact path has a route, so the redirect is counted under "other" with 301 and leaves
  // the seven of /getTasks alone.
  ASSERT_TRUE(client.send("GET /getTasks/ HTTP/1.1\r\nHost: x\r\n\r\n"));  // A redirect.
  ASSERT_TRUE(client.readAnswer());
  ASSERT_TRUE(client.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.readAnswer());
  // The blank inside the field name makes the head malformed. It is refused before any route is
  // chosen, so it appears among the refusals and not in the request totals.
  const auto refused = ask(kPort, "GET / HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 400);

  std::string page;
  EXPECT_TRUE(support::eventually([&] {
    const auto answer = adminGet("/metrics");
    if (!answer || answer->status != 200) return false;
    // The added newline lets sampleValue and the TYPE search below match the first line of the
    // page too.
    page = "\n" + answer->body;
    // The last request's line, and so its count, follows its answer.
    return sampleValue(page, R"(tally_http_requests_total{route="other",code="404"})") == 1;
  }));
  // The /completeTask row expects 0 and not -1: a route's series are on the page before its first
  // request. The bucket "+Inf" holds every observation, so it equals the three logins.
  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(tally_http_requests_total{route="/getTasks",code="200"})", 7},
      {R"(tally_http_requests_total{route="/login",code="404"})", 3},
      {R"(tally_http_requests_total{route="other",code="301"})", 1},
      {R"(tally_http_request_duration_seconds_count{route="/getTasks"})", 7},
      {R"(tally_http_request_duration_seconds_bucket{route="/login",le="+Inf"})", 3},
      {R"(tally_http_request_duration_seconds_count{route="/completeTask"})", 0},
      {R"(tally_http_refusals_total{code="400"})", 1},
      {"tally_http_requests_in_flight", 0},
  };
  // Exact comparison of doubles is sound here, as small whole numbers are represented without
  // error.
  for (const auto& c : expected) EXPECT_EQ(sampleValue(page, c.series), c.value) << c.series;
  // A lower bound only, since reads may share a batch and the number of batches is then not the
  // number of requests.
  EXPECT_GE(sampleValue(page, R"(tally_store_batch_size_count{kind="read"})"), 1);
  // For these only the presence of the family is checked, as many of the values depend on the
  // machine and the moment.
  for (const std::string family :
       {"tally_http_connections", "tally_store_read_batches_total",
        "tally_store_write_batches_total", "tally_store_rows_committed_total",
        "tally_store_queue_wait_seconds", "tally_store_jobs_expired_total",
        "tally_store_connections", "tally_store_connections_opened_total",
        "tally_connection_memory_bytes", "tally_connection_memory_limit_bytes",
        "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds", "tally_build_info"})
    EXPECT_THAT(page, HasSubstr("\n# TYPE " + family + " ")) << family;
  // `client` is still connected, and the request that fetched the page had a connection of its own
  // open while the page was made.
  EXPECT_GE(sampleValue(page, R"(tally_http_connections{state="open"})"), 2);  // Ours two.
}

}  // namespace
