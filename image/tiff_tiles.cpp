// Tiled TIFF rows: decoded tiles cached for one tile row, rows copied out of them.
#include "tiff_tiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "image_source.h"

TiffTiles *tiff_tiles_new(TIFF *tiff, int32_t width, int32_t height, char *why, size_t size) {
  uint32_t tw = 0, th = 0;
  if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tw) != 1 ||
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &th) != 1 || tw == 0 || th == 0) {
    std::snprintf(why, size, "no tile size");
    return nullptr;
  }
  if (width < 1 || height < 1) {
    std::snprintf(why, size, "image size %d x %d is not supported", width, height);
    return nullptr;
  }
  // Checked by division: a header may claim tiles of any size.
  if (tw > TIFF_TILE_CACHE_MAX / 3 / th) {
    std::snprintf(why, size, "tiles of %u x %u pixels exceed the limit of %u MiB", tw, th,
                  TIFF_TILE_CACHE_MAX >> 20);
    return nullptr;
  }
  const uint32_t tile_bytes = tw * th * 3;
  // Decoding writes TIFFTileSize bytes; anything else is not interleaved 3-byte pixels.
  if (TIFFTileSize64(tiff) != tile_bytes) {
    std::snprintf(why, size, "tiles are not 3 bytes per pixel");
    return nullptr;
  }
  // A directory with fewer tile entries than the image needs has them read as empty tiles
  // by libtiff, which then fail to decode: grey.
  const uint64_t across = (static_cast<uint64_t>(width) + tw - 1) / tw;
  // Tile columns and rows by ceiling division: width 1000 with 256-pixel tiles gives 4 across.
  const uint64_t down = (static_cast<uint64_t>(height) + th - 1) / th;
  // As many tiles as fit in the cache, but no more than one tile row: 256 x 256 tiles take 196608
  // bytes, so 341 fit, cut to 4 when 4 lie across.
  uint64_t entries = TIFF_TILE_CACHE_MAX / tile_bytes;
  if (entries > across) entries = across;
  if (entries < 1) entries = 1;
  TiffTiles *tt = static_cast<TiffTiles *>(std::calloc(1, sizeof(TiffTiles)));
  if (tt) {
    tt->entry_tile = static_cast<int64_t *>(std::malloc(entries * sizeof(int64_t)));
    // Pixel slots start null and are filled on first use; on the failure path entries is still 0
    // from calloc, so tiff_tiles_free frees no slot.
    tt->entry_pixels = static_cast<uint8_t **>(std::calloc(entries, sizeof(uint8_t *)));
  }
  if (!tt || !tt->entry_tile || !tt->entry_pixels) {
    tiff_tiles_free(tt);
    std::snprintf(why, size, "out of memory");
    return nullptr;
  }
  for (uint64_t i = 0; i < entries; ++i) tt->entry_tile[i] = -1;
  tt->width = width;
  tt->height = height;
  tt->tile_width = static_cast<int32_t>(tw);
  tt->tile_height = static_cast<int32_t>(th);
  tt->across = static_cast<int32_t>(across);
  tt->down = static_cast<int32_t>(down);
  tt->tile_bytes = tile_bytes;
  tt->entries = static_cast<int32_t>(entries);
  return tt;
}

void tiff_tiles_free(TiffTiles *tt) {
  if (!tt) return;
  if (tt->entry_pixels) {
    for (int32_t i = 0; i < tt->entries; ++i) std::free(tt->entry_pixels[i]);
  }
  std::free(tt->entry_pixels);
  std::free(tt->entry_tile);
  std::free(tt);
}

static bool tile_failed_before(const TiffTiles *tt, int64_t tile) {
  for (int32_t i = 0; i < tt->failed_count; ++i)
    if (tt->failed[i] == tile) return true;
  return false;
}

