// tests/http/event_loop_test.cc
#include "http/event_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "http/connection_memory.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Kind = http::LoopPace::Wait::Kind;

// Feeds `pace` `times` waits of `waited` with `awaited` answers due, `writes` of them writes'.
void feed(http::LoopPace& pace, int awaited, int writes, nanoseconds waited, int times = 20) {
  for (int i = 0; i < times; ++i) pace.record(pace.choose(awaited, writes), waited);
}

TEST(LoopPace, ALoneClientsReadsAreAlwaysWatchedFor) {
  const http::EventLoopOptions options;
  http::LoopPace pace(options);
  for (const int awaited : {1, 2}) {
    feed(pace, awaited, 0, milliseconds(5));
    const http::LoopPace::Wait wait = pace.choose(awaited, 0);
    EXPECT_EQ(wait.kind, Kind::kWatch) << awaited;
    EXPECT_EQ(wait.watch, options.longestWatch) << awaited;
  }
}

TEST(LoopPace, ManyAnswersAreWatchedForOnlyWhileTheyLatelyCameWithinAWatch) {
  const http::EventLoopOptions options;
  http::LoopPace pace(options);
  EXPECT_EQ(pace.choose(8, 0).kind, Kind::kWatch);  // Nothing known yet.
  feed(pace, 8, 0, milliseconds(1));
  EXPECT_EQ(pace.choose(8, 0).kind, Kind::kSleep);
  EXPECT_EQ(pace.choose(8, 3).kind, Kind::kSleep);  // Mixed answers share the gap.
  feed(pace, 8, 0, microseconds(5));
  EXPECT_EQ(pace.choose(8, 0).kind, Kind::kWatch);
}

TEST(LoopPace, ALoneClientsSlowCommitsSleepUntilShortlyBeforeTheNextIsDue) {
  const http::EventLoopOptions options;
  http::LoopPace pace(options);
  EXPECT_EQ(pace.choose(1, 1).kind, Kind::kWatch);
  feed(pace, 1, 1, microseconds(700), 40);
  const http::LoopPace::Wait wait = pace.choose(1, 1);
  ASSERT_EQ(wait.kind, Kind::kAlarm);
  // The alarm rings by the last waits' average, the margin early, and the watch covers the
  // margin on both sides of when the answer is due.
  EXPECT_GT(wait.alarm, microseconds(700) - options.early - microseconds(10));
  EXPECT_LE(wait.alarm, microseconds(700) - options.early);
  EXPECT_EQ(wait.watch, 2 * options.early);
  EXPECT_EQ(pace.choose(2, 2).kind, Kind::kAlarm);
  // Commits that come quickly again are watched for again.
  feed(pace, 1, 1, microseconds(5));
  EXPECT_EQ(pace.choose(1, 1).kind, Kind::kWatch);
}

TEST(LoopPace, SlowCommitsSleepWithoutAlarmWhereItWouldNotPay) {
  const http::EventLoopOptions options;
  const struct {
    std::string_view name;
    int awaited;
    nanoseconds waited;
  } cases[] = {
      {"a commit within twice the margin", 1, 2 * options.early - microseconds(20)},
      {"many clients' commits", options.fewAwaited + 1, microseconds(700)},
  };
  for (const auto& c : cases) {
    http::LoopPace pace(options);
    feed(pace, c.awaited, c.awaited, c.waited, 40);
    EXPECT_EQ(pace.choose(c.awaited, c.awaited).kind, Kind::kSleep) << c.name;
  }
}

TEST(LoopPace, ReadsAndCommitsKeepGapsOfTheirOwn) {
  const http::EventLoopOptions options;
  http::LoopPace pace(options);
  feed(pace, 4, 4, milliseconds(1));  // Slow commits.
  EXPECT_EQ(pace.choose(4, 4).kind, Kind::kSleep);
  EXPECT_EQ(pace.choose(4, 0).kind, Kind::kWatch);
  feed(pace, 4, 0, milliseconds(1));  // Slow reads.
  feed(pace, 4, 4, microseconds(5));  // Quick commits.
  EXPECT_EQ(pace.choose(4, 0).kind, Kind::kSleep);
  EXPECT_EQ(pace.choose(4, 4).kind, Kind::kWatch);
}

