// src/http/handler_memory.h
// Room inside a connection for its wait for readiness, given to Asio through the completion
// handler's allocator: an idle connection's wait then lies in the connection itself, not in
// the general heap, and its memory ends with the connection's.
#pragma once

#include <cstddef>

#include <boost/asio/recycling_allocator.hpp>

namespace http {

// On the connection's loop thread only.
class HandlerMemory {
 public:
  // Room for Asio's wait on a socket with its handler (248 bytes with this build's Asio). A
  // larger operation, or a second one while the room is taken, gets what Asio would give it:
  // a block from its own per-thread cache, or from the heap.
  static constexpr std::size_t kBytes = 256;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  // The room, if it is free and holds `size` bytes; otherwise nullptr.
  void* claim(std::size_t size) {
    if (used_ || size > kBytes) return nullptr;
    used_ = true;
    return storage_;
  }
  // Whether `p` is the room; if so, it is free again.
  bool release(const void* p) {
    if (p != storage_) return false;
    used_ = false;
    return true;
  }

 private:
  alignas(std::max_align_t) std::byte storage_[kBytes];
  bool used_ = false;
};

// The allocator that a handler is bound to (boost::asio::bind_allocator).
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) : memory_(other.memory()) {}  // NOLINT

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (void* room = memory_->claim(sizeof(T) * n)) return static_cast<T*>(room);
    return boost::asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (!memory_->release(p)) boost::asio::recycling_allocator<T>().deallocate(p, n);
  }

  HandlerMemory* memory() const { return memory_; }
  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const {
    return memory_ == other.memory();
  }

 private:
  HandlerMemory* memory_;
};

}  // namespace http