// The decoded pixels of `tile`, from the cache or decoded into it; null when no memory.
// *bad is set when the tile could not be decoded: its pixels are then grey.
static const uint8_t *tile_pixels(TiffTiles *tt, TIFF *tiff, int64_t tile, int32_t column,
                                  bool *bad) {
  // Entry by tile column: with 4 entries, columns 1 and 5 share entry 1, and a tile of the next
  // tile row replaces the one above it in the same column.
  const int32_t e = column % tt->entries;
  if (!tt->entry_pixels[e]) {
    tt->entry_pixels[e] = static_cast<uint8_t *>(std::malloc(tt->tile_bytes));
    if (!tt->entry_pixels[e]) return nullptr;
    tt->entry_tile[e] = -1;
  }
  uint8_t *pixels = tt->entry_pixels[e];
  // A cached tile may be a grey one that failed, so its badness is looked up again rather than
  // assumed false.
  if (tt->entry_tile[e] == tile) {
    *bad = tile_failed_before(tt, tile);
    return pixels;
  }
  tt->entry_tile[e] = -1;
  bool failed = tile_failed_before(tt, tile);
  // A tile remembered as failed is not decoded again; its entry is only filled grey below.
  if (!failed) {
    tt->tiles_decoded++;
    const tmsize_t want = static_cast<tmsize_t>(tt->tile_bytes);
    failed = TIFFReadEncodedTile(tiff, static_cast<uint32_t>(tile), pixels, want) != want;
    if (failed) {
      tt->tiles_failed++;
      // Failures go into a ring: failed_next wraps at TIFF_TILES_FAILED_KEPT and overwrites the
      // oldest, while failed_count stops there.
      tt->failed[tt->failed_next] = tile;
      tt->failed_next = (tt->failed_next + 1) % TIFF_TILES_FAILED_KEPT;
      if (tt->failed_count < TIFF_TILES_FAILED_KEPT) tt->failed_count++;
    }
  }
  // A decoder may have written part of the tile before it failed.
  if (failed) std::memset(pixels, IMAGE_GREY, tt->tile_bytes);
  // A failed tile stays cached as grey, so the other rows of its tile row reuse it without a
  // decode.
  tt->entry_tile[e] = tile;
  *bad = failed;
  return pixels;
}

int tiff_tiles_read_columns(TiffTiles *tt, TIFF *tiff, uint8_t *out, int row,
                            int32_t need_begin, int32_t need_end, int32_t *begin,
                            int32_t *end) {
  const size_t row_bytes = static_cast<size_t>(tt->width) * 3;
  // A row outside the image is grey across its whole width, reported valid everywhere and counted
  // as one bad tile.
  if (row < 0 || row >= tt->height) {
    std::memset(out, IMAGE_GREY, row_bytes);
    *begin = 0;
    *end = tt->width;
    return 1;
  }
  // The need is clamped to at least one column inside the image: [5, 5) becomes [5, 6), and a
  // begin at or past the width becomes the last column.
  if (need_begin < 0) need_begin = 0;
  if (need_begin >= tt->width) need_begin = tt->width - 1;
  if (need_end > tt->width) need_end = tt->width;
  if (need_end <= need_begin) need_end = need_begin + 1;
  // Tile columns covering the need: with 256-pixel tiles, [300, 600) spans columns 1 to 2.
  const int32_t first = need_begin / tt->tile_width;
  const int32_t last = (need_end - 1) / tt->tile_width;
  const int32_t tile_row = row / tt->tile_height;
  // Byte offset of this row inside its tile: row 700 with 256-row tiles is in tile row 2, at (700
  // - 512) * tile_width * 3.
  const size_t inside = static_cast<size_t>(row - tile_row * tt->tile_height) *
                        static_cast<size_t>(tt->tile_width) * 3;
  int bad_tiles = 0;
  for (int32_t c = first; c <= last; ++c) {
    const int64_t tile = static_cast<int64_t>(tile_row) * tt->across + c;
    const int32_t x = c * tt->tile_width;
    // Only the image's part of the last tile column is copied: width 1000 with 256-pixel tiles
    // copies 232 pixels of column 3 from x 768.
    const int32_t n = tt->width - x < tt->tile_width ? tt->width - x : tt->tile_width;
    uint8_t *to = out + static_cast<size_t>(x) * 3;
    bool bad = false;
    const uint8_t *pixels = tile_pixels(tt, tiff, tile, c, &bad);
    // With no memory for the tile, its columns are grey and count as bad.
    if (!pixels) {
      bad = true;
      std::memset(to, IMAGE_GREY, static_cast<size_t>(n) * 3);
    } else {
      std::memcpy(to, pixels + inside, static_cast<size_t>(n) * 3);
    }
    bad_tiles += bad;
  }
  *begin = first * tt->tile_width;
  // Computed in 64 bits and clamped to the width: tile columns up to 3 of 256 pixels end at 1024,
  // cut to 1000.
  const int64_t stop = static_cast<int64_t>(last + 1) * tt->tile_width;
  *end = stop < tt->width ? static_cast<int32_t>(stop) : tt->width;
  return bad_tiles;
}
