// src/admin/readiness.h
// Readiness: a thread of its own checks the store (store::Probe) at most once a second with a
// bound, and the admin listener answers /ready from the latest outcome without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "store/probe.h"

namespace admin {

struct Verdict {
  bool ready = false;
  std::string reason;  // One line; empty when ready.
};

// What the checks have shown so far, told the times by its caller. Not for sharing.
class ReadinessRecord {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadinessRecord(std::chrono::milliseconds bound) : bound_(bound) {}

  void started(Clock::time_point at);
  void ended(const store::Status& outcome);

  // "starting" until a check has ended; a check under way for longer than the bound makes
  // the store not ready whatever came before, since a stuck store answers no request either.
  Verdict verdict(Clock::time_point now) const;

 private:
  const std::chrono::milliseconds bound_;
  std::optional<Clock::time_point> running_;  // When the check under way began.
  std::optional<store::Status> last_;         // The latest check's outcome.
};

class Readiness {
 public:
  struct Options {
    std::chrono::milliseconds interval{1000};  // Between the starts of two checks, at least.
    std::chrono::milliseconds bound{1000};     // A check that takes longer fails readiness.
  };

  // Starts checking `probe` at once. `probe` outlives this.
  Readiness(store::Probe& probe, Options options);
  // Waits for the check under way, if any, and stops.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The verdict now. Safe from any thread; never waits for a check.
  Verdict verdict() const;

 private:
  void run();

  store::Probe& probe_;
  const Options options_;
  mutable base::Mutex mu_;
  ReadinessRecord record_ TALLY_GUARDED_BY(mu_);
  bool stopping_ TALLY_GUARDED_BY(mu_) = false;
  std::condition_variable wake_;
  std::thread thread_;  // Last: started once the rest is ready.
};

}  // namespace admin
