// src/admin/readiness.cc
#include "admin/readiness.h"

#include <utility>

namespace admin {

void ReadinessRecord::started(Clock::time_point at) { running_ = at; }

// Clearing the start time hands the verdict back to the outcome alone, however long the check
// took.
void ReadinessRecord::ended(const store::Status& outcome) {
  running_.reset();
  last_ = outcome;
}

Verdict ReadinessRecord::verdict(Clock::time_point now) const {
  // The comparison is strict: with a bound of 1000 ms, a check 1000 ms old still leaves the answer
  // to last_.
  if (running_ && now - *running_ > bound_)
    return {false, "the store has not answered within " + std::to_string(bound_.count()) + " ms"};
  if (!last_) return {false, "starting"};
  if (last_->ok()) return {true, ""};
  return {false, "the store failed: " + last_->message()};
}

Readiness::Readiness(store::Probe& probe, Options options)
    : probe_(probe), options_(options), record_(options.bound), thread_([this] { run(); }) {}

Readiness::~Readiness() {
  {
    // Released before the join, since run() takes mu_ to record its outcome and to see stopping_;
    // joining with it held would deadlock.
    const base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Verdict Readiness::verdict() const {
  const base::MutexLock lock(mu_);
  return record_.verdict(ReadinessRecord::Clock::now());
}

void Readiness::run() {
  for (;;) {
    const auto start = ReadinessRecord::Clock::now();
    {
      const base::MutexLock lock(mu_);
      if (stopping_) return;
      record_.started(start);
    }
    // mu_ is not held here, so verdict() can answer while the store is slow.
    store::Status outcome = probe_.check(options_.bound);
    base::MutexLock lock(mu_);
    record_.ended(outcome);
    // The deadline counts from the check's start: at an interval of 1000 ms, a check of 300 ms
    // leaves a wait of 700 ms.
    lock.waitUntil(wake_, start + options_.interval,
                   [this]() TALLY_REQUIRES(mu_) { return stopping_; });
  }
}

}  // namespace admin
