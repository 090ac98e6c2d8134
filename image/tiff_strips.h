// Compressed TIFF strips decoded whole. Inside a compressed strip TIFFReadScanline decodes
// row by row (through zlib for Deflate) and cannot go back; TIFFReadEncodedStrip decodes
// the strip in one call (with libdeflate where libtiff has it), after which every other
// row of that strip is a copy.
#pragma once

#include <cstdint>

typedef struct tiff TIFF;
struct ReadFailures;  // strips that failed, see read_failures.h

// Largest strip buffer a source keeps; a header asking for more is read by scanlines.
enum : uint32_t { TIFF_STRIP_BUFFER_MAX = 64u << 20 };

struct TiffStrips {
  uint8_t *buffer;          // one decoded strip
  uint32_t buffer_bytes;    // rows_per_strip * row_bytes
  int32_t rows_per_strip;   // at most the image height
  int32_t row_bytes;
  int32_t height;
  int32_t strip;            // the strip whose rows are in buffer, or -1
  ReadFailures *failed;     // strips that failed to decode: their rows are grey without
                            // another try until the file is closed
  uint32_t strips_decoded;  // TIFFReadEncodedStrip calls, for tests and benchmarks
};

// The strip reader for an open interleaved 8-bit RGB TIFF with compressed strips of
// `row_bytes` per row; null for uncompressed strips, a strip buffer beyond
// TIFF_STRIP_BUFFER_MAX, a strip layout other than rows_per_strip whole rows, or no memory.
TiffStrips *tiff_strips_new(TIFF *tiff, int32_t height, int32_t row_bytes);

// Releases the reader and its buffer. Null is ignored.
void tiff_strips_free(TiffStrips *ts);

enum { TIFF_ROW_OK = 0, TIFF_ROW_FAILED = 1, TIFF_ROW_KNOWN_BAD = 2 };

// Copies `row` into `out` from its strip, decoding that strip first unless it is the one
// in the buffer. Returns TIFF_ROW_OK; TIFF_ROW_FAILED when the strip could not be decoded
// now (libtiff says why on stderr); TIFF_ROW_KNOWN_BAD, without trying, when it failed
// before. `out` is grey but for TIFF_ROW_OK. Scanline reads must not be mixed in on the same handle:
// libtiff would take a strip decoded whole for one it can go on decoding row by row.
int tiff_strips_read_row(TiffStrips *ts, TIFF *tiff, uint8_t *out, int row);
