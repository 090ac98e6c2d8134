// The one pass that computes a libvips picture: its workers make the pixels, and every
// row reaches the caller's writer in order, top first, on one thread, while the progress
// report follows the rows read. A decoder's complaint logged during the pass fails it,
// even when libvips itself ends the pass as a success. Cost: the picture's computation;
// the rows are handed over in place, with no copy.
#pragma once

#include <cstdint>

#include <vips/vips.h>

#include "prepare_error.h"
#include "progress.h"

// Takes row y of the picture (width * 3 bytes, which it may change). Returns 0, or 1
// with the error set, which stops the pass.
typedef int (*RowSinkFn)(void *context, uint8_t *row, int y);

// Runs every row of `image` through `write_row` in order. progress (may be null) is
// updated with the rows read divided by its scale. read_name names what is being read in
// a message about a decoding failure. Returns 0, or 1 with err set (by write_row, or here
// for a failure of libvips or a decoder).
int row_sink_run(VipsImage *image, RowSinkFn write_row, void *context, Progress *progress,
                 const char *read_name, PrepareError *err);