TEST(LoopPace, FollowsItsOptions) {
  http::EventLoopOptions options;
  options.longestWatch = microseconds(500);
  options.early = microseconds(40);
  options.fewAwaited = 4;
  http::LoopPace pace(options);
  feed(pace, 4, 0, microseconds(700));  // Within twice the longer watch.
  EXPECT_EQ(pace.choose(5, 0).kind, Kind::kWatch);
  EXPECT_EQ(pace.choose(5, 0).watch, options.longestWatch);
  feed(pace, 4, 4, milliseconds(3));
  const http::LoopPace::Wait wait = pace.choose(4, 4);
  ASSERT_EQ(wait.kind, Kind::kAlarm);
  EXPECT_EQ(wait.watch, 2 * options.early);
}

// A clock that moves only when a test moves it.
std::atomic<std::int64_t> fakeNanos{0};
std::chrono::steady_clock::time_point fakeNow() {
  return std::chrono::steady_clock::time_point(nanoseconds(fakeNanos.load()));
}

http::EventLoopOptions fakeClockOptions() {
  http::EventLoopOptions options;
  options.now = &fakeNow;
  return options;
}

TEST(EventLoop, PostedTasksRunInOrderOnTheLoopsThreadThenRunReturns) {
  http::MemoryBudget budget(http::kDefaultConnectionMemory);
  http::EventLoop loop(budget);
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    loop.post({[&] { order.push_back(1); }, [&] { order.push_back(2); }});
    loop.post({[&] {
      order.push_back(3);
      ranOn = std::this_thread::get_id();
    }});
  });
  poster.join();
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Each round sends `awaited` requests out to a "runner" thread, which hands their answers
// back a moment later in one post; the clock moves by `waited` as they come. Whatever the
// loop chose to wait by (watch, sleep, or alarm then watch), every answer must run as soon
// as it is posted, and the loop end once it has no work: one that waited for its alarm
// instead would wait an hour.
TEST(EventLoop, AnswersHandedBackRunWhicheverWayTheLoopWaits) {
  const struct {
    std::string_view name;
    int awaited;
    bool write;
    nanoseconds waited;
    Kind after;  // How the loop would wait after the rounds.
  } cases[] = {
      {"a lone client's reads", 1, false, std::chrono::hours(1), Kind::kWatch},
      {"many clients' slow reads", 4, false, std::chrono::hours(1), Kind::kSleep},
      {"many clients' quick reads", 4, false, nanoseconds(0), Kind::kWatch},
      {"a lone client's slow commits", 1, true, std::chrono::hours(1), Kind::kAlarm},
      {"many clients' slow commits", 3, true, std::chrono::hours(1), Kind::kSleep},
  };
  constexpr int kRounds = 8;
  for (const auto& c : cases) {
    http::MemoryBudget budget(http::kDefaultConnectionMemory);
    http::EventLoop loop(budget, fakeClockOptions());
    std::optional guard = boost::asio::make_work_guard(loop.io());
    std::vector<std::thread> runners;
    int answered = 0;
    std::function<void(int)> round = [&](int n) {
      if (n == kRounds) {
        guard.reset();
        return;
      }
      for (int i = 0; i < c.awaited; ++i) loop.awaitAnswer(c.write);
      runners.emplace_back([&, n] {
        // A moment, so that the loop has begun to wait.
        std::this_thread::sleep_for(milliseconds(1));
        loop.post({[&, n] {
          fakeNanos += c.waited.count();
          for (int i = 0; i < c.awaited; ++i) loop.answerBack(c.write);
          answered += c.awaited;
          round(n + 1);
        }});
      });
    };
    loop.post({[&] { round(0); }});

    // Bounds the test should the loop wait for its alarm: it then fails instead of hanging.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
      stopped = true;
      loop.io().stop();
    });
    loop.run();
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_one();
    watchdog.join();
    for (std::thread& runner : runners) runner.join();

    EXPECT_FALSE(stopped) << c.name << ": the loop waited for its alarm";
    EXPECT_EQ(answered, kRounds * c.awaited) << c.name;
    const int writes = c.write ? c.awaited : 0;
    EXPECT_EQ(loop.pace().choose(c.awaited, writes).kind, c.after) << c.name;
  }
}

}  // namespace
