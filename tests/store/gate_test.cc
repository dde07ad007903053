// tests/store/gate_test.cc
#include "store/sqlite/gate.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/eventually.h"

namespace store::sqlite {
namespace {

using namespace std::chrono_literals;
using Access = Gate::Access;
using support::eventually;

// Far beyond any wait in these tests: reaching it means a hang, not a slow machine.
constexpr auto kLong = 60s;

// Callers on threads of their own, each entering the gate, noting its name in `order` once
// through, and holding its pass until told to leave.
class Callers {
 public:
  explicit Callers(Gate& gate) : gate_(gate) {}
  ~Callers() {
    leaveAll();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts `name` and returns once it is queued (or through) at the gate.
  void arrive(const std::string& name, Access access, std::chrono::milliseconds bound = kLong) {
    const std::uint64_t queuedBefore = gate_.queuedEver();
    const std::size_t index = threads_.size();
    {
      std::lock_guard lock(mu_);
      leave_.push_back(false);
      failed_.push_back(false);
    }
    threads_.emplace_back([this, name, access, bound, index] {
      Result<GatePass> pass = gate_.enter(access, bound);
      std::unique_lock lock(mu_);
      if (!pass.ok()) {
        failed_[index] = true;
        status_ = pass.status();
        return;
      }
      order_.push_back(name);
      changed_.wait(lock, [&] { return leave_[index]; });
      lock.unlock();
      pass->release();
    });
    // Queued, or through: either way its place in the order is taken.
    EXPECT_TRUE(eventually([&] { return gate_.queuedEver() > queuedBefore || through(name); }))
        << name;
  }

  void leave(std::size_t index) {
    std::lock_guard lock(mu_);
    leave_[index] = true;
    changed_.notify_all();
  }

  void leaveAll() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < leave_.size(); ++i) leave_[i] = true;
    changed_.notify_all();
  }

  bool through(const std::string& name) {
    std::lock_guard lock(mu_);
    for (const std::string& entered : order_) {
      if (entered == name) return true;
    }
    return false;
  }

  bool failed(std::size_t index) {
    std::lock_guard lock(mu_);
    return failed_[index];
  }

  Status status() {
    std::lock_guard lock(mu_);
    return status_;
  }

  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  Gate& gate_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<bool> leave_;         // Guarded by mu_.
  std::vector<bool> failed_;        // Guarded by mu_.
  std::vector<std::string> order_;  // Guarded by mu_.
  Status status_;                   // Guarded by mu_.
};

using Names = std::vector<std::string>;

TEST(Gate, SharedPassesGoTogetherAndAnExclusiveOneAlone) {
  Gate gate;
  Result<GatePass> first = gate.enter(Access::kShared, kLong);
  Result<GatePass> second = gate.enter(Access::kShared, kLong);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(gate.sharedHolders(), 2u);
  EXPECT_FALSE(gate.exclusiveHeld());

  GatePass moved = std::move(first).value();
  moved.release();
  moved.release();  // Does nothing.
  EXPECT_EQ(gate.sharedHolders(), 1u);
  second->release();
  EXPECT_EQ(gate.sharedHolders(), 0u);

  Result<GatePass> alone = gate.enter(Access::kExclusive, kLong);
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(gate.exclusiveHeld());
  EXPECT_FALSE(gate.enter(Access::kShared, 10ms).ok());
  EXPECT_FALSE(gate.enter(Access::kExclusive, 10ms).ok());
  alone->release();
  EXPECT_FALSE(gate.exclusiveHeld());
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(Gate, WriterWaitingBehindReadersGoesBeforeReadersThatCameAfterIt) {
  Gate gate;
  Callers callers(gate);
  callers.arrive("reader 1", Access::kShared);
  callers.arrive("writer", Access::kExclusive);
  callers.arrive("reader 2", Access::kShared);  // Would share with reader 1, but comes later.
  EXPECT_EQ(callers.order(), (Names{"reader 1"}));
  EXPECT_EQ(gate.waiting(), 2u);

  callers.leave(0);
  ASSERT_TRUE(eventually([&] { return callers.through("writer"); }));
  EXPECT_EQ(gate.waiting(), 1u);
  callers.leave(1);
  ASSERT_TRUE(eventually([&] { return callers.through("reader 2"); }));
  EXPECT_EQ(callers.order(), (Names{"reader 1", "writer", "reader 2"}));
}

TEST(Gate, ReadersQueuedBehindAWriterGoTogetherBeforeTheNextWriter) {
  Gate gate;
  Callers callers(gate);
  callers.arrive("writer 1", Access::kExclusive);
  callers.arrive("reader 2", Access::kShared);
  callers.arrive("reader 3", Access::kShared);
  callers.arrive("writer 4", Access::kExclusive);
  callers.arrive("reader 5", Access::kShared);
  EXPECT_EQ(gate.waiting(), 4u);

  callers.leave(0);
  ASSERT_TRUE(eventually([&] { return gate.sharedHolders() == 2u; }));
  EXPECT_EQ(gate.waiting(), 2u);  // Writer 4 holds back reader 5.
  callers.leave(1);
  EXPECT_FALSE(callers.through("writer 4"));  // Reader 3 is still in.
  callers.leave(2);
  ASSERT_TRUE(eventually([&] { return callers.through("writer 4"); }));
  callers.leave(3);
  ASSERT_TRUE(eventually([&] { return callers.through("reader 5"); }));
  const Names order = callers.order();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "writer 1");
  EXPECT_EQ(Names(order.begin() + 3, order.end()), (Names{"writer 4", "reader 5"}));
}

TEST(Gate, WaiterGivesUpAfterItsBoundWithTheBusyStatus) {
  // Each case holds the gate with `held` and asks again with `asked` on the same thread, which
  // without the bound would wait for itself for ever.
  const struct {
    Access held, asked;
  } cases[] = {
      {Access::kShared, Access::kExclusive},
      {Access::kExclusive, Access::kShared},
      {Access::kExclusive, Access::kExclusive},
  };
  for (const auto& c : cases) {
    Gate gate;
    Result<GatePass> holder = gate.enter(c.held, kLong);
    ASSERT_TRUE(holder.ok());
    const auto start = std::chrono::steady_clock::now();
    Result<GatePass> refused = gate.enter(c.asked, 150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), SQLITE_BUSY);
    EXPECT_EQ(refused.status().message(), "database is locked");
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.sharedHolders(), c.held == Access::kShared ? 1u : 0u);
  }
}

