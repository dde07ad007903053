// tests/web/engine_test.cc
// The pipeline driven directly: routing, the not-found answer, the response writer's rules,
// the failure recovery and the trailing-slash redirect.
#include "web/engine.h"

#include <array>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_fd.h"
#include "support/recording_sink.h"
#include "support/test_request.h"
#include "web/handler_failure.h"
#include "web/json_io.h"

namespace {

using support::CapturedFd;
using support::RecordingSink;
using testing::HasSubstr;
using testing::Not;

// Drives the engine in-process, with a recording sink in place of a connection and captured
// descriptors in place of the console's output. The fixture's routes all call handler_, so a test
// assigns a handler and calls serve, which returns the response together with the text that one
// request printed. SetUp builds a release-mode engine, and tests that look for debug lines call
// build again first. The order of output across both streams and the path cleaning are tested
// without the fixture.
struct Answer {
  RecordingSink sink;
  std::string out;  // Standard output: debug lines and request-log lines.
  std::string err;  // Standard error: failure reports.
};

class EngineTest : public testing::Test {
 protected:
  // Also called by tests in mid-run: it replaces console and engine together, so the routes have
  // to be registered anew. They capture the fixture and read handler_ when a request comes, so a
  // handler assigned after build still takes effect.
  void build(logs::Mode mode) {
    console_ =
        std::make_unique<logs::Console>(logs::Console::Options{mode, out_.fd(), err_.fd(), false});
    engine_ = std::make_unique<web::Engine>(*console_);
    engine_->addRoute(
        "POST", "/login", [this](web::RequestContext& c) { handler_(c); }, "handlers.login");
    engine_->addRoute(
        "GET", "/getTasks", [this](web::RequestContext& c) { handler_(c); }, "handlers.getTasks");
    engine_->addRoute(
        "POST", "/completeTask", [this](web::RequestContext& c) { handler_(c); },
        "handlers.completeTask");
  }

  void SetUp() override { build(logs::Mode::kRelease); }

  Answer serve(std::string_view method, std::string_view path, std::string_view query = {},
               const std::vector<http::HeaderField>& headers = {}) {
    // The captures collect output for the whole test. With 120 bytes already there, the answer
    // takes the text from offset 120 on, which leaves out earlier requests and anything printed by
    // build.
    const std::size_t outBefore = out_.contents().size();
    const std::size_t errBefore = err_.contents().size();
    support::TestRequest in(method, path, {}, "127.0.0.1:5555");
    in.request.rawQuery = query;
    in.request.headers = http::HeaderFields(headers);
    Answer answer;
    engine_->serve(in.request, answer.sink);
    answer.out = out_.contents().substr(outBefore);
    answer.err = err_.contents().substr(errBefore);
    return answer;
  }

