// Failed strips: a lazily made table of the first failed row per strip.
#include "read_failures.h"

#include <climits>
#include <cstdlib>

ReadFailures *read_failures_new(int32_t height, int32_t rows_per_part) {
  if (height < 1) height = 1;
  if (rows_per_part < 1 || rows_per_part > height) rows_per_part = height;
  ReadFailures *rf = static_cast<ReadFailures *>(std::calloc(1, sizeof(ReadFailures)));
  if (!rf) return nullptr;
  rf->rows_per_part = rows_per_part;
  rf->parts = static_cast<int32_t>((static_cast<int64_t>(height) + rows_per_part - 1) / rows_per_part);
  return rf;
}

void read_failures_free(ReadFailures *rf) {
  if (!rf) return;
  std::free(rf->bad_from);
  std::free(rf);
}

int32_t read_failures_part(const ReadFailures *rf, int32_t row) {
  return row / rf->rows_per_part;
}

void read_failures_mark(ReadFailures *rf, int32_t row) {
  if (!rf || row < 0) return;
  const int32_t part = read_failures_part(rf, row);
  if (part >= rf->parts) return;
  if (!rf->bad_from && !rf->all_bad) {
    rf->bad_from = static_cast<int32_t *>(std::malloc(static_cast<size_t>(rf->parts) * sizeof(int32_t)));
    // Without the table a failure cannot be told from the rest: all of the file is given
    // up rather than tried again row by row.
    if (!rf->bad_from) {
      rf->all_bad = 1;
      return;
    }
    for (int32_t i = 0; i < rf->parts; ++i) rf->bad_from[i] = INT32_MAX;
  }
  if (rf->bad_from && row < rf->bad_from[part]) rf->bad_from[part] = row;
}

bool read_failures_row_bad(const ReadFailures *rf, int32_t row) {
  if (!rf || row < 0) return false;
  if (rf->all_bad) return true;
  if (!rf->bad_from) return false;
  const int32_t part = read_failures_part(rf, row);
  return part < rf->parts && row >= rf->bad_from[part];
}
