// src/handlers/store_runner.cc
#include "handlers/store_runner.h"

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

StoreRunner::StoreRunner(store::Workers& workers) : workers_(workers) {}
StoreRunner::~StoreRunner() = default;

store::HandBack& StoreRunner::handBackFor(http::EventLoop& loop) {
  base::MutexLock lock(mu_);
  std::unique_ptr<LoopHandBack>& handBack = handBacks_[&loop];
  if (handBack == nullptr) handBack = std::make_unique<LoopHandBack>(loop);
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
