// What of a JPEG's layout decides whether the viewer can use it as it is: one baseline
// scan (the viewer then reaches any part of it through an entropy index, which a copy
// carries: index_segment.h).
#pragma once

#include "prepare_error.h"
#include "progress.h"
#include "temp_file.h"

struct JpegLayout {
  int width;
  int height;
  int components;
  int multiple_scans;     // progressive, or sequential with components in separate scans:
                          // decoding needs every coefficient of the image at once
  int single_scan;        // one interleaved Huffman scan: rows decode in one pass
  int restart_interval;   // MCUs between restart markers, 0 for none
  int mcus_per_row;
  int restarts_per_row;   // restart_interval is a whole number of MCU rows
  long long coefficient_bytes;  // every DCT coefficient of the image, as libjpeg holds them
};

// Reads the header of the JPEG at path (image/jpeg_header.h). Returns 0, or 1 when it is
// not a JPEG whose header libjpeg reads.
int jpeg_layout_read(const char *path, JpegLayout *layout);

// Reads the whole entropy-coded data of the JPEG at path (every scan of a progressive
// file; libjpeg holds all its coefficients meanwhile, as any decoder of such a file
// must). Returns 0, or 1 with err set when libjpeg fails or warns (truncated or corrupt
// data): damage in a progressive file shows only while its scans are gathered, before
// any row is delivered.
int jpeg_check_all_scans(const char *path, PrepareError *err);
