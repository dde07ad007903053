// src/store/job.h
// One request's store work as the database workers take it, and where its answer goes once
// it is done. Shared by the workers' scheduling and every backend.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace store {

using Clock = std::chrono::steady_clock;

// Every wait of one request's store calls ends this long after it arrived: SQLite's busy
// timeout, and the bound a database server's statements, locks and connects run under.
inline constexpr std::chrono::milliseconds kRequestBound{5000};

// Where finished jobs go, such as the event loop that owns their connections.
class HandBack {
 public:
  virtual ~HandBack() = default;

  // Called on a worker thread once per batch, with the `finished` calls of the batch's jobs
  // that name this hand-back, in their order of arrival. Must not block for long.
  virtual void deliver(std::vector<std::function<void()>> finished) = 0;
};

struct Job {
  enum class Kind { kRead, kWrite };

  Kind kind = Kind::kRead;
  // Counted from here: every wait of the job's store calls ends by deadline(), and a job
  // still queued then is run with each store call failing as a wait that ran out does.
  Clock::time_point arrived = Clock::now();
  // Runs on a worker; its calls on the handle are bound to the job by the backend. A read job
  // only reads. An exception escaping it is dropped; `finished` is still handed back.
  std::function<void()> work;
  // Handed to `handBack` after the batch, or called on the worker when there is none.
  std::function<void()> finished;
  HandBack* handBack = nullptr;

  Clock::time_point deadline() const { return arrived + kRequestBound; }
};

}  // namespace store
