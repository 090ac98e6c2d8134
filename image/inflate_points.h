// Rows of huge Deflate TIFF strips at a bounded cost. Some tools write a whole map as one
// strip (RowsPerStrip = height): too big to decode whole, and libtiff's scanline reader can
// only go forwards from the strip's top, so every row above the last one read costs
// inflating the strip again from its start. Here the strip's raw bytes are inflated with
// zlib directly, and on the way down an access point is kept every INFLATE_POINT_SPAN
// bytes of output: the bit position of a deflate block boundary and the 32 KiB of output
// before it, from which inflation can start again. A row then costs at most one span of
// inflation beyond its own bytes once the rows above it were read once. The horizontal
// predictor is undone row by row.
//
// Cost: 32 KiB a point, one point per INFLATE_POINT_SPAN (4 MiB, 64 rows of a 21600-pixel
// map) of decoded strip: 5.4 MiB for a 21600 x 10800 map; at most INFLATE_POINTS_MAX points
// (past them, rows further down start from the last point). A stream that fails (damaged,
// truncated or lying byte counts) is remembered: every row from the failure down reads
// grey without another try; the rows above it still read.
#pragma once

#include <cstdint>

typedef struct tiff TIFF;
struct InflateStream;

enum : uint32_t {
  INFLATE_POINT_SPAN = 4u << 20,
  INFLATE_WINDOW = 32768u,
  INFLATE_POINTS_MAX = 2048u,  // 64 MiB of windows
};

struct InflatePoint {
  uint32_t strip;
  uint64_t out;      // decoded strip bytes before the point
  uint64_t in;       // raw strip bytes wholly consumed before the point
  int32_t bits;      // bits of the byte at in - 1 still to be read, 0 to 7
  uint8_t *window;   // the INFLATE_WINDOW bytes of output before the point (fewer, zero-
                     // padded in front, when the point is that near the strip's top)
};

struct InflatePoints {
  TIFF *tiff;               // for the strips' offsets and byte counts
  int fd;                   // the TIFF's descriptor, read with pread only
  int32_t height;
  int32_t row_bytes;
  int32_t rows_per_strip;
  uint32_t strips;
  uint64_t file_size;
  bool predictor;           // horizontal differencing, 3 samples of 8 bits
  uint64_t span;            // output bytes between points: INFLATE_POINT_SPAN, less in tests
  char *error;              // IMAGE_ERROR_SIZE bytes for the first failure, or null
  InflatePoint *points;     // per strip in output order; strips in the order first read
  uint32_t point_count;
  uint32_t point_cap;
  uint64_t *failed_at;      // per strip: decoded bytes from which it failed, or UINT64_MAX
  InflateStream *live;      // the stream of the last row read, ready for the next one
  // Counters for tests and benchmarks.
  uint64_t bytes_inflated;  // output bytes produced by zlib, wanted or passed over
  uint32_t restarts;        // streams started (at a strip's top or an access point)
};

// The reader for an open TIFF of 8-bit interleaved RGB whose strips are Deflate-compressed
// (with no predictor or the horizontal one); null for anything else or no memory. The
// first failure of a stream is described in `error` unless it already holds a message.
InflatePoints *inflate_points_new(TIFF *tiff, int32_t height, int32_t row_bytes,
                                  char *error = nullptr);

// Releases the reader, its points and stream. Null is ignored.
void inflate_points_free(InflatePoints *ip);

// Decodes `row` into `out` (row_bytes). Returns 0, or 1 when it could not be decoded (the
// row is then grey, as are the rows below it in that strip, without another try).
int inflate_points_read_row(InflatePoints *ip, uint8_t *out, int row);
