// src/handlers/store_runner.h
// Runs the routes' work on the database workers and hands the answers back to their event
// loops: one post per loop for each batch of the workers, not one per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "http/event_loop.h"
#include "http/response_sink.h"
#include "store/workers.h"

namespace handlers {

class StoreRunner final : public http::Runner {
 public:
  // `workers` outlives the runner. Safe for concurrent use.
  explicit StoreRunner(store::Workers& workers);
  ~StoreRunner() override;

  // Reads go to the readers, writes to the writer.
  void run(http::WorkKind kind, std::chrono::steady_clock::time_point arrived,
           http::EventLoop& loop, std::function<void()> work, std::function<void()> done) override;

 private:
  class LoopHandBack;
  store::HandBack& handBackFor(http::EventLoop& loop);

  store::Workers& workers_;
  const std::uint64_t id_;  // Unique in the process, unlike an address that a later runner reuses.
  base::Mutex mu_;
  // One per loop, made as the loop first sends work.
  std::unordered_map<http::EventLoop*, std::unique_ptr<LoopHandBack>> handBacks_
      TALLY_GUARDED_BY(mu_);
};

}  // namespace handlers
