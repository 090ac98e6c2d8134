// Tiled TIFF rows for ImageSource: a row's wanted columns are copied out of the tiles that
// hold them, each tile decoded once (TIFFReadEncodedTile) into a small cache and then
// shared by all the rows of its tile row. A view thereby decodes only its own tiles, not
// whole image rows. The cache holds at most one tile row (and at most
// TIFF_TILE_CACHE_MAX bytes): tile column c lives in entry c % entries, so a sampling call
// that walks its rows top to bottom decodes each of its tiles once.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct tiff TIFF;

enum : uint32_t {
  TIFF_TILE_CACHE_MAX = 64u << 20,  // decoded-tile bytes a source keeps; also the largest tile
};
enum { TIFF_TILES_FAILED_KEPT = 64 };  // tiles remembered as undecodable

struct TiffTiles {
  int32_t width;             // image columns
  int32_t height;            // image rows
  int32_t tile_width;
  int32_t tile_height;
  int32_t across;            // tiles per tile row
  int32_t down;              // tile rows
  uint32_t tile_bytes;       // tile_width * tile_height * 3
  int32_t entries;           // cache entries, 1 to `across`
  int64_t *entry_tile;       // the tile each entry holds, or -1
  uint8_t **entry_pixels;    // each entry's decoded tile, allocated when first used
  int64_t failed[TIFF_TILES_FAILED_KEPT];  // tiles that could not be decoded: grey without
  int32_t failed_count;                    //   another try (the oldest forgotten first)
  int32_t failed_next;
  uint32_t tiles_decoded;    // TIFFReadEncodedTile calls, for tests and benchmarks
  uint32_t tiles_failed;     // of which failed
};

// The tile reader for an open, tiled, interleaved 8-bit RGB TIFF of width x height. Checks
// the tile layout before allocating anything: the decoded size of a tile within
// TIFF_TILE_CACHE_MAX, and libtiff's tile size equal to 3 bytes a pixel. Null with the reason in `why` (`size` bytes) when
// the layout does not hold or memory is short.
TiffTiles *tiff_tiles_new(TIFF *tiff, int32_t width, int32_t height, char *why, size_t size);

// Releases the reader and its tiles. Null is ignored.
void tiff_tiles_free(TiffTiles *tt);

// Copies the columns [need_begin, need_end) of `row` into `out` (width * 3 bytes, each
// pixel at its own column), decoding the tiles that hold them unless cached. Whole tiles
// are copied: [*begin, *end) receives the columns now valid, tile-aligned, holding the
// needed ones; an empty need delivers the tile of need_begin. A tile that cannot be
// decoded is grey (libtiff says why on stderr) and stays grey without another try.
// Returns the number of such tiles the row met, 0 when all decoded.
int tiff_tiles_read_columns(TiffTiles *tt, TIFF *tiff, uint8_t *out, int row,
                            int32_t need_begin, int32_t need_end, int32_t *begin,
                            int32_t *end);
