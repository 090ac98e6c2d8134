// The row arena: distinct, fully usable buffers, across block boundaries and for row sizes
// that neither divide a block nor a huge page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "row_arena.h"

namespace {

struct ArenaCase {
  const char *name;
  size_t row_bytes;
  size_t per_block;
  size_t count;
};

TEST(RowArena, BuffersAreDistinctAndWhollyUsableAcrossBlocks) {
  const ArenaCase cases[] = {
      {"full map rows, blocks past one huge page", 64800, 40, 100},
      {"page-sized rows, small blocks", 4096, 3, 10},
      {"odd size, one buffer per block", 4097, 1, 5},
      {"rows wider than a huge page", 3 << 20, 2, 3},
      {"tiny rows", 3, 7, 30},
  };
  for (const ArenaCase &c : cases) {
    SCOPED_TRACE(c.name);
    RowArena *arena = row_arena_new(c.row_bytes, c.per_block);
    ASSERT_NE(arena, nullptr);
    std::vector<uint8_t *> got;
    for (size_t i = 0; i < c.count; ++i) {
      uint8_t *p = row_arena_alloc(arena);
      ASSERT_NE(p, nullptr) << "buffer " << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "buffer " << i;
      // Every byte written, each buffer with its own value: an overlap shows below.
      std::memset(p, static_cast<int>(i % 251) + 1, c.row_bytes);
      got.push_back(p);
    }
    EXPECT_EQ(arena->block_count, (c.count + c.per_block - 1) / c.per_block);
    for (size_t i = 0; i < got.size(); ++i) {
      const uint8_t want = static_cast<uint8_t>(i % 251 + 1);
      ASSERT_EQ(got[i][0], want) << "buffer " << i;
      ASSERT_EQ(got[i][c.row_bytes - 1], want) << "buffer " << i;
    }
    std::vector<uint8_t *> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_GE(sorted[i] - sorted[i - 1], static_cast<ptrdiff_t>(c.row_bytes)) << "overlap";
    row_arena_free(arena);
  }
}

TEST(RowArena, RefusesEmptyBuffersAndBlocks) {
  EXPECT_EQ(row_arena_new(0, 4), nullptr);
  EXPECT_EQ(row_arena_new(64800, 0), nullptr);
  EXPECT_EQ(row_arena_new(64800, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(row_arena_alloc(nullptr), nullptr);
  row_arena_free(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

#ifdef ARENA_TEST_ASAN
// Buffers lie back to back in one mapping, so without poisoned gaps an overrun of one row
// into the next would go unseen.
TEST(RowArenaDeathTest, AnOverrunIsReported) {
  RowArena *arena = row_arena_new(4096, 4);
  ASSERT_NE(arena, nullptr);
  volatile uint8_t *p = row_arena_alloc(arena);
  ASSERT_NE(p, nullptr);
  EXPECT_DEATH(p[4096] = 1, "use-after-poison");
  row_arena_free(arena);
}
#endif

}  // namespace