  // Declaration order matters: destruction runs backwards, so the engine goes before the console
  // it was given, and the console before the descriptors it was given.
  CapturedFd out_;
  CapturedFd err_;
  std::unique_ptr<logs::Console> console_;
  std::unique_ptr<web::Engine> engine_;
  // Sets no status, so the 200 that tests see with this handler is the response writer's default.
  std::function<void(web::RequestContext&)> handler_ = [](web::RequestContext& c) {
    (void)c.response().write("handled");
  };
};

TEST_F(EngineTest, MatchesMethodAndExactPath) {
  // The failing rows try another method on a known path, HEAD on a GET route, and different letter
  // case in the method or the path. "/getTasks//" is here because only a single trailing slash
  // leads to a redirect.
  const struct {
    std::string_view method, path;
    bool found;
  } cases[] = {
      {"GET", "/getTasks", true},   {"POST", "/login", true},      {"POST", "/completeTask", true},
      {"GET", "/login", false},     {"POST", "/getTasks", false},  {"PUT", "/completeTask", false},
      {"HEAD", "/getTasks", false}, {"GET", "/", false},           {"GET", "/GetTasks", false},
      {"GET", "//getTasks", false}, {"GET", "/getTasks//", false}, {"GET", "/getTasks/x", false},
      {"get", "/getTasks", false},
  };
  for (const auto& c : cases) {
    const Answer answer = serve(c.method, c.path);
    if (c.found) {
      EXPECT_EQ(answer.sink.status, 200) << c.method << ' ' << c.path;
      EXPECT_EQ(answer.sink.body, "handled") << c.method << ' ' << c.path;
    } else {
      EXPECT_EQ(answer.sink.status, 404) << c.method << ' ' << c.path;
      EXPECT_EQ(answer.sink.body, "404 page not found") << c.method << ' ' << c.path;
      ASSERT_NE(answer.sink.field("Content-Type"), nullptr);
      EXPECT_EQ(*answer.sink.field("Content-Type"), "text/plain");
    }
    // A second head would make this 2 even when the final status is right.
    EXPECT_EQ(answer.sink.heads, 1) << c.method << ' ' << c.path;
  }
}

TEST_F(EngineTest, NotFoundIsLoggedWith404) {
  const Answer answer = serve("GET", "/nope");
  // The spaces keep 404 from matching inside a longer number.
  EXPECT_THAT(answer.out, HasSubstr(" 404 "));
  EXPECT_THAT(answer.out, HasSubstr("\"/nope\""));
}

TEST_F(EngineTest, HeaderGoesOutWhenTheHandlerWritesNothing) {
  // Nothing is written here, so the one head must come from the engine after the handler returns;
  // without that step heads would stay 0.
  handler_ = [](web::RequestContext& c) { c.response().setStatus(204); };
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.sink.heads, 1);
  EXPECT_EQ(answer.sink.status, 204);
  EXPECT_EQ(answer.sink.body, "");
}

TEST_F(EngineTest, StatusRulesOfTheResponseWriter) {
  build(logs::Mode::kDebug);
  handler_ = [](web::RequestContext& c) {
    web::ResponseWriter& r = c.response();
    // 0 and -3 are ignored and leave the default 200. Until the first write the status can still
    // change, so 202 replaces 201.
    r.setStatus(0);
    r.setStatus(-3);
    EXPECT_EQ(r.status(), 200);
    r.setStatus(201);
    r.setStatus(202);
    EXPECT_EQ(r.status(), 202);
    (void)r.write("x");
    r.setStatus(202);  // Unchanged: no warning.
    // The write above sent the head with 202, so this change comes too late: it causes the
    // warning, and status() goes on giving the code that was sent.
    r.setStatus(500);
    EXPECT_EQ(r.status(), 202);
  };
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.sink.status, 202);
  EXPECT_THAT(answer.out,
              HasSubstr("[tally-debug] [WARNING] Headers were already written. Wanted to "
                        "override status code 202 with 500\n"));
}

TEST_F(EngineTest, StatusWarningIsDebugOnly) {
  // The same late change as in the test before, but on the release-mode engine from SetUp, where
  // it must stay silent.
  handler_ = [](web::RequestContext& c) {
    (void)c.response().write("x");
    c.response().setStatus(500);
  };
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_THAT(answer.out, Not(HasSubstr("WARNING")));
}

TEST_F(EngineTest, HandlerFailureAnswers500WithoutBodyAndReportsFirst) {
  // Nothing has been written when this is thrown, so the engine can still choose the status. The
  // report and the log line go to separate captures here, so their order is left to the next test.
  handler_ = [](web::RequestContext&) { throw web::HandlerFailure("no such table: users"); };
  const Answer answer = serve("POST", "/login");
  EXPECT_EQ(answer.sink.status, 500);
  EXPECT_EQ(answer.sink.body, "");
  EXPECT_EQ(answer.sink.heads, 1);
  EXPECT_THAT(answer.err, HasSubstr("no such table: users"));
  EXPECT_THAT(answer.err, HasSubstr("[Recovery]"));
  EXPECT_THAT(answer.out, HasSubstr(" 500 "));
}

