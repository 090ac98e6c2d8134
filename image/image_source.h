// ImageSource: one TIFF or JPEG file of any size, read row by row, with a bounded
// store of its rows and sampling of a window reduced by an integer factor.
// Knows nothing of the toolkit; single-threaded.
//
// What a header alone may make the source allocate is bounded before any row is read: the
// slot array has one entry per row, so a height above IMAGE_MAX_HEIGHT is refused (at most
// 16 MiB of slots); a width above IMAGE_MAX_WIDTH is refused, so that one row buffer (3 MiB
// at most) stays far below the row store's limits; and a JPEG that libjpeg could only
// decode through a whole-image coefficient buffer (progressive or multi-scan) is refused
// when that buffer would exceed the row store's hard limit. A tiled TIFF whose decoded tile
// would exceed TIFF_TILE_CACHE_MAX is refused; its tile cache holds one tile row at most.
#pragma once

#include <cstdint>

typedef struct tiff TIFF;  // libtiff's handle
struct JpegState;          // forward JPEG decoder, see jpeg_reader.h
struct RowIndex;           // the cached rows in order, see row_index.h
struct TiffStrips;         // whole compressed strips, see tiff_strips.h
struct TiffTiles;          // decoded tiles of a tiled TIFF, see tiff_tiles.h
struct InflatePoints;      // huge Deflate strips, see inflate_points.h
struct RowArena;           // row buffers in large blocks, see row_arena.h
struct ReadFailures;       // strips that failed, see read_failures.h

// One image row's entry in the row store: its pixels when the row is cached, else null.
// A JPEG or tiled TIFF row may have been read for some columns only: the buffer holds the
// row's own pixels in [col_begin, col_end) (the whole row: [0, width)), and stale bytes
// elsewhere.
struct RowSlot {
  uint8_t *buffer;
  int32_t col_begin;
  int32_t col_end;
};

enum { IMAGE_KIND_TIFF = 1, IMAGE_KIND_JPEG = 2 };
enum { IMAGE_SPARE_SLOTS = 1024 };
enum { IMAGE_GREY = 127 };
enum { IMAGE_ERROR_SIZE = 256 };
enum { IMAGE_MAX_WIDTH = 1 << 20, IMAGE_MAX_HEIGHT = 1 << 20 };

// Rows are RGB, 8 bits per sample, interleaved, no padding; row 0 is the top.
struct ImageSource {
  int32_t kind;            // IMAGE_KIND_TIFF or IMAGE_KIND_JPEG
  int32_t width;           // pixels
  int32_t height;          // rows
  int32_t pos_x;           // left column of the next window to sample; written by the view
  int32_t pos_y;           // top row of the next window to sample; written by the view
  RowSlot *rows;           // one slot per row
  TIFF *tiff;              // kind 1 only
  JpegState *jpeg;         // kind 2 only
  int32_t row_bytes;       // width * 3
  uint8_t *parked_row;     // one buffer set aside for the next row to be read
  uint8_t **spare_rows;    // IMAGE_SPARE_SLOTS entries, null where empty
  int32_t spare_count;     // filled entries of spare_rows
  uint8_t *out_buffer;     // sampling output (malloc'd); close leaves it: the view shares it
  int32_t out_cap_width;   // columns out_buffer was allocated for
  int32_t out_cap_height;  // rows out_buffer was allocated for
  uint32_t soft_limit;     // row-buffer bytes above which rows outside the window are recycled
  uint32_t hard_limit;     // row-buffer bytes above which used rows are not kept
  uint32_t allocated_bytes;// row-buffer bytes allocated since open; never decreases
  int32_t *sums;           // per output column red, green, blue block sums
  int32_t sums_cap;        // entries allocated in sums
  int32_t tiff_strip_rows; // compressed TIFF strips: rows per strip (libtiff cannot skip
                           // forwards inside them); 0 when libtiff seeks by itself
  int32_t tiff_next_row;   // the row libtiff's strip decoder delivers next, or -1
  int32_t sampling;        // 1 inside image_source_sample
  int32_t rows_failed;     // a row failed in this sampling call (or a stop was asked for):
                           // the rest read grey; 0 outside sampling, so that other callers
                           // always try
  char error[IMAGE_ERROR_SIZE];  // the first trouble met since open, "" while none:
                                 // libtiff's error, libjpeg's error, or libjpeg's warning
                                 // about damaged data (its rows are still delivered)
  TiffStrips *tiff_strips; // compressed strips decoded whole; null: rows read by scanline
  RowIndex *cached;        // the rows whose slots hold a buffer, so that eviction finds
                           // the farthest without scanning every slot
  RowArena *arena;         // where new row buffers come from when rows span whole pages
                           // (made with the first buffer); null: each buffer is malloc'd
  int32_t want_begin;      // the columns the current sampling call reads, [want_begin,
  int32_t want_end;        // want_end); [0, width) outside sampling, so that other callers
                           // always get whole rows
  uint32_t rows_reread;    // cached rows read again because other columns were wanted
  TiffTiles *tiff_tiles;   // tiled TIFF: rows copied from decoded tiles, for the wanted
                           // columns inside sampling; null for strips
  InflatePoints *inflate_points; // Deflate strips too big to decode whole: rows inflated
                                 // from access points; null otherwise
  ReadFailures *tiff_failures;  // TIFF read by scanline: the strips that failed, whose
                                // rows are grey from the failed one on until close
};

