// The parts of a file (TIFF strips) that failed to decode, remembered until the file is
// closed. A failed part is never decoded again: a damaged or lying strip would otherwise
// be inflated anew for every row and at every redraw, and complain each time.
// Cost: nothing until the first failure, then one 32-bit entry per part.
#pragma once

#include <cstdint>

struct ReadFailures {
  int32_t parts;          // strips in the file
  int32_t rows_per_part;  // rows of each but maybe the last
  int32_t *bad_from;      // per part, the first row that failed (INT32_MAX: none); made at
                          // the first failure
  int32_t all_bad;        // that table could not be had: every part counts as failed
};

// The record for a file of `height` rows in parts of `rows_per_part` rows (0 or more
// than the height: one part); null when no memory.
ReadFailures *read_failures_new(int32_t height, int32_t rows_per_part);

void read_failures_free(ReadFailures *rf);

// The part that holds `row`.
int32_t read_failures_part(const ReadFailures *rf, int32_t row);

// Remembers that `row` (and so every later row of its part) failed. Rows of the part
// above it, decoded before the failure, stay readable.
void read_failures_mark(ReadFailures *rf, int32_t row);

// Whether `row` lies at or after a failure in its part.
bool read_failures_row_bad(const ReadFailures *rf, int32_t row);
