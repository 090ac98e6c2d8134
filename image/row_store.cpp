// The row store: rows read on demand and kept in their RowSlots, with the memory spent on
// row buffers bounded by the source's soft and hard limits. Buffers are recycled between
// rows, the parked slot and the spare pool, and freed only when the source is closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "image_source.h"
#include "inflate_points.h"
#include "jpeg_reader.h"
#include "read_failures.h"
#include "read_stop.h"
#include "row_arena.h"
#include "row_index.h"
#include "tiff_strips.h"
#include "tiff_tiles.h"

uint8_t *image_source_evict_row(ImageSource *src, int window_top, int window_end) {
  if (src->allocated_bytes <= src->soft_limit) return nullptr;
  const int height = src->height;
  // The first cached row above the window is the topmost cached row, if it lies above;
  // the last one below is the bottommost, if it lies below.
  const int top = window_top < height ? window_top : height;
  const int first = row_index_first(src->cached);
  const int upper = first >= 0 && first < top ? first : -1;
  // Row window_end, the first one after the window, is the next the caller will want.
  const int bottom = window_end < 0 ? 0 : window_end;
  const int last = row_index_last(src->cached);
  const int lower = last > bottom ? last : -1;
  int taken;
  if (upper < 0 && lower < 0) return nullptr;
  if (upper < 0) {
    taken = lower;
  } else if (lower < 0) {
    taken = upper;
  } else {
    const int up_dist = window_top - upper;
    const int low_dist = lower - window_end;
    bool take_lower = up_dist <= low_dist;
    // Reading a JPEG row above the decoder again costs a restart, so once the decoder has
    // gone at least that far down, the row above the window is kept and the lower one goes.
    if (src->kind == IMAGE_KIND_JPEG && src->jpeg->last_row >= up_dist) take_lower = true;
    taken = take_lower ? lower : upper;
  }
  uint8_t *buffer = src->rows[taken].buffer;
  src->rows[taken].buffer = nullptr;
  row_index_erase(src->cached, taken);
  return buffer;
}

// Keeps a reason for a failure libtiff did not explain, so that it can be reported.
static void tiff_note_failure(ImageSource *src, int row) {
  if (!src->error[0])
    std::snprintf(src->error, sizeof src->error, "row %d could not be decoded", row);
}

enum { ROW_OK = 0, ROW_FAILED = 1, ROW_GREY = 2 };

// Reads one TIFF row: from the whole decoded strip for compressed strips that fit the strip
// buffer, from access points inside Deflate strips that do not, else as a scanline. Inside
// a compressed strip libtiff decodes scanlines forwards only and refuses to skip, so the
// rows of the strip before the wanted one are decoded first (into the same buffer), from
// the strip's start or from where its decoder stands.
// Returns ROW_OK; ROW_FAILED when decoding failed now; ROW_GREY when the row lies in a
// strip that failed before or a stop was asked for on the way. The buffer is grey but for
// ROW_OK.
static int tiff_read_row(ImageSource *src, uint8_t *buffer, int row) {
  // Every way below writes the whole row.
  row_arena_populate(buffer, static_cast<size_t>(src->row_bytes));
  if (src->tiff_strips) {
    const int got = tiff_strips_read_row(src->tiff_strips, src->tiff, buffer, row);
    if (got == TIFF_ROW_FAILED) tiff_note_failure(src, row);
    return got == TIFF_ROW_OK ? ROW_OK : got == TIFF_ROW_FAILED ? ROW_FAILED : ROW_GREY;
  }
  const size_t bytes = static_cast<size_t>(src->row_bytes);
  // A failed strip is not inflated again from its top to fail once more.
  if (read_failures_row_bad(src->tiff_failures, row)) {
    std::memset(buffer, IMAGE_GREY, bytes);
    return ROW_GREY;
  }
  if (src->inflate_points) {
    // A failed stream is remembered there: the rows below its failure are grey at once.
    if (inflate_points_read_row(src->inflate_points, buffer, row) == 0) return ROW_OK;
    if (!image_read_stop_requested()) tiff_note_failure(src, row);
    return ROW_GREY;
  }
  int from = row;
  if (src->tiff_strip_rows > 0) {
    const int strip_start = row - row % src->tiff_strip_rows;
    from = src->tiff_next_row > strip_start && src->tiff_next_row <= row ? src->tiff_next_row
                                                                          : strip_start;
  }
  for (int y = from; y <= row; ++y) {
    // The rows before the wanted one may be many (a strip of the whole image).
    if (y < row && src->sampling && image_read_stop_requested()) {
      std::memset(buffer, IMAGE_GREY, bytes);
      src->tiff_next_row = y;
      return ROW_GREY;
    }
    if (TIFFReadScanline(src->tiff, buffer, static_cast<uint32_t>(y), 0) < 0) {
      // A recycled buffer would still show another row's pixels: a failed read is grey.
      std::memset(buffer, IMAGE_GREY, bytes);
      src->tiff_next_row = -1;
      read_failures_mark(src->tiff_failures, y);
      tiff_note_failure(src, y);
      return ROW_FAILED;
    }
  }
  src->tiff_next_row = row + 1;
  return ROW_OK;
}

