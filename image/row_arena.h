// Row buffers carved out of large anonymous mappings, for rows that span whole pages.
// Malloc'ing a 64,800-byte row at a time costs one page fault per 4 KiB page on first
// touch and a malloc header per row; the arena maps large blocks, and recycled rows never
// fault again.
//
// Buffers are handed out one by one and never given back singly: the row store recycles
// them, and the whole arena is released when its source closes. A buffer from the arena
// must therefore never be passed to free().
#pragma once

#include <cstddef>
#include <cstdint>

// Rows narrower than this share pages under malloc anyway and stay there.
enum { ROW_ARENA_MIN_ROW_BYTES = 4096 };

struct RowArena {
  size_t row_bytes;      // usable bytes of each buffer
  size_t stride;         // bytes from one buffer to the next inside a block
  size_t per_block;      // buffers in one block
  size_t block_bytes;    // length of each block's mapping
  size_t used;           // buffers handed out of the newest block
  uint8_t **blocks;      // the mappings, oldest first
  size_t block_count;    // entries of blocks in use
  size_t block_cap;      // entries allocated in blocks
};

// An empty arena for buffers of row_bytes (> 0), per_block buffers to a block (> 0);
// nothing is mapped until the first buffer. Null when memory is short.
RowArena *row_arena_new(size_t row_bytes, size_t per_block);

// The number of buffers per block the row store uses for rows of row_bytes in an image of
// `rows` rows: blocks of about 32 MiB, but no more buffers than the image has rows, so a
// small image does not reserve more than it can use.
size_t row_arena_block_rows(size_t row_bytes, int32_t rows);

// A new buffer of row_bytes usable bytes (16-byte aligned; fresh memory reads zero), distinct
// from every other buffer of the arena; null when no block could be mapped.
uint8_t *row_arena_alloc(RowArena *arena);

// Maps in, ahead of a write, the pages under [p, p + n) that are not yet backed, in one
// call rather than a page fault per 4 KiB page: for a decoder about to write a whole row
// into a fresh buffer (measured: 37 MB of fresh rows 22-27 -> 15-18 ms). Any memory that is
// mapped writable will do, arena or not; where the kernel lacks the call the pages fault
// in as they are written, as before.
void row_arena_populate(void *p, size_t n);

// Unmaps every block, and with them every buffer handed out. Null is ignored.
void row_arena_free(RowArena *arena);
