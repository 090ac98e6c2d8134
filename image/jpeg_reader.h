// JPEG row decoding for ImageSource (kind 2). Rows of a baseline file come through its
// entropy index (jpeg_window.h), which reaches any band of rows and columns without
// decoding what lies before it. Every other file (progressive, arithmetic, multi-scan),
// and any row the index cannot deliver, goes to libjpeg's own decoder, which only moves
// down the image: a row above it is reached by starting again from the top of the file,
// rows on the way are passed with jpeg_skip_scanlines. libjpeg's fatal errors are caught
// here and never end the process.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_trap.h"

struct JpegWindow;

// How rows are reached; the benchmark compares them, the viewer uses the index, and only
// the index decodes part of a row.
enum {
  JPEG_PATH_SEQUENTIAL = 1,    // from the top or onwards only, skipping rows by the library
  JPEG_PATH_DECODE_SKIPPED = 2,// as SEQUENTIAL, but rows on the way decoded 16 per call
  JPEG_PATH_INDEX = 3          // bands through the entropy index (jpeg_window.h) where the
                               // file has one, else as SEQUENTIAL
};

struct JpegState {
  FILE *file;                    // stays open for the life of the source; restarts rewind it
  int32_t last_row;              // row most recently decoded into a caller's buffer
  jpeg_decompress_struct cinfo;  // started and ready to deliver row output_scanline
  JpegTrap err;                  // reused each time cinfo is recreated; its `why`
                                 // is the caller's record of the first reason
  int32_t width;                 // output size fixed at open; a restart must give the same
  int32_t height;
  uint32_t buffer_limit;         // bytes a whole-image coefficient buffer may take
  bool live;                     // cinfo is created (and started, when not broken)
  bool broken;                   // a fatal error hit cinfo: the next read restarts
  int32_t read_path;             // JPEG_PATH_INDEX, or another path for comparisons
  JpegWindow *window;            // the entropy index's bands; null when the file has none
  int64_t file_size;             // the file as opened: a change (rewritten in place) puts
  int64_t file_mtime_ns;         //   the index aside and restarts libjpeg's decoder
  uint32_t bands_checked;        // the window's bands made when the file was last checked
  int32_t rows_hint;             // the row after the caller's window: how far a band reaches
  // Counters, for the row store's tests and benchmarks; never reset while open.
  uint32_t restarts;             // decoder restarts from the start of the file
  uint32_t skip_calls;           // calls that passed rows without delivering them
  uint32_t lines_skipped;        // rows passed by jpeg_skip_scanlines
  uint32_t single_calls;         // jpeg_read_scanlines calls of one row
  uint32_t lines_decoded;        // rows delivered by jpeg_read_scanlines in all
  uint32_t fatal_errors;         // fatal libjpeg errors caught while reading rows
};

// Starts a decoder at row 0 on `file`, which it owns from here on (closed on failure too).
// Returns null (the library's message on stderr, the first reason in `why` when not null)
// when the file cannot be decoded, is empty in either dimension, does not decode to 3
// components, or would need a whole-image coefficient buffer beyond `buffer_limit` bytes.
JpegState *jpeg_reader_open(FILE *file, char *why, uint32_t buffer_limit);

// Destroys the decoder, closes the file and frees the state. Null is ignored.
void jpeg_reader_close(JpegState *st);

// Decodes at least columns [need_begin, need_end) of `row` (an empty range: the whole row)
// into their places in `buffer`, for a buffer that already holds the row's columns
// [held_begin, held_end) (an empty range: none). [*begin, *end) receives the columns that
// now equal a full decode, a range that holds the needed one; the other columns of the
// buffer are left as they were. Through the index only the needed columns are decoded
// (only those missing next to the held ones, and [*begin, *end) then covers both when they
// meet); libjpeg's decoder delivers whole rows. 1 on failure, with the whole row grey.
int jpeg_reader_read_more(JpegState *st, uint8_t *buffer, int row, int32_t need_begin,
                          int32_t need_end, int32_t held_begin, int32_t held_end,
                          int32_t *begin, int32_t *end);
