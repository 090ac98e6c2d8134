// A 64-ary bit tree over the rows: bit r of level 0 says row r is in the set, bit w of
// level k + 1 says word w of level k is not zero. The top level is a single word.
#include "row_index.h"

#include <cstdlib>

RowIndex *row_index_new(int32_t rows) {
  if (rows < 1) return nullptr;
  RowIndex *ix = static_cast<RowIndex *>(std::calloc(1, sizeof(RowIndex)));
  if (!ix) return nullptr;
  int64_t entries = rows;
  do {
    const int64_t words = (entries + 63) / 64;
    ix->bits[ix->levels] = static_cast<uint64_t *>(std::calloc(static_cast<size_t>(words), 8));
    if (!ix->bits[ix->levels]) {
      row_index_free(ix);
      return nullptr;
    }
    ix->words[ix->levels++] = static_cast<int32_t>(words);
    entries = words;
  } while (entries > 1 && ix->levels < ROW_INDEX_MAX_LEVELS);
  return ix;
}

void row_index_free(RowIndex *ix) {
  if (!ix) return;
  for (int k = 0; k < ix->levels; ++k) std::free(ix->bits[k]);
  std::free(ix);
}

void row_index_insert(RowIndex *ix, int32_t row) {
  if (row < 0 || row >= ix->words[0] * 64) return;
  uint32_t at = static_cast<uint32_t>(row);
  for (int k = 0; k < ix->levels; ++k) {
    uint64_t &word = ix->bits[k][at / 64];
    const bool was_empty = word == 0;
    word |= uint64_t(1) << (at % 64);
    if (!was_empty) return;  // the levels above already know this word
    at /= 64;
  }
}

void row_index_erase(RowIndex *ix, int32_t row) {
  if (row < 0 || row >= ix->words[0] * 64) return;
  uint32_t at = static_cast<uint32_t>(row);
  for (int k = 0; k < ix->levels; ++k) {
    uint64_t &word = ix->bits[k][at / 64];
    word &= ~(uint64_t(1) << (at % 64));
    if (word != 0) return;  // the word is still in use: the levels above stay
    at /= 64;
  }
}

int32_t row_index_first(const RowIndex *ix) {
  const int top = ix->levels - 1;
  if (ix->bits[top][0] == 0) return -1;
  uint32_t at = 0;
  for (int k = top; k >= 0; --k)
    at = at * 64 + static_cast<uint32_t>(__builtin_ctzll(ix->bits[k][at]));
  return static_cast<int32_t>(at);
}

int32_t row_index_last(const RowIndex *ix) {
  const int top = ix->levels - 1;
  if (ix->bits[top][0] == 0) return -1;
  uint32_t at = 0;
  for (int k = top; k >= 0; --k)
    at = at * 64 + 63u - static_cast<uint32_t>(__builtin_clzll(ix->bits[k][at]));
  return static_cast<int32_t>(at);
}
