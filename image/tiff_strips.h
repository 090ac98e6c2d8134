// Compressed TIFF strips decoded whole. Inside a compressed strip TIFFReadScanline decodes
// row by row (through zlib for Deflate) and cannot go back; TIFFReadEncodedStrip decodes
// the strip in one call (with libdeflate where libtiff has it), after which every other
// row of that strip is a copy.
#pragma once

#include <cstdint>

typedef struct tiff TIFF;

// Largest strip buffer a source keeps; a header asking for more is read by scanlines.
enum : uint32_t { TIFF_STRIP_BUFFER_MAX = 64u << 20 };

struct TiffStrips {
  uint8_t *buffer;          // one decoded strip
  uint32_t buffer_bytes;    // rows_per_strip * row_bytes
  int32_t rows_per_strip;   // at most the image height
  int32_t row_bytes;
  int32_t height;
  int32_t strip;            // the strip whose rows are in buffer, or -1
  int32_t bad_strip;        // the last strip that failed to decode, or -1: its rows are
                            // grey without another try until another strip is decoded
  uint32_t strips_decoded;  // TIFFReadEncodedStrip calls, for tests and benchmarks
};

// The strip reader for an open interleaved 8-bit RGB TIFF with compressed strips of
// `row_bytes` per row; null for uncompressed strips, a strip buffer beyond
// TIFF_STRIP_BUFFER_MAX, a strip layout other than rows_per_strip whole rows, or no memory.
TiffStrips *tiff_strips_new(TIFF *tiff, int32_t height, int32_t row_bytes);

// Releases the reader and its buffer. Null is ignored.
void tiff_strips_free(TiffStrips *ts);

// Copies `row` into `out` from its strip, decoding that strip first unless it is the one
// in the buffer. Returns 0, or 1 when the strip could not be decoded (libtiff says why on
// stderr): `out` is then grey. Scanline reads must not be mixed in on the same handle:
// libtiff would take a strip decoded whole for one it can go on decoding row by row.
int tiff_strips_read_row(TiffStrips *ts, TIFF *tiff, uint8_t *out, int row);
