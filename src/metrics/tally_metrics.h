// src/metrics/tally_metrics.h
// The figures tally keeps for its operators, one set per process, added to by the layers that
// see each event and read by the admin listener's scrape. Adding takes no lock; safe for
// concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/counter.h"
#include "metrics/histogram.h"

namespace metrics {

// HTTP statuses, each given a slot the first time it is seen; the last slot takes whatever
// comes once the others are taken, and is written as code "other".
class StatusSlots {
 public:
  static constexpr std::size_t kSlots = 24;

  std::size_t slot(int status);
  // The status of `slot`: 0 while unused, -1 for the overflow slot.
  int status(std::size_t slot) const;

 private:
  std::array<std::atomic<int>, kSlots - 1> statuses_{};
};

class HttpFigures {
 public:
  static constexpr std::size_t kRoutes = 8;  // Route 0 is "other": no route, or past the room.
  static constexpr std::size_t kOtherRoute = 0;

  // The slot of the route labelled `label`, the same one for the same label; kOtherRoute
  // once kRoutes - 1 are taken. Called as routes are registered, before serving.
  std::size_t addRoute(std::string_view label);
  // The labels in use, by slot.
  std::vector<std::string> routeLabels() const;

  // An answer of the engine: its route slot, status and time from arrival to the log line.
  void answered(std::size_t route, int status, std::chrono::nanoseconds took) {
    requests.add(route * StatusSlots::kSlots + requestStatuses.slot(status));
    durations[route].observe(static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count()));
  }
  // An answer the HTTP server gave itself to a request it would not serve.
  void refused(int status) { refusals.add(refusalStatuses.slot(status)); }

  StatusSlots requestStatuses;
  CounterRow<kRoutes * StatusSlots::kSlots> requests;  // By route, then status slot.
  std::array<DurationHistogram, kRoutes> durations;
  Level inFlight;  // Requests the engine has begun and not yet logged.
  StatusSlots refusalStatuses;
  CounterRow<StatusSlots::kSlots> refusals;

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> labels_ TALLY_GUARDED_BY(mu_) = {"other"};
};

class StoreFigures {
 public:
  // Bounds of the batch-size histograms, in jobs.
  StoreFigures();

  Histogram readBatchSize;
  Histogram writeBatchSize;
  DurationHistogram queueWait;  // From a job's arrival to the moment a worker takes it.
};

HttpFigures& httpFigures();
StoreFigures& storeFigures();

}  // namespace metrics
