// src/http/block_pool.h
// Memory for objects of one size, kept apart from the general heap: blocks are carved from
// chunks mapped from the system, and a chunk goes back to the system once it holds no live
// block. What a flood of connections took is returned as they end, where the allocator would
// keep it scattered through its caches.
#pragma once

#include <cstddef>
#include <new>

#include "base/thread_annotations.h"

namespace http {

// Safe for use from every thread: one mutex guards the chunks.
class BlockPool {
 public:
  // Every chunk is this large and aligned to its size, so that a block finds its chunk.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);

  // Blocks of `blockSize` bytes, rounded up to kBlockAlignment.
  // Requires: 0 < blockSize <= kChunkBytes / 4.
  explicit BlockPool(std::size_t blockSize);
  // Requires: every block has been given back.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  std::size_t blockSize() const { return blockSize_; }

  // A block of blockSize() bytes, aligned to kBlockAlignment. Throws std::bad_alloc when the
  // system gives no chunk.
  void* allocate();
  // Gives `block` back to the pool it came from, from any thread. A chunk left with no live
  // block is unmapped, unless it is the only empty one, which is kept for the next blocks so
  // that a connection opening and closing at a chunk's edge does not map and unmap each time.
  static void deallocate(void* block);

  // Gives the empty chunk kept, if any, back to the system too; from any thread.
  void releaseEmpty();

  // The chunks mapped now, and the blocks given out and not yet back.
  std::size_t chunks() const;
  std::size_t live() const;

 private:
  struct Chunk;

  Chunk* mapChunk();
  void* take(Chunk& chunk) TALLY_REQUIRES(mutex_);
  void link(Chunk& chunk) TALLY_REQUIRES(mutex_);
  void unlink(Chunk& chunk) TALLY_REQUIRES(mutex_);

  const std::size_t blockSize_;
  const std::size_t blocksPerChunk_;
  mutable base::Mutex mutex_;
  Chunk* open_ TALLY_GUARDED_BY(mutex_) = nullptr;   // Chunks with a free block, listed.
  Chunk* empty_ TALLY_GUARDED_BY(mutex_) = nullptr;  // The one empty chunk kept, if any.
  std::size_t chunks_ TALLY_GUARDED_BY(mutex_) = 0;
  std::size_t live_ TALLY_GUARDED_BY(mutex_) = 0;
};

// A standard allocator over a BlockPool, for std::allocate_shared: the object and its counts
// take one block. Throws std::bad_alloc for anything but one object that fits a block.
template <typename T>
class BlockAllocator {
 public:
  using value_type = T;

  explicit BlockAllocator(BlockPool& pool) : pool_(&pool) {}
  template <typename U>
  BlockAllocator(const BlockAllocator<U>& other) : pool_(other.pool()) {}  // NOLINT: rebinding.

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= BlockPool::kBlockAlignment);
    if (n != 1 || sizeof(T) > pool_->blockSize()) throw std::bad_alloc();
    return static_cast<T*>(pool_->allocate());
  }
  void deallocate(T* p, std::size_t) { BlockPool::deallocate(p); }

  BlockPool* pool() const { return pool_; }
  template <typename U>
  bool operator==(const BlockAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  BlockPool* pool_;
};

}  // namespace http