// Reads a row as image_source_read_row does and says which columns of the buffer are the
// row's own: all of them, but for a JPEG or tiled TIFF row read for the wanted columns
// only. Returns 0, or 1 when the row came out grey because it could not be decoded (now or
// before), a row failed earlier in this sampling call, or a stop was asked for. A damaged
// tile is grey and stays so without another try, so its row counts as read.
static int read_row_columns(ImageSource *src, uint8_t *buffer, int row, RowSlot *slot) {
  // A JPEG buffer that holds some of the row's columns may only need the missing ones.
  const int32_t held_begin = slot->col_begin, held_end = slot->col_end;
  slot->col_begin = 0;
  slot->col_end = src->width;
  if (src->sampling && image_read_stop_requested()) src->rows_failed = 1;
  if (src->rows_failed) {
    // Each further row would decode again only to fail and complain again.
    std::memset(buffer, IMAGE_GREY, static_cast<size_t>(src->row_bytes));
    return 1;
  }
  if (src->tiff_tiles) {
    tiff_tiles_read_columns(src->tiff_tiles, src->tiff, buffer, row, src->want_begin,
                            src->want_end, &slot->col_begin, &slot->col_end);
    return 0;
  }
  if (src->kind == IMAGE_KIND_TIFF) {
    const int got = tiff_read_row(src, buffer, row);
    // A strip known to be bad costs nothing, so the rest of the call goes on; a fresh
    // failure may have cost a whole strip's decoding, and the next strip may do the same.
    if (got == ROW_FAILED) src->rows_failed = src->sampling;
    return got == ROW_OK ? 0 : 1;
  }
  if (jpeg_reader_read_more(src->jpeg, buffer, row, src->want_begin, src->want_end, held_begin,
                            held_end, &slot->col_begin, &slot->col_end) != 0) {
    src->rows_failed = src->sampling;
    return 1;
  }
  return 0;
}

void image_source_read_row(ImageSource *src, uint8_t *buffer, int row) {
  if (!src || !buffer || row < 0 || row >= src->height) return;
  RowSlot columns = {buffer, 0, 0};
  read_row_columns(src, buffer, row, &columns);
}

// The cached row holds the columns the current call wants.
static bool holds_wanted(const ImageSource *src, const RowSlot &slot) {
  return src->want_begin >= src->want_end ||
         (slot.col_begin <= src->want_begin && slot.col_end >= src->want_end);
}

