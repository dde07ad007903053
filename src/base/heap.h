// src/base/heap.h
// Giving the allocator's free memory back to the system.
#pragma once

#include <dlfcn.h>
#include <malloc.h>

namespace base {
namespace detail {

// The server's binary runs on an allocator of its own, whose release call is found at run
// time: the libraries and tests that include this run on the C library's, which is trimmed.
inline void releaseFreeMemory() {
  using Release = void (*)();
  static const Release release =
      reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (release != nullptr)
    release();
  else
    ::malloc_trim(0);
}

}  // namespace detail

// Returns the free pages of every heap to the system; safe from any thread.
// Under a sanitizer, the sanitizer's own allocator serves every allocation and the C library's
// heaps are never set up, so trimming them would only set them up, and two threads doing so
// at once read heaps that the other has not finished setting up.
inline void trimHeaps() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return;
#else
  detail::releaseFreeMemory();
#endif
#else
  detail::releaseFreeMemory();
#endif
}

}  // namespace base
