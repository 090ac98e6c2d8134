// Row buffers carved out of large anonymous mappings.
#include "row_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define ROW_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROW_ARENA_ASAN 1
#endif
#endif

#ifdef ROW_ARENA_ASAN
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer every buffer is followed by a poisoned gap, and memory not yet
// handed out is poisoned, so an overrun of one row into the next is reported as it would
// be between malloc'd buffers.
static const size_t kRedzone = 64;
static void arena_poison(void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
static void arena_unpoison(void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
static const size_t kRedzone = 0;
static void arena_poison(void *, size_t) {}
static void arena_unpoison(void *, size_t) {}
#endif

static const size_t kHugePage = size_t(2) << 20;
static const size_t kBlockTarget = size_t(32) << 20;

static size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

RowArena *row_arena_new(size_t row_bytes, size_t per_block) {
  if (row_bytes == 0 || per_block == 0 || row_bytes > SIZE_MAX / 4) return nullptr;
  const size_t stride = round_up(row_bytes, 16) + kRedzone;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (per_block > (SIZE_MAX - kHugePage - page) / stride) return nullptr;
  RowArena *arena = static_cast<RowArena *>(std::calloc(1, sizeof(RowArena)));
  if (!arena) return nullptr;
  arena->row_bytes = row_bytes;
  arena->stride = stride;
  arena->per_block = per_block;
  // Buffers fill the block exactly but for less than a page, so the blocks together waste
  // next to nothing; only the newest one's last huge page may be partly unused.
  arena->block_bytes = round_up(per_block * stride, page);
  arena->used = per_block;  // the first buffer maps the first block
  return arena;
}

size_t row_arena_block_rows(size_t row_bytes, int32_t rows) {
  const size_t stride = round_up(row_bytes, 16) + kRedzone;
  size_t n = (kBlockTarget + stride - 1) / stride;
  if (rows > 0 && n > static_cast<size_t>(rows)) n = static_cast<size_t>(rows);
  return n ? n : 1;
}

// Maps `bytes` starting on a 2 MiB boundary when the block spans at least one huge page,
// so that the kernel can back every whole 2 MiB of it with one huge page.
static uint8_t *map_block(size_t bytes) {
  if (bytes < kHugePage) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  const size_t span = bytes + kHugePage;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uint8_t *raw = static_cast<uint8_t *>(p);
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  uint8_t *start = raw + (round_up(at, kHugePage) - at);
  if (start > raw) munmap(raw, static_cast<size_t>(start - raw));
  const size_t tail = static_cast<size_t>(raw + span - (start + bytes));
  if (tail > 0) munmap(start + bytes, tail);
  // No huge-page advice: measured on full-map views, zeroing fresh 2 MiB pages cost more
  // than the page faults it saves (without it: 0.75 to 1.0 of the CPU time per view).
  return start;
}

uint8_t *row_arena_alloc(RowArena *arena) {
  if (!arena) return nullptr;
  if (arena->used == arena->per_block) {
    if (arena->block_count == arena->block_cap) {
      const size_t cap = arena->block_cap ? arena->block_cap * 2 : 16;
      uint8_t **blocks =
          static_cast<uint8_t **>(std::realloc(arena->blocks, cap * sizeof(uint8_t *)));
      if (!blocks) return nullptr;
      arena->blocks = blocks;
      arena->block_cap = cap;
    }
    uint8_t *block = map_block(arena->block_bytes);
    if (!block) return nullptr;
    arena_poison(block, arena->block_bytes);
    arena->blocks[arena->block_count++] = block;
    arena->used = 0;
  }
  uint8_t *buffer = arena->blocks[arena->block_count - 1] + arena->used * arena->stride;
  arena->used++;
  arena_unpoison(buffer, arena->row_bytes);
  return buffer;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

void row_arena_populate(void *p, size_t n) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (!p || n == 0) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(p) + n;
  madvise(reinterpret_cast<void *>(from), static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
}

void row_arena_free(RowArena *arena) {
  if (!arena) return;
  for (size_t i = 0; i < arena->block_count; ++i) {
    // The shadow of unmapped memory must not stay poisoned for whatever is mapped there next.
    arena_unpoison(arena->blocks[i], arena->block_bytes);
    munmap(arena->blocks[i], arena->block_bytes);
  }
  std::free(arena->blocks);
  std::free(arena);
}