// A buffer no row has had yet. Rows that span whole pages come from the arena, which the
// source then uses for all its new buffers, so that close knows how each one goes.
static uint8_t *new_row_buffer(ImageSource *src) {
  const size_t bytes = static_cast<size_t>(src->row_bytes);
  if (!src->arena && src->row_bytes >= ROW_ARENA_MIN_ROW_BYTES) {
    src->arena = row_arena_new(bytes, row_arena_block_rows(bytes, src->height));
    if (!src->arena) return nullptr;
  }
  if (src->arena) return row_arena_alloc(src->arena);
  return static_cast<uint8_t *>(std::malloc(bytes));
}

uint8_t *image_source_fetch_row(ImageSource *src, int row, int window_top, int window_end) {
  if (!src || row < 0 || row >= src->height) return nullptr;
  if (src->jpeg) src->jpeg->rows_hint = window_end;
  RowSlot *slot = &src->rows[row];
  if (slot->buffer) {
    if (holds_wanted(src, *slot)) return slot->buffer;
    // Decoded for other columns: read again into the same buffer. No buffer moves and the
    // decoder's last row, which steers eviction, stays that of the last row read for an
    // empty slot, so the store keeps, evicts and allocates exactly as with whole rows.
    const int32_t last_row = src->jpeg ? src->jpeg->last_row : 0;
    // A row that failed is grey for this call, as any other; it claims no columns, so
    // that a later call reads it again rather than keep grey for pixels it once had.
    if (read_row_columns(src, slot->buffer, row, slot) != 0) slot->col_begin = slot->col_end = 0;
    if (src->jpeg) src->jpeg->last_row = last_row;
    src->rows_reread++;
    return slot->buffer;
  }
  uint8_t *buffer = image_source_evict_row(src, window_top, window_end);
  if (!buffer && src->parked_row) {
    buffer = src->parked_row;
    src->parked_row = nullptr;
  }
  if (!buffer && src->spare_count > 0) {
    for (int i = 0; i < IMAGE_SPARE_SLOTS; ++i) {
      if (src->spare_rows[i]) {
        buffer = src->spare_rows[i];
        src->spare_rows[i] = nullptr;
        src->spare_count--;
        break;
      }
    }
  }
  if (!buffer) {
    buffer = new_row_buffer(src);
    if (!buffer) return nullptr;
    // Saturate rather than wrap: a wrapped count would fall back below the limits.
    const uint32_t add = static_cast<uint32_t>(src->row_bytes);
    src->allocated_bytes =
        src->allocated_bytes > UINT32_MAX - add ? UINT32_MAX : src->allocated_bytes + add;
  }
  // A row that failed claims no columns, so that a later call reads it again.
  slot->col_begin = slot->col_end = 0;
  if (read_row_columns(src, buffer, row, slot) != 0) slot->col_begin = slot->col_end = 0;
  slot->buffer = buffer;
  row_index_insert(src->cached, row);
  return buffer;
}

void image_source_finish_row(ImageSource *src, int row) {
  if (!src || row < 0 || row >= src->height) return;
  if (src->spare_count != 0 || src->allocated_bytes <= src->hard_limit) return;
  uint8_t *buffer = src->rows[row].buffer;
  if (!buffer) return;
  // The pool is empty here, so an earlier parked buffer goes there rather than being lost.
  if (src->parked_row) {
    src->spare_rows[0] = src->parked_row;
    src->spare_count = 1;
  }
  src->parked_row = buffer;
  src->rows[row].buffer = nullptr;
  row_index_erase(src->cached, row);
}

void image_source_refill_spares(ImageSource *src, int window_top, int window_end) {
  if (!src) return;
  int slot = 0;
  while (src->spare_count < IMAGE_SPARE_SLOTS) {
    while (slot < IMAGE_SPARE_SLOTS && src->spare_rows[slot]) ++slot;
    if (slot == IMAGE_SPARE_SLOTS) return;
    uint8_t *buffer = image_source_evict_row(src, window_top, window_end);
    if (!buffer) return;
    src->spare_rows[slot] = buffer;
    src->spare_count++;
  }
}
