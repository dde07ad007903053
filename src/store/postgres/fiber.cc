// src/store/postgres/fiber.cc
#include "store/postgres/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <new>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLY_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TALLY_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALLY_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TALLY_FIBER_TSAN 1
#endif

#if defined(TALLY_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TALLY_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace store::postgres {
namespace {

thread_local Fiber* runningFiber = nullptr;

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

Fiber::Fiber(std::size_t stackBytes) {
  const std::size_t page = pageBytes();
  const std::size_t stack = (stackBytes + page - 1) / page * page;
  mappingBytes_ = stack + page;
  // Only the pages a body touches take memory; the lowest page faults on an overflow.
  void* mapped = ::mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<char*>(mapped);
  if (::mprotect(mapping_, page, PROT_NONE) != 0) {
    ::munmap(mapping_, mappingBytes_);
    throw std::bad_alloc();
  }
}

Fiber::~Fiber() {
  assert(phase_ != Phase::kSuspended && phase_ != Phase::kRunning);
#if defined(TALLY_FIBER_TSAN)
  if (tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
#endif
  ::munmap(mapping_, mappingBytes_);
}

Fiber* Fiber::current() { return runningFiber; }

void Fiber::start(std::function<void()> body) {
  assert(phase_ != Phase::kSuspended && phase_ != Phase::kRunning);
  body_ = std::move(body);
  getcontext(&context_);
  const std::size_t page = pageBytes();
  context_.uc_stack.ss_sp = mapping_ + page;
  context_.uc_stack.ss_size = mappingBytes_ - page;
  context_.uc_link = nullptr;  // The body never returns through the context: see run().
  // resume() marks this fiber as the running one before it switches in, which is how the
  // entry finds it.
  makecontext(&context_, &Fiber::entry, 0);
#if defined(TALLY_FIBER_TSAN)
  // A context per body: the last one's call stack ended with a switch, not a return.
  if (tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
  tsanFiber_ = __tsan_create_fiber(0);
#endif
  fakeStack_ = nullptr;
  phase_ = Phase::kStarted;
}

void Fiber::resume() {
  assert(runningFiber == nullptr && (phase_ == Phase::kStarted || phase_ == Phase::kSuspended));
  phase_ = Phase::kRunning;
  runningFiber = this;
  switchIn();
  runningFiber = nullptr;
  if (phase_ == Phase::kFinished) body_ = nullptr;  // Its captures go now, on this stack.
}

void Fiber::suspend() {
  assert(runningFiber == this && phase_ == Phase::kRunning);
  phase_ = Phase::kSuspended;
  switchOut(/*leaving=*/false);
}

void Fiber::entry() { runningFiber->run(); }

void Fiber::run() {
#if defined(TALLY_FIBER_ASAN)
  // The first landing on this stack: note where the thread's own stack is.
  __sanitizer_finish_switch_fiber(nullptr, &callerBottom_, &callerSize_);
#endif
  try {
    body_();
  } catch (...) {
    // Dropped, as the workers drop what escapes a job's work: nothing may unwind past here.
  }
  phase_ = Phase::kFinished;
  switchOut(/*leaving=*/true);
  // Never resumed again: start() makes a new context for the next body.
}

void Fiber::switchIn() {
#if defined(TALLY_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&callerFakeStack_, mapping_ + pageBytes(),
                                 mappingBytes_ - pageBytes());
#endif
#if defined(TALLY_FIBER_TSAN)
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
  swapcontext(&caller_, &context_);
#if defined(TALLY_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(callerFakeStack_, nullptr, nullptr);
#endif
}

void Fiber::switchOut(bool leaving) {
#if defined(TALLY_FIBER_ASAN)
  // Leaving for good frees the body's fake stack.
  __sanitizer_start_switch_fiber(leaving ? nullptr : &fakeStack_, callerBottom_, callerSize_);
#else
  (void)leaving;
#endif
#if defined(TALLY_FIBER_TSAN)
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
  swapcontext(&context_, &caller_);
#if defined(TALLY_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

}  // namespace store::postgres
