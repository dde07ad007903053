// src/base/thread_annotations.h
// Locking that the compiler checks: a mutex and its scoped lock known to Clang's thread-safety
// analysis (-Wthread-safety), and the macros that tie fields and functions to it. Under other
// compilers the macros expand to nothing. The mutex is a std::mutex that a thread finding it
// taken tries again for a moment before it blocks (see spin_wait.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/spin_wait.h"

#if defined(__clang__)
#define TALLY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLY_THREAD_ANNOTATION(x)
#endif

#define TALLY_CAPABILITY(name) TALLY_THREAD_ANNOTATION(capability(name))
#define TALLY_SCOPED_CAPABILITY TALLY_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with `mu` held.
#define TALLY_GUARDED_BY(mu) TALLY_THREAD_ANNOTATION(guarded_by(mu))
// The caller holds these capabilities, and still holds them on return.
#define TALLY_REQUIRES(...) TALLY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes, or gives up, these capabilities (itself, for a member with none named).
#define TALLY_ACQUIRE(...) TALLY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TALLY_RELEASE(...) TALLY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold these capabilities: the function takes them itself.
#define TALLY_EXCLUDES(...) TALLY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the capability `mu`.
#define TALLY_RETURN_CAPABILITY(mu) TALLY_THREAD_ANNOTATION(lock_returned(mu))

namespace base {

// A std::mutex the analysis knows as a capability (libstdc++'s own carries no annotations).
class TALLY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TALLY_ACQUIRE() { acquire(mu_); }
  void unlock() TALLY_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;

  // What these mutexes guard is held for a moment, such as a queue's push or pop: a thread
  // that finds one taken tries again for about as long before it sleeps.
  static constexpr Spin kSpin{.turns = 64};

  static std::mutex& acquire(std::mutex& mu) {
    if (!spinUntil(kSpin, [&mu] { return mu.try_lock(); })) mu.lock();
    return mu;
  }

  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. The waits release it while they block on
// `cv` and hold it again when they return, as std::condition_variable's own waits do. Not
// shared between threads.
class TALLY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TALLY_ACQUIRE(mu)
      : lock_(Mutex::acquire(mu.mu_), std::adopt_lock) {}
  ~MutexLock() TALLY_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the end of the scope.
  void unlock() TALLY_RELEASE() { lock_.unlock(); }

  // The predicates run with the mutex held; a lambda that reads guarded fields says so with
  // TALLY_REQUIRES, since the analysis cannot see that the wait holds the mutex for it.
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate done) {
    cv.wait(lock_, done);
  }
  // False when `deadline` passed with `done` still false.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return cv.wait_until(lock_, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
