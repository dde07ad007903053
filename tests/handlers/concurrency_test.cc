// tests/handlers/concurrency_test.cc
// The three routes served in-process to many keep-alive connections at once: logins, task
// lists and completions interleave on every connection, and every completion answered 200
// is exactly one row of `history`. Built and run under ThreadSanitizer by `make test`.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "handlers/handlers.h"
#include "handlers/store_runner.h"
#include "http/http_server.h"
#include "store/sqlite/backend.h"
#include "store/workers.h"
#include "support/captured_fd.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/scratch_db.h"

namespace {

using support::HttpClient;

const std::string kSchema = support::tallySchema(
    "INSERT INTO users VALUES ('alice', 'secret', '1', 'admin'), ('bob', 'hunter2', '2', 'user');\n"
    "INSERT INTO activities VALUES ('1', 'read', 5), ('2', 'run', 10), ('3', 'cook', 3);");

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(Concurrency, MixedRoutesOnManyConnectionsAccountExactly) {
  support::ScratchDb db(kSchema);
  store::Handle handle(store::sqlite::makeBackend(db.path()));
  support::CapturedFd out, err;
  const logs::Console console({logs::Mode::kRelease, out.fd(), err.fd(), false});
  web::Engine engine(console);
  store::Workers workers(
      handle,
      {.readers = 2, .maxBatch = 16, .spareReaders = 2, .backlog = std::chrono::milliseconds(2)});
  handlers::StoreRunner runner(workers);
  handlers::registerRoutes(engine, handle, &runner);
  http::HttpServer http(engine, console);
  ASSERT_EQ(http.listen("127.0.0.1", 0), std::nullopt);
  std::thread serving([&] { (void)http.serve(); });

  constexpr int kClients = 16;
  constexpr int kRounds = 12;  // Each round: a login, a task list and a completion.
  std::atomic<int> completed{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  const auto failed = [&](std::string what) {
    const std::lock_guard lock(failuresMutex);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client(http.port());
      if (!client.connected()) return failed("connect: " + client.error());
      for (int r = 0; r < kRounds; ++r) {
        const bool alice = (c + r) % 2 == 0;
        const std::string requests[] = {
            post("/login", alice ? R"({"name": "alice", "password": "secret"})"
                                 : R"({"name": "bob", "password": "wrong"})"),
            "GET /getTasks HTTP/1.1\r\nHost: t\r\n\r\n",
            post("/completeTask", "{\"uid\": \"" + std::to_string(c) + "\", \"tid\": \"" +
                                      std::to_string(r) + "\", \"pointsGained\": 5}"),
        };
        const int expected[] = {alice ? 200 : 404, 200, 200};
        for (int i = 0; i < 3; ++i) {
          if (!client.send(requests[i])) return failed("send: " + client.error());
          const auto answer = client.readAnswer();
          if (!answer) return failed("read: " + client.error());
          if (answer->status != expected[i])
            failed(requests[i].substr(0, 20) + " -> " + std::to_string(answer->status));
          else if (i == 2)
            ++completed;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  http.stop();
  serving.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures[0];
  EXPECT_EQ(completed.load(), kClients * kRounds);
  EXPECT_EQ(std::stoll(db.rows("SELECT count(*) FROM history").at(0)), completed.load());
  EXPECT_EQ(std::stoll(db.rows("SELECT count(DISTINCT uid || '/' || taskid) FROM history").at(0)),
            completed.load());
  // A reader keeps its connection for the moment it watches for more reads.
  EXPECT_TRUE(support::eventually([&] { return handle.openConnections() <= 2; }))
      << handle.openConnections();
  EXPECT_EQ(err.contents(), "");
}

// Completions that share a commit which fails are each answered as a failed insert is: 304
// with no body, and a request-log line that says 304; none is stored.
TEST(Concurrency, CompletionsOfAFailedCommitAreAnswered304AndNoneIsStored) {
  support::ScratchDb db(kSchema);
  store::Handle handle(store::sqlite::makeBackend(db.path()));
  support::CapturedFd out, err;
  const logs::Console console({logs::Mode::kRelease, out.fd(), err.fd(), false});
  web::Engine engine(console);
  store::Workers workers(handle, {.readers = 1, .maxBatch = 16});
  handlers::StoreRunner runner(workers);
  handlers::registerRoutes(engine, handle, &runner);
  http::HttpServer http(engine, console);
  ASSERT_EQ(http.listen("127.0.0.1", 0), std::nullopt);
  std::thread serving([&] { (void)http.serve(); });

  // Another process's read transaction holds its read lock past every completion's bound, so
  // the commit's exclusive lock is never had; the rows themselves go in beside it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM history", nullptr, nullptr, nullptr),
            SQLITE_OK);
  constexpr int kClients = 4;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client(http.port());
      if (!client.send(post("/completeTask", R"({"uid": "1", "tid": "2", "pointsGained": 5})")))
        return;
      if (const auto answer = client.readAnswer()) answers[c] = support::withoutDate(answer->raw);
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (const std::string& answer : answers)
    EXPECT_EQ(answer, "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n");
  EXPECT_EQ(db.rows("SELECT count(*) FROM history").at(0), "0");

  // The writer goes on: with the lock gone the next completion is stored and answered 200.
  HttpClient client(http.port());
  ASSERT_TRUE(client.send(post("/completeTask", R"({"uid": "1"})")));
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  http.stop();
  serving.join();
  EXPECT_EQ(db.rows("SELECT count(*) FROM history").at(0), "1");

  const std::string log = out.contents();
  std::size_t lines304 = 0, lines200 = 0;
  for (std::size_t at = 0; (at = log.find("| 304 |", at)) != std::string::npos; ++at) ++lines304;
  for (std::size_t at = 0; (at = log.find("| 200 |", at)) != std::string::npos; ++at) ++lines200;
  EXPECT_EQ(lines304, static_cast<std::size_t>(kClients)) << log;
  EXPECT_EQ(lines200, 1u) << log;
  EXPECT_EQ(err.contents(), "");
}

}  // namespace
