// src/http/block_pool.cc
#include "http/block_pool.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A free block reads as freed memory, so that a use after its object ended is reported.
#define TALLY_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TALLY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TALLY_POISON(p, n) ((void)(p), (void)(n))
#define TALLY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace http {
namespace {

constexpr std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Where `p` lies in its chunk: chunks are aligned to their size.
std::size_t offsetInChunk(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) & (BlockPool::kChunkBytes - 1);
}

// The addresses may be mapped again later, by anyone: none of them may read as freed then.
void unmapChunk(void* chunk) {
  TALLY_UNPOISON(chunk, BlockPool::kChunkBytes);
  ::munmap(chunk, BlockPool::kChunkBytes);
}

}  // namespace

// Lies at the start of its chunk; the blocks follow it.
struct BlockPool::Chunk {
  BlockPool* pool;
  Chunk* prev = nullptr;  // In the pool's open list, while listed.
  Chunk* next = nullptr;
  bool listed = false;
  void* free = nullptr;    // Blocks given back, each holding the next one's address.
  std::size_t carved = 0;  // Blocks ever handed out; those past it were never touched.
  std::size_t live = 0;    // Blocks handed out and not given back.

  static constexpr std::size_t kHeaderBytes = 64;

  char* block(std::size_t i) {
    return reinterpret_cast<char*>(this) + kHeaderBytes + i * pool->blockSize_;
  }
};

BlockPool::BlockPool(std::size_t blockSize)
    : blockSize_(roundUp(blockSize, kBlockAlignment)),
      blocksPerChunk_((kChunkBytes - Chunk::kHeaderBytes) / blockSize_) {
  static_assert(sizeof(Chunk) <= Chunk::kHeaderBytes);
  assert(blockSize > 0 && blockSize <= kChunkBytes / 4);
}

BlockPool::~BlockPool() {
  const base::MutexLock lock(mutex_);
  assert(live_ == 0);
  // With no block live, every chunk but the kept one has gone back already.
  if (empty_ != nullptr) unmapChunk(empty_);
}

std::size_t BlockPool::chunks() const {
  const base::MutexLock lock(mutex_);
  return chunks_;
}

std::size_t BlockPool::live() const {
  const base::MutexLock lock(mutex_);
  return live_;
}

BlockPool::Chunk* BlockPool::mapChunk() {
  // The system aligns a mapping to a page only: twice the size is mapped, and what lies
  // outside the aligned chunk is unmapped at once, never having been touched.
  const std::size_t span = 2 * kChunkBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const std::size_t before = roundUp(offsetInChunk(start), kChunkBytes) - offsetInChunk(start);
  char* const aligned = start + before;
  if (before > 0) ::munmap(start, before);
  ::munmap(aligned + kChunkBytes, span - kChunkBytes - before);
  Chunk* chunk = new (aligned) Chunk{.pool = this};
  TALLY_POISON(chunk->block(0), blocksPerChunk_ * blockSize_);
  return chunk;
}

void* BlockPool::allocate() {
  {
    const base::MutexLock lock(mutex_);
    if (open_ != nullptr) return take(*open_);
  }
  Chunk* chunk = mapChunk();  // Unlocked: a system call that others need not wait for.
  const base::MutexLock lock(mutex_);
  ++chunks_;
  link(*chunk);
  return take(*chunk);
}

void* BlockPool::take(Chunk& chunk) {
  void* block;
  if (chunk.free != nullptr) {
    block = chunk.free;
    TALLY_UNPOISON(block, blockSize_);
    chunk.free = *static_cast<void**>(block);
  } else {
    block = chunk.block(chunk.carved++);
    TALLY_UNPOISON(block, blockSize_);
  }
  ++chunk.live;
  ++live_;
  if (empty_ == &chunk) empty_ = nullptr;
  if (chunk.free == nullptr && chunk.carved == blocksPerChunk_) unlink(chunk);
  return block;
}

void BlockPool::deallocate(void* block) {
  auto* chunk = reinterpret_cast<Chunk*>(static_cast<char*>(block) - offsetInChunk(block));
  BlockPool& pool = *chunk->pool;
  Chunk* unmapped = nullptr;
  {
    const base::MutexLock lock(pool.mutex_);
    *static_cast<void**>(block) = chunk->free;
    chunk->free = block;
    TALLY_POISON(block, pool.blockSize_);
    --chunk->live;
    --pool.live_;
    if (!chunk->listed) pool.link(*chunk);
    if (chunk->live == 0) {
      if (pool.empty_ == nullptr) {
        pool.empty_ = chunk;
      } else {
        pool.unlink(*chunk);
        --pool.chunks_;
        unmapped = chunk;
      }
    }
  }
  if (unmapped != nullptr) unmapChunk(unmapped);
}

void BlockPool::releaseEmpty() {
  Chunk* unmapped = nullptr;
  {
    const base::MutexLock lock(mutex_);
    unmapped = std::exchange(empty_, nullptr);
    if (unmapped == nullptr) return;
    unlink(*unmapped);
    --chunks_;
  }
  unmapChunk(unmapped);
}

void BlockPool::link(Chunk& chunk) {
  chunk.listed = true;
  chunk.prev = nullptr;
  chunk.next = open_;
  if (open_ != nullptr) open_->prev = &chunk;
  open_ = &chunk;
}

void BlockPool::unlink(Chunk& chunk) {
  chunk.listed = false;
  if (chunk.prev != nullptr)
    chunk.prev->next = chunk.next;
  else
    open_ = chunk.next;
  if (chunk.next != nullptr) chunk.next->prev = chunk.prev;
  chunk.prev = chunk.next = nullptr;
}

}  // namespace http