TEST(EngineOrder, FailureReportComesBeforeTheRequestLogLine) {
  CapturedFd both;  // Standard output and error as one stream, as a terminal shows them.
  logs::Console console({logs::Mode::kDebug, both.fd(), both.fd(), false});
  web::Engine engine(console);
  engine.addRoute(
      "GET", "/getTasks",
      [](web::RequestContext&) { throw web::HandlerFailure("no such table: activities"); },
      "handlers.getTasks");
  support::TestRequest in("GET", "/getTasks", {}, "127.0.0.1:9");
  // The report prints the request's head. Host must appear as sent, while the Authorization value
  // is replaced by "*"; the last check makes sure that the value appears nowhere in the output.
  in.request.headers = {{"Host", "localhost"}, {"Authorization", "Basic c2VjcmV0"}};
  RecordingSink sink;
  const std::size_t start = both.contents().size();
  engine.serve(in.request, sink);
  const std::string text = both.contents().substr(start);
  const std::size_t report = text.find("[Recovery]");
  // The closing bracket and the space matter: debug lines begin with "[tally-debug] ", which this
  // text does not match.
  const std::size_t line = text.find("[tally] ");
  ASSERT_NE(report, std::string::npos) << text;
  ASSERT_NE(line, std::string::npos) << text;
  // Both streams share one capture, so a smaller offset means written earlier.
  EXPECT_LT(report, line);
  EXPECT_THAT(text, HasSubstr("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n"
                              "Authorization: *\r\n\r\n"));
  EXPECT_THAT(text, Not(HasSubstr("c2VjcmV0")));
}

TEST_F(EngineTest, FailureAfterTheHeaderKeepsTheStatusSent) {
  // The first write sends the head with 200, and that cannot be taken back. The later failure is
  // still reported, but it changes neither the status nor the body.
  handler_ = [](web::RequestContext& c) {
    (void)c.response().write("partial");
    throw web::HandlerFailure("late");
  };
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.sink.status, 200);
  EXPECT_EQ(answer.sink.body, "partial");
  EXPECT_THAT(answer.err, HasSubstr("late"));
}

TEST_F(EngineTest, BrokenConnectionIsRecordedNotAnswered) {
  // The error code marks this failure as a lost connection. The engine then records it with the
  // request's log output and does not turn the answer into a 500.
  handler_ = [](web::RequestContext&) {
    throw web::HandlerFailure("write", std::make_error_code(std::errc::broken_pipe));
  };
  const Answer answer = serve("GET", "/getTasks");
  EXPECT_EQ(answer.sink.status, 200);  // Only the engine's final "send the header now".
  EXPECT_THAT(answer.out, HasSubstr("Error #01: write: Broken pipe"));
}

// The least that renderJson needs for these tests: kFields ties the member Name to the JSON key
// "name".
struct Item {
  std::string Name;
  static constexpr std::array<json::FieldDef, 1> kFields = {
      json::textField<Item, &Item::Name>("name")};
};

TEST_F(EngineTest, FailedJsonWriteIsPrintedUnderTheLogLine) {
  handler_ = [](web::RequestContext& c) { web::renderJson(c, 200, Item{"x"}); };
  support::TestRequest in("GET", "/getTasks", {}, "127.0.0.1:1");
  RecordingSink sink;
  // Only writeBody fails; writeHead still records the head. The handler throws nothing, so the
  // error has to reach the log through the failed write itself. The newline in the expected text
  // shows that it starts a line of its own.
  sink.failWrites = true;
  engine_->serve(in.request, sink);
  EXPECT_THAT(out_.contents(), HasSubstr("\nError #01: "));
}

