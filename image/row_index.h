// The set of cached rows in order, so that the row store finds the topmost and the
// bottommost cached row without scanning the slot array: one bit per row, and above it
// levels of one bit per non-empty word of the level below. Insert, erase, first and last
// cost one word per level (at most six levels for 2^31 rows).
#pragma once

#include <cstdint>

enum { ROW_INDEX_MAX_LEVELS = 8 };

struct RowIndex {
  int32_t levels;                            // level 0 holds one bit per row
  int32_t words[ROW_INDEX_MAX_LEVELS];       // 64-bit words in each level
  uint64_t *bits[ROW_INDEX_MAX_LEVELS];      // calloc'd, so untouched pages cost nothing
};

// Builds an empty index for rows 0 .. rows - 1; null when rows < 1 or memory is short.
RowIndex *row_index_new(int32_t rows);

// Releases the index. Null is ignored.
void row_index_free(RowIndex *ix);

// Adds or removes one row; rows outside the index are ignored.
void row_index_insert(RowIndex *ix, int32_t row);
void row_index_erase(RowIndex *ix, int32_t row);

// The smallest and the largest row in the index; -1 when it is empty.
int32_t row_index_first(const RowIndex *ix);
int32_t row_index_last(const RowIndex *ix);
