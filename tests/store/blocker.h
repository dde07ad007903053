// tests/store/blocker.h
#pragma once

#include <future>
#include <memory>

#include "store/workers.h"

namespace store {

// A job that holds its worker (a reader, or the writer) until released, so that what is
// submitted meanwhile waits in the queue and forms the next batch.
class Blocker {
 public:
  explicit Blocker(Workers& workers, Job::Kind kind = Job::Kind::kRead) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    Job job;
    job.kind = kind;
    job.work = [started = std::make_shared<std::promise<void>>(std::move(started)),
                released = release_.get_future().share()] {
      started->set_value();
      released.wait();
    };
    workers.submit(std::move(job));
    running.wait();
  }
  ~Blocker() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace store