TEST(Gate, WaiterThatGivesUpLeavesTheOthersInTheirOrder) {
  Gate gate;
  Callers callers(gate);
  callers.arrive("reader 1", Access::kShared);
  callers.arrive("writer 2", Access::kExclusive);
  callers.arrive("impatient writer 3", Access::kExclusive, 50ms);
  callers.arrive("reader 4", Access::kShared);
  ASSERT_TRUE(eventually([&] { return callers.failed(2); }));
  EXPECT_EQ(callers.status().message(), "database is locked");
  EXPECT_EQ(gate.waiting(), 2u);
  EXPECT_FALSE(callers.through("reader 4"));  // Still behind writer 2.

  callers.leave(0);
  ASSERT_TRUE(eventually([&] { return callers.through("writer 2"); }));
  EXPECT_FALSE(callers.through("reader 4"));
  callers.leave(1);
  ASSERT_TRUE(eventually([&] { return callers.through("reader 4"); }));
  EXPECT_EQ(callers.order(), (Names{"reader 1", "writer 2", "reader 4"}));
}

TEST(Gate, WriterThatGivesUpLetsTheReadersBehindItIn) {
  Gate gate;
  Callers callers(gate);
  callers.arrive("reader 1", Access::kShared);
  callers.arrive("impatient writer", Access::kExclusive, 50ms);
  callers.arrive("reader 3", Access::kShared);
  // Reader 1 still holds its pass: reader 3 joins it as soon as the writer has gone.
  ASSERT_TRUE(eventually([&] { return callers.through("reader 3"); }));
  // The writer's thread notes its refusal after the gate has let reader 3 in.
  EXPECT_TRUE(eventually([&] { return callers.failed(1); }));
  EXPECT_EQ(gate.sharedHolders(), 2u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(Gate, ManyThreadsNeverOverlapAWriter) {
  Gate gate;
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  int readers = 0;  // Inside the gate now; guarded by `mu`.
  bool writer = false;
  std::mutex mu;
  int overlaps = 0;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const Access access = (t + round) % 4 == 0 ? Access::kExclusive : Access::kShared;
        Result<GatePass> pass = gate.enter(access, kLong);
        std::unique_lock lock(mu);
        if (!pass.ok()) {
          ++failures;
          continue;
        }
        if (writer || (access == Access::kExclusive && readers > 0)) ++overlaps;
        if (access == Access::kExclusive) {
          writer = true;
        } else {
          ++readers;
        }
        lock.unlock();
        std::this_thread::yield();  // Inside: give the others a chance to break in.
        lock.lock();
        if (access == Access::kExclusive) {
          writer = false;
        } else {
          --readers;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.sharedHolders(), 0u);
}

}  // namespace
}  // namespace store::sqlite