TEST_F(EngineTest, TrailingSlashRedirects) {
  build(logs::Mode::kDebug);
  // Location is the cleaned prefix, the path without its last slash, then the query. Dots are
  // resolved before characters are dropped: "/api/../v2/./x" becomes "/v2/x", whereas dropping
  // dots first would have kept "api". "//evil.example" must lose a slash, since a Location
  // starting with two names another host. GET gets 301 and POST 307, which tells the client to
  // repeat the method and body. Query bytes outside ASCII are percent-encoded in lower case.
  const struct {
    std::string_view method, path, query, prefix;
    int status;
    std::string_view location;
  } cases[] = {
      {"GET", "/getTasks/", "", "", 301, "/getTasks"},
      {"GET", "/getTasks/", "a=1", "", 301, "/getTasks?a=1"},
      {"GET", "/getTasks/", "", "/api", 301, "/api/getTasks"},
      {"GET", "/getTasks/", "", "/api/../v2/./x", 301, "/v2/x/getTasks"},
      {"GET", "/getTasks/", "", "//evil.example", 301, "/evilexample/getTasks"},
      {"GET", "/getTasks/", "", "/a b<c>", 301, "/abc/getTasks"},
      {"POST", "/login/", "", "", 307, "/login"},
      {"POST", "/completeTask/", "x=\xc3\xa9", "", 307, "/completeTask?x=%c3%a9"},
  };
  for (const auto& c : cases) {
    std::vector<http::HeaderField> headers;
    // An empty prefix stands for a request without the header, not for one with an empty value.
    if (!c.prefix.empty()) headers.push_back({"X-Forwarded-Prefix", c.prefix});
    const Answer answer = serve(c.method, c.path, c.query, headers);
    EXPECT_EQ(answer.sink.status, c.status) << c.path << " " << c.prefix;
    ASSERT_NE(answer.sink.field("Location"), nullptr);
    EXPECT_EQ(*answer.sink.field("Location"), c.location) << c.path << " " << c.prefix;
    EXPECT_THAT(answer.out, Not(HasSubstr("[tally] "))) << "a redirect writes no log line";
    EXPECT_THAT(answer.out, HasSubstr("redirecting request " + std::to_string(c.status)));
  }
}

TEST_F(EngineTest, RedirectBodyForGetOnly) {
  // The address sits inside an HTML attribute, so the three special characters of the query must
  // come back as entities.
  Answer get = serve("GET", "/getTasks/", "q=<&>");
  EXPECT_EQ(get.sink.body, "<a href=\"/getTasks?q=&lt;&amp;&gt;\">Moved Permanently</a>.\n\n");
  ASSERT_NE(get.sink.field("Content-Type"), nullptr);
  EXPECT_EQ(*get.sink.field("Content-Type"), "text/html; charset=utf-8");

  // A redirected POST gets neither the HTML body nor a content type.
  Answer post = serve("POST", "/login/");
  EXPECT_EQ(post.sink.body, "");
  EXPECT_EQ(post.sink.field("Content-Type"), nullptr);
}

TEST_F(EngineTest, RedirectDebugLineNamesTargetTwice) {
  build(logs::Mode::kDebug);
  const Answer answer = serve("GET", "/getTasks/");
  EXPECT_THAT(answer.out, HasSubstr("[tally-debug] redirecting request 301: /getTasks --> "
                                    "/getTasks\n"));
}

TEST_F(EngineTest, NoRedirectWhereTheMethodHasNoSuchRoute) {
  // The path without its slash is looked up under the request's own method: "/login" exists for
  // POST only, so GET "/login/" is a plain 404. Taking one slash from "/getTasks//" still leaves
  // no route.
  const struct {
    std::string_view method, path;
  } cases[] = {{"GET", "/login/"},
               {"PUT", "/login/"},
               {"HEAD", "/getTasks/"},
               {"GET", "/"},
               {"GET", "/getTasks//"}};
  for (const auto& c : cases)
    EXPECT_EQ(serve(c.method, c.path).sink.status, 404) << c.method << ' ' << c.path;
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so a
  // relative path keeps it and gives "..". A rooted path drops it instead: "/../a" gives "/a". An
  // empty result becomes ".", and a trailing slash goes except in "/" itself.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"a/../..", ".."},   {"./", "."},
      {"/api", "/api"},  {"api/", "api"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::cleanPath(c.in), c.out) << c.in;
}

}  // namespace
