// src/base/spin_wait.h
// The spin-then-sleep wait: a thread that expects what it waits for within a moment watches
// for it first, since falling asleep and being woken again costs more than that moment, and
// sleeps its own way (on a lock, a condition variable, a reactor) only when the moment passes
// empty-handed. Whether spinning pays at all is one choice for the whole process.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <thread>

namespace base {

// Tells the core that this thread spins, so that a sibling hardware thread gets its share and
// the loop burns less power; nothing where the architecture has no such hint.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  asm volatile("yield" ::: "memory");
#endif
}

// How long one spin lasts. Each turn asks once whether what is awaited has come, then relaxes
// the core (relaxCpu).
struct Spin {
  // Turns at most; 0: only `span` bounds the spin.
  unsigned turns = 0;
  // Time at most, read from the clock every `turnsPerYield` turns; zero: only `turns` bounds it.
  std::chrono::nanoseconds span{0};
  // Every this many turns the clock is read and the core offered to another runnable thread,
  // such as one this thread has just woken, which may have been put on this very core; 0:
  // neither (only with `turns`).
  unsigned turnsPerYield = 0;
};

namespace detail {
inline std::atomic<bool> spinningAllowed{true};
struct SteadyNow {
  std::chrono::steady_clock::time_point operator()() const {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace detail

// Whether spinning pays: not where the threads that would spin leave no CPU free for the
// others, since a spin then takes the CPU that the thread it waits for needs, and a CPU quota
// is spent on watching. Set at start-up, before the threads that spin start; on by default.
inline void allowSpinning(bool allowed) {
  detail::spinningAllowed.store(allowed, std::memory_order_relaxed);
}
inline bool spinningAllowed() { return detail::spinningAllowed.load(std::memory_order_relaxed); }

// Asks `ready` until it answers true or `spin`'s bound is reached, and returns its last answer;
// the caller sleeps when that is false. With spinning not allowed it asks once. `now` reads the
// clock that `spin.span` is measured on.
template <class Ready, class Now = detail::SteadyNow>
bool spinUntil(const Spin& spin, Ready&& ready, Now&& now = Now()) {
  assert(spin.turns > 0 || (spin.span.count() > 0 && spin.turnsPerYield > 0));
  if (ready()) return true;
  if (!spinningAllowed()) return false;
  const bool timed = spin.span.count() > 0;
  const auto until = timed ? now() + spin.span : decltype(now())::max();
  for (unsigned turn = 1;; ++turn) {
    if (spin.turns > 0 && turn >= spin.turns) return false;
    relaxCpu();
    if (spin.turnsPerYield > 0 && turn % spin.turnsPerYield == 0) {
      if (timed && now() >= until) return false;
      std::this_thread::yield();
    }
    if (ready()) return true;
  }
}

}  // namespace base
