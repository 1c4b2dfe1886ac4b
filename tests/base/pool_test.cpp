/*
 * Checks the allocators' contract: zeroed memory, a distinct block even for size zero, null on
 * failure, and a failure count that can be passed on to another pool. The blocks of a pool are
 * counted by walking its chain from head, so these tests also fix how blocks are linked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/pool.h"

namespace {

size_t CountBlocks(const zr_mp_c& pool) {
  size_t n = 0;
  // Each block reached from head starts with a pointer to the next one, null in the last. No other
  // thread may allocate during the walk.
  for (void* t = pool.head; t != nullptr; t = *static_cast<void**>(t)) ++n;
  return n;
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(PoolTest, ZeroSizeBlocksAreDistinct) {
  zr_mp_c pool;
  void* a = pool.alloc(0);
  void* b = pool.alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(CountBlocks(pool), 2u);
}

TEST(PoolTest, BlocksReadAsZeroEvenAfterReuse) {
  // Dirty the heap first so that a fresh block would likely see old bytes.
  for (int i = 0; i < 16; ++i) {
    void* p = std::malloc(1000);
    std::memset(p, 0xAB, 1000);
    std::free(p);
  }
  zr_mp_c pool;
  zr_heap_ma_c heap;
  for (uint32_t size : {1u, 7u, 8u, 999u, 1000u}) {
    void* p = pool.alloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, size));
    std::memset(p, 0xCD, size);
    void* h = heap.alloc(size);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(AllZero(h, size));
    // A heap block belongs to its caller, who releases it with free; a pool block is left to its
    // pool.
    std::free(h);
  }
}

TEST(PoolTest, FreeAllEmptiesAndCanRepeat) {
  zr_mp_c pool;
  pool.free_all();
  EXPECT_EQ(pool.head, nullptr);
  ASSERT_NE(pool.alloc(10), nullptr);
  pool.free_all();
  EXPECT_EQ(pool.head, nullptr);
  pool.free_all();
  ASSERT_NE(pool.alloc(10), nullptr);
  EXPECT_EQ(CountBlocks(pool), 1u);
}

TEST(PoolTest, FailureIsCountedAndEarlierBlocksSurvive) {
  zr_mp_c pool;
  auto* a = static_cast<char*>(pool.alloc(16));
  ASSERT_NE(a, nullptr);
  std::strcpy(a, "still here");
  EXPECT_EQ(pool.alloc(kAllocFailSize), nullptr);
  EXPECT_EQ(pool.failures, 1u);
  EXPECT_STREQ(a, "still here");
  EXPECT_EQ(CountBlocks(pool), 1u);
  pool.free_all();
  // Emptying the pool keeps the count, so a failure can still be noticed afterwards.
  EXPECT_EQ(pool.failures, 1u);
}

TEST(PoolTest, HeapAllocatorRefusesTheFailureSize) {
  zr_heap_ma_c heap;
  EXPECT_EQ(heap.alloc(kAllocFailSize), nullptr);
}

TEST(PoolTest, FailurePassesOnToTheCallersPool) {
  zr_mp_c scratch, caller;
  // With no failure in the scratch pool, the caller's count must stay as it was.
  PassFailureOn(scratch, &caller);
  EXPECT_EQ(caller.failures, 0u);
  (void)scratch.alloc(kAllocFailSize);
  PassFailureOn(scratch, &caller);
  EXPECT_EQ(caller.failures, 1u);
}

TEST(PoolTest, ConcurrentAllocationLinksEveryBlockOnce) {
  zr_mp_c pool;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < kPerThread; ++i)
        ASSERT_NE(pool.alloc(static_cast<uint32_t>(i % 64)), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  // Runs after all joins. If two threads raced on head, one block would drop out of the chain and
  // the count would fall below 8 * 2000 = 16000.
  EXPECT_EQ(CountBlocks(pool), size_t{kThreads} * kPerThread);
}

}  // namespace
