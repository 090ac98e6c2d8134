// JPEG row decoding for ImageSource (kind 2). A decoder only moves down the image: a row
// above it, or far below it, is reached by starting a decoder at a restart marker near the
// row when the file allows it (jpeg_restart.h), else from the start of the file; rows on
// the way are passed with jpeg_skip_scanlines. libjpeg's fatal errors are caught here and
// never end the process.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_trap.h"

struct JpegRestart;

struct JpegWindow;

// How rows are reached; the benchmark compares them, the viewer uses the index, and only
// the index and the jumps decode part of a row.
enum {
  JPEG_PATH_JUMP = 0,          // from a restart marker when that saves work
  JPEG_PATH_SEQUENTIAL = 1,    // from the top or onwards only, skipping rows by the library
  JPEG_PATH_DECODE_SKIPPED = 2,// as SEQUENTIAL, but rows on the way decoded 16 per call
  JPEG_PATH_INDEX = 3          // bands through the entropy index (jpeg_window.h) where the
                               // file has one, else as JUMP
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
  int32_t first_row;             // image row of cinfo's scanline 0: not 0 after a jump
  JpegRestart *restart;          // restart-marker jumps; null when the file has none to use
  int32_t read_path;             // JPEG_PATH_JUMP, or another path for comparisons
  // Part of each row: a decoder may be limited to a range of columns (jpeg_crop_scanline),
  // once, between its start and its first row. A full-width decoder has crop_begin 0 and
  // the valid range [0, width).
  int32_t crop_begin;            // the first column cinfo writes (an iMCU boundary)
  int32_t valid_begin;           // the columns cinfo delivers exactly as a full decode
  int32_t valid_end;             //   does: [valid_begin, valid_end)
  bool fresh;                    // started, and no row read or skipped yet
  int32_t imcu_width;            // columns of an iMCU: where a crop may begin
  bool from_markers;             // cinfo reads through the restart source
  JpegWindow *window;            // the entropy index's bands; null when the file has none
  int32_t rows_hint;             // the row after the caller's window: how far a band reaches
  // Counters, for the row store's tests and benchmarks; never reset while open.
  uint32_t restarts;             // decoder restarts from the start of the file
  uint32_t jumps;                // decoders started at a restart marker
  uint32_t skip_calls;           // calls that passed rows without delivering them
  uint32_t lines_skipped;        // rows passed by jpeg_skip_scanlines
  uint32_t single_calls;         // jpeg_read_scanlines calls of one row
  uint32_t lines_decoded;        // rows delivered by jpeg_read_scanlines in all
  uint32_t fatal_errors;         // fatal libjpeg errors caught while reading rows
  uint32_t cropped_decoders;     // decoders limited to part of each row
  uint32_t lines_cropped;        // rows delivered by such decoders
};

// Starts a decoder at row 0 on `file`, which it owns from here on (closed on failure too).
// Returns null (the library's message on stderr, the first reason in `why` when not null)
// when the file cannot be decoded, is empty in either dimension, does not decode to 3
// components, or would need a whole-image coefficient buffer beyond `buffer_limit` bytes.
JpegState *jpeg_reader_open(FILE *file, char *why, uint32_t buffer_limit);

// Destroys the decoder, closes the file and frees the state. Null is ignored.
void jpeg_reader_close(JpegState *st);

// Decodes `row` into `buffer` (width * 3 bytes), starting a decoder at a restart marker or
// the top of the file when the row has gone by or lies far ahead. Returns 0, or 1 when the
// row could not be decoded: the buffer is then grey and the next read restarts the decoder.
int jpeg_reader_read_row(JpegState *st, uint8_t *buffer, int row);

// As jpeg_reader_read_row, but only columns [need_begin, need_end) must be delivered (an
// empty range: any). Each pixel lands at its own column of `buffer`; [*begin, *end)
// receives the columns that now equal a full decode, a range that holds the needed one;
// the other columns of the buffer are left as they were. When a decoder has to start
// anyway, on a file with usable restart markers, and the needed columns are a small part
// of the row, it decodes only them with a wide margin; else rows are decoded whole.
// Also 1 on failure, with the whole row grey.
int jpeg_reader_read_columns(JpegState *st, uint8_t *buffer, int row, int32_t need_begin,
                             int32_t need_end, int32_t *begin, int32_t *end);

// As jpeg_reader_read_columns for a buffer that already holds the row's columns
// [held_begin, held_end) (an empty range: none): through the index, only the columns
// missing next to them are decoded, and [*begin, *end) then covers both when they meet.
int jpeg_reader_read_more(JpegState *st, uint8_t *buffer, int row, int32_t need_begin,
                          int32_t need_end, int32_t held_begin, int32_t held_end,
                          int32_t *begin, int32_t *end);
