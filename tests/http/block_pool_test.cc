// tests/http/block_pool_test.cc
// The pool that connections live in: blocks are reused, a chunk with no live block goes back
// to the system (all but one kept empty, until released), and blocks may be given back on any
// thread.
#include "http/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http::BlockAllocator;
using http::BlockPool;

char* chunkOf(void* block) {
  char* const p = static_cast<char*>(block);
  return p - (reinterpret_cast<std::uintptr_t>(p) & (BlockPool::kChunkBytes - 1));
}

// Whether the system still maps the chunk at `chunk`.
bool mapped(char* chunk) {
  std::vector<unsigned char> pages(BlockPool::kChunkBytes / ::sysconf(_SC_PAGESIZE));
  if (::mincore(chunk, BlockPool::kChunkBytes, pages.data()) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(BlockPool, ReusesBlocksGivenBack) {
  BlockPool pool(1000);
  EXPECT_EQ(pool.blockSize(), 1008u);  // Rounded up to the alignment.
  void* first = pool.allocate();
  void* second = pool.allocate();
  EXPECT_NE(first, second);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % BlockPool::kBlockAlignment, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % BlockPool::kBlockAlignment, 0u);
  std::memset(first, 0xab, pool.blockSize());  // The whole block is the caller's.
  BlockPool::deallocate(first);
  EXPECT_EQ(pool.allocate(), first);
  EXPECT_EQ(pool.live(), 2u);
  BlockPool::deallocate(first);
  BlockPool::deallocate(second);
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(pool.chunks(), 1u);
}

TEST(BlockPool, GivesEmptyChunksBackToTheSystemButOne) {
  BlockPool pool(1000);
  std::vector<void*> blocks;
  std::set<char*> chunks;
  while (chunks.size() < 4) {
    blocks.push_back(pool.allocate());
    chunks.insert(chunkOf(blocks.back()));
  }
  EXPECT_EQ(pool.chunks(), 4u);
  for (char* chunk : chunks) EXPECT_TRUE(mapped(chunk));

  // Every chunk empties, the last one to do so among them: the first to empty is kept.
  for (void* block : blocks) BlockPool::deallocate(block);
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(pool.chunks(), 1u);
  char* const kept = chunkOf(blocks.front());
  for (char* chunk : chunks) EXPECT_EQ(mapped(chunk), chunk == kept) << static_cast<void*>(chunk);

  // The kept chunk serves the next block, and stays as it empties again.
  void* next = pool.allocate();
  EXPECT_EQ(chunkOf(next), kept);
  EXPECT_EQ(pool.chunks(), 1u);
  BlockPool::deallocate(next);
  EXPECT_EQ(pool.chunks(), 1u);
  EXPECT_TRUE(mapped(kept));

  // As a flood ends, the kept chunk goes too; the next block maps a chunk again.
  pool.releaseEmpty();
  EXPECT_EQ(pool.chunks(), 0u);
  EXPECT_FALSE(mapped(kept));
  void* after = pool.allocate();
  EXPECT_EQ(pool.chunks(), 1u);
  BlockPool::deallocate(after);
  pool.releaseEmpty();
  EXPECT_EQ(pool.chunks(), 0u);
}

TEST(BlockPool, TakesBlocksBackOnOtherThreads) {
  BlockPool pool(200);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::mutex mu;
  std::vector<void*> handed;  // Made by one thread, given back by another.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        void* block = pool.allocate();
        std::memset(block, t, pool.blockSize());
        void* other = nullptr;
        {
          const std::lock_guard lock(mu);
          handed.push_back(block);
          if (handed.size() > 50) {
            other = handed.front();
            handed.erase(handed.begin());
          }
        }
        if (other != nullptr) BlockPool::deallocate(other);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.live(), handed.size());
  for (void* block : handed) BlockPool::deallocate(block);
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(pool.chunks(), 1u);
}

struct Payload {
  explicit Payload(std::atomic<int>& ended) : ended(ended) {}
  ~Payload() { ++ended; }
  std::atomic<int>& ended;
  char bytes[500] = {};
};

TEST(BlockAllocator, HoldsASharedObjectAndItsCountsInOneBlock) {
  BlockPool pool(sizeof(Payload) + 32);
  std::atomic<int> ended{0};
  auto shared = std::allocate_shared<Payload>(BlockAllocator<Payload>(pool), ended);
  EXPECT_EQ(pool.live(), 1u);
  std::weak_ptr<Payload> watcher = shared;
  // The last owner lets go on another thread; the block outlives the object while a weak
  // reference holds the counts.
  std::thread([owned = std::move(shared)]() mutable { owned.reset(); }).join();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(pool.live(), 1u);
  watcher.reset();
  EXPECT_EQ(pool.live(), 0u);
}

TEST(BlockAllocator, RefusesWhatDoesNotFitABlock) {
  BlockPool pool(sizeof(Payload));  // No room for the counts beside it.
  std::atomic<int> ended{0};
  EXPECT_THROW(std::allocate_shared<Payload>(BlockAllocator<Payload>(pool), ended), std::bad_alloc);
  BlockAllocator<char> bytes(pool);
  EXPECT_THROW(bytes.allocate(2), std::bad_alloc);
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(ended, 0);
}

}  // namespace