enum : uint32_t {
  IMAGE_SOFT_LIMIT = 0xC000000u,   // 192 MiB
  IMAGE_HARD_LIMIT = 0x10000000u,  // 256 MiB
};

// Opens a TIFF (by its byte-order mark "II" or "MM") or else a JPEG; reads only the header.
// Accepts regular files only, interleaved 8-bit RGB TIFF in strips or tiles (JPEG-compressed
// YCbCr is delivered as RGB by libtiff) and 3-component JPEG.
// Returns null on any failure, including files libjpeg cannot decode (the libraries'
// messages still on stderr); never exits. On failure a non-null `why` receives the first
// reason (IMAGE_ERROR_SIZE bytes, NUL-terminated).
ImageSource *image_source_open(const char *path, char *why = nullptr);

// Releases the source and everything it owns except out_buffer. Null is ignored.
void image_source_close(ImageSource *src);

// Row store. The window is rows [window_top, window_end); no row inside it is evicted.

// Returns the buffer of `row` (0 <= row < height), read from the file if not cached;
// null when no buffer could be had. Valid until finish_row or the next fetch. Columns
// want_begin .. want_end - 1 are the row's own; outside sampling that is the whole row. A
// cached row decoded for other columns is read again into its own buffer, which to the
// store's bookkeeping (buffers, limits, eviction) is the same as any other cached row.
uint8_t *image_source_fetch_row(ImageSource *src, int row, int window_top, int window_end);

// Hands a used row back. Past the hard limit with an empty pool its buffer is parked for
// the next row to be read (an earlier parked buffer moves into the pool), so it is no
// longer cached.
void image_source_finish_row(ImageSource *src, int row);

// Moves buffers of cached rows outside the window into the spare pool (past the soft limit).
void image_source_refill_spares(ImageSource *src, int window_top, int window_end);

// Detaches the buffer of the cached row farthest from the window; null below the soft
// limit or when no cached row lies outside the window. A buffer from the arena stays the
// source's memory until close: it may be handed back to the store, never freed.
uint8_t *image_source_evict_row(ImageSource *src, int window_top, int window_end);

// Reads `row` into `buffer` (row_bytes bytes): a TIFF scanline, strip or tiles, or JPEG
// decoding forwards with a restart when the row lies above the decoder. A row that cannot
// be read is grey; after a row failed, the rest of the sampling call reads grey without
// decoding, and a TIFF strip or tile that failed is never decoded again while the file is
// open. While a stop is requested (read_stop.h), rows of a sampling call read grey.
// Inside sampling a JPEG or tiled TIFF row may be read for the wanted columns only (see
// fetch_row).
void image_source_read_row(ImageSource *src, uint8_t *buffer, int row);

// Samples a w x h picture from (pos_x, pos_y), each pixel the average of factor x factor
// image pixels (factor 1, 2, 4 or 8), grey outside the image. The buffer is reallocated
// only when w or h exceeds its capacity. A negative factor -g only loads the rows of the
// factor-g window into the row store; any other factor loads them and writes nothing;
// 0 only prepares the buffer. Returns out_buffer; null for a null source, a negative
// size or position, w * h * 3 beyond INT32_MAX, no memory, or a row that could not be had.
uint8_t *image_source_sample(ImageSource *src, int w, int h, int factor);
