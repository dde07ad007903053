// src/store/postgres/fiber.h
// A small stackful coroutine on the thread that runs it: a body that can suspend itself in
// the middle, say while its statement waits in a pipeline, and be resumed where it stopped.
// Its stack is mapped once, with a guard page below it, and reused by every body the fiber
// runs. Known to AddressSanitizer and ThreadSanitizer, which follow the switches. Not shared
// between threads: made, resumed and destroyed on one.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace store::postgres {

class Fiber {
 public:
  // Maps a stack of `stackBytes` (rounded up to whole pages) plus the guard page; throws
  // std::bad_alloc when the mapping fails.
  explicit Fiber(std::size_t stackBytes);
  // Requires: the body is not suspended (finished, or never started).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Sets `body` to run from the next resume(). An exception escaping the body is dropped.
  // Requires: !suspended().
  void start(std::function<void()> body);

  // Runs the body until it suspends or returns. Requires: called on the thread's own stack,
  // not from inside a fiber, with a body started and not yet finished.
  void resume();

  // From inside the body: back to the resume() that ran it, until it is resumed again.
  // Requires: current() == this.
  void suspend();

  // Started and neither finished nor running: it waits in suspend().
  bool suspended() const { return phase_ == Phase::kSuspended; }
  bool finished() const { return phase_ == Phase::kFinished; }

  // The fiber running on this thread; null on the thread's own stack.
  static Fiber* current();

 private:
  enum class Phase {
    kIdle,       // No body: made, or its last one finished and was collected.
    kStarted,    // A body waits for its first resume().
    kRunning,    // The body runs on this thread.
    kSuspended,  // The body waits in suspend().
    kFinished,   // The body returned; a new one may start.
  };

  static void entry();
  void run();
  // Switches from the thread's stack into the fiber and back.
  void switchIn();
  // Switches from the fiber back to the thread's stack; `leaving`: the body has returned.
  void switchOut(bool leaving);

  char* mapping_ = nullptr;  // The guard page, then the stack.
  std::size_t mappingBytes_ = 0;
  std::function<void()> body_;
  Phase phase_ = Phase::kIdle;
  ucontext_t context_{};
  ucontext_t caller_{};
  // What the sanitizers keep for the two stacks; unused in other builds.
  void* fakeStack_ = nullptr;
  [[maybe_unused]] void* callerFakeStack_ = nullptr;
  [[maybe_unused]] const void* callerBottom_ = nullptr;
  [[maybe_unused]] std::size_t callerSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
  [[maybe_unused]] void* tsanCaller_ = nullptr;
};

}  // namespace store::postgres
