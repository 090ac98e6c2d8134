// JPEG rows through the entropy index: a band of rows and columns is transcoded into a
// small JPEG (jpeg_transcode.h) and decoded by libjpeg from memory, so that a row deep in
// the file, or a few columns of it, costs the index walk down to it (once) and the
// decoding of the band's own MCUs. A band has one MCU of context on every side that is
// not the image's edge; its pixels there are not delivered. Every file is read so, with
// restart markers or without: a view costs the pixels it shows, and a pan the columns it
// adds. Only baseline files with one interleaved Huffman scan have an index; any trouble
// on this path (damage the walk cannot follow, a band libjpeg complains about) makes the
// caller decode as it did before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_index.h"
#include "jpeg_trap.h"

struct JpegWindow {
  JpegIndex *index;
  JpegBitWriter data;            // the band, transcoded
  jpeg_decompress_struct cinfo;  // decoding the band; live when `live`
  JpegTrap err;                  // quiet: a warning only marks the band as unusable
  bool live;
  bool broken;                   // the index path failed once: the caller decodes itself
  int32_t row0, col0;            // the image row and column of the band's first pixel
  int32_t rows_begin, rows_end;  // the image rows and columns the band delivers exactly
  int32_t cols_begin, cols_end;  //   as a full decode of the file does
  uint8_t *line;                 // one band row
  uint64_t cache_min_mcus;       // walks this long are kept in the index cache at close
  // Counters, for tests and benchmarks; never reset.
  uint32_t bands;                // bands transcoded
  uint64_t band_mcus;            // MCUs transcoded
  uint32_t lines;                // band rows decoded
};

// The index path for the JPEG open on `fd` (read with pread only); null when the file is
// not a baseline single-scan JPEG, or no memory.
JpegWindow *jpeg_window_new(int fd);

void jpeg_window_free(JpegWindow *w);

// Decodes columns [need_begin, need_end) of `row` (an empty range: the whole row) into
// their places in `buffer`, with a new band when the current one does not hold them; a
// new band reaches down towards `rows_end` (the caller's next rows). Returns 0 with the
// columns written as a full decode gives them in [*begin, *end), a range holding the
// needed one; 1 when this path cannot deliver the row (the buffer may have changed).
int jpeg_window_read(JpegWindow *w, uint8_t *buffer, int row, int32_t need_begin,
                     int32_t need_end, int32_t rows_end, int32_t *begin, int32_t *end);
