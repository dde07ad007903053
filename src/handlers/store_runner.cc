// src/handlers/store_runner.cc
#include "handlers/store_runner.h"

#include <atomic>
#include <utility>
#include <vector>

namespace handlers {

class StoreRunner::LoopHandBack final : public store::HandBack {
 public:
  explicit LoopHandBack(http::EventLoop& loop) : loop_(loop) {}
  void deliver(std::vector<std::function<void()>> finished) override {
    loop_.post(std::move(finished));
  }

 private:
  http::EventLoop& loop_;
};

namespace {
std::atomic<std::uint64_t> runnersMade{0};
}  // namespace

StoreRunner::StoreRunner(store::Workers& workers)
    : workers_(workers), id_(runnersMade.fetch_add(1, std::memory_order_relaxed) + 1) {}
StoreRunner::~StoreRunner() = default;

store::HandBack& StoreRunner::handBackFor(http::EventLoop& loop) {
  // Asked for every request, on the thread of the request's loop: that thread remembers its
  // loop's hand-back, so that the loops do not meet at the lock (a loop that met another
  // there slept, and its clients with it).
  thread_local std::uint64_t rememberedRunner = 0;
  thread_local const http::EventLoop* rememberedLoop = nullptr;
  thread_local store::HandBack* remembered = nullptr;
  if (rememberedRunner == id_ && rememberedLoop == &loop) return *remembered;
  base::MutexLock lock(mu_);
  std::unique_ptr<LoopHandBack>& handBack = handBacks_[&loop];
  if (handBack == nullptr) handBack = std::make_unique<LoopHandBack>(loop);
  rememberedRunner = id_;
  rememberedLoop = &loop;
  remembered = handBack.get();
  return *handBack;
}

void StoreRunner::run(http::WorkKind kind, std::chrono::steady_clock::time_point arrived,
                      http::EventLoop& loop, std::function<void()> work,
                      std::function<void()> done) {
  store::Job job;
  job.kind = kind == http::WorkKind::kWrite ? store::Job::Kind::kWrite : store::Job::Kind::kRead;
  job.arrived = arrived;
  job.work = std::move(work);
  job.finished = std::move(done);
  job.handBack = &handBackFor(loop);
  workers_.submit(std::move(job));
}

}  // namespace handlers
