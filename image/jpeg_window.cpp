// Bands of an indexed JPEG decoded from memory. The functions that call setjmp keep the
// rule in jpeg_trap.h: every value they read after a longjmp lives in the heap.
#include "jpeg_window.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "jpeg_index_cache.h"
#include "jpeg_transcode.h"
#include "row_arena.h"

namespace {

// Rows a band reaches below the row asked for when the caller's rows go no further, and
// at most: enough for a whole level-2 view (1144 rows), as each band costs an MCU row of
// context above and below.
const int32_t kBandMinRows = 32;
const int32_t kBandMaxRows = 1280;
void band_end(JpegWindow *w) {
  if (w->live) jpeg_destroy_decompress(&w->cinfo);
  w->live = false;
}

// Starts libjpeg on the transcoded band; 0 done, 1 failed (destroyed).
int band_start(JpegWindow *w, int32_t fw, int32_t fh) {
  if (setjmp(w->err.jump)) {
    band_end(w);
    return 1;
  }
  std::memset(&w->cinfo, 0, sizeof w->cinfo);
  // Quiet: a band that needs a warning is not used, and the caller's own decoder then
  // reports the file's trouble as it always has.
  w->cinfo.err = jpeg_trap_init(&w->err, JPEG_TRAP_QUIET, nullptr, 0);
  jpeg_create_decompress(&w->cinfo);
  w->live = true;
  jpeg_mem_src(&w->cinfo, w->data.data, static_cast<unsigned long>(w->data.bytes));
  jpeg_read_header(&w->cinfo, TRUE);
  jpeg_start_decompress(&w->cinfo);
  if (w->err.warned || w->cinfo.output_width != static_cast<JDIMENSION>(fw) ||
      w->cinfo.output_height != static_cast<JDIMENSION>(fh) || w->cinfo.output_components != 3) {
    band_end(w);
    return 1;
  }
  return 0;
}

// Decodes band rows up to band row `y`, the rows before it into the line and row `y`
// into `last`; 0 done, 1 failed (destroyed).
int band_read(JpegWindow *w, JDIMENSION y, uint8_t *last) {
  if (setjmp(w->err.jump)) {
    band_end(w);
    return 1;
  }
  while (w->cinfo.output_scanline <= y) {
    JSAMPROW one = w->cinfo.output_scanline == y ? last : w->line;
    if (jpeg_read_scanlines(&w->cinfo, &one, 1) != 1 || w->err.warned) {
      band_end(w);
      return 1;
    }
    w->lines++;
  }
  return 0;
}

// Transcodes and starts a band for `row`, columns [need_begin, need_end); false on failure.
bool band_new(JpegWindow *w, int row, int32_t need_begin, int32_t need_end, int32_t rows_end) {
  band_end(w);
  JpegIndex *ix = w->index;
  int32_t last = rows_end - 1;
  if (last < row + kBandMinRows - 1) last = row + kBandMinRows - 1;
  if (last > row + kBandMaxRows - 1) last = row + kBandMaxRows - 1;
  if (last > ix->height - 1) last = ix->height - 1;
  const int32_t first_mcu = row / ix->mcu_h, last_mcu = last / ix->mcu_h;
  const int32_t r0 = first_mcu > 0 ? first_mcu - 1 : 0;
  const int32_t r1 = last_mcu + 2 < ix->mcu_rows ? last_mcu + 2 : ix->mcu_rows;
  // The needed columns and an MCU of context on either side.
  const int32_t lo = need_begin / ix->mcu_w, hi = (need_end + ix->mcu_w - 1) / ix->mcu_w;
  const int32_t c0 = lo <= 0 ? 0 : lo - 1;
  const int32_t c1 = hi + 1 < ix->mcus_per_row ? hi + 1 : ix->mcus_per_row;
  w->data.bytes = 0;
  w->data.acc = 0;
  w->data.bits = 0;
  w->data.failed = false;
  int32_t fw = 0, fh = 0;
  const uint32_t dropped = ix->dropped;
  if (!jpeg_transcode(ix, r0, r1, c0, c1, &w->data, &fw, &fh)) {
    // Entries found wrong were dropped, and cached ones that cannot be followed go too:
    // once more, from the file itself.
    if (ix->dropped == dropped && !ix->from_cache) return false;
    if (ix->from_cache) jpeg_index_drop(ix);
    w->data.bytes = 0;
    w->data.acc = 0;
    w->data.bits = 0;
    w->data.failed = false;
    if (!jpeg_transcode(ix, r0, r1, c0, c1, &w->data, &fw, &fh)) return false;
  }
  if (band_start(w, fw, fh) != 0) return false;
  w->bands++;
  w->band_mcus += static_cast<uint64_t>(r1 - r0) * static_cast<uint64_t>(c1 - c0);
  w->row0 = r0 * ix->mcu_h;
  w->col0 = c0 * ix->mcu_w;
  w->rows_begin = r0 > 0 ? (r0 + 1) * ix->mcu_h : 0;
  w->rows_end = r1 < ix->mcu_rows ? (r1 - 1) * ix->mcu_h : ix->height;
  w->cols_begin = c0 > 0 ? (c0 + 1) * ix->mcu_w : 0;
  w->cols_end = c1 < ix->mcus_per_row ? (c1 - 1) * ix->mcu_w : ix->width;
  return true;
}

}  // namespace

JpegWindow *jpeg_window_new(int fd) {
  JpegIndex *ix = jpeg_index_open(fd);
  if (!ix) return nullptr;
  JpegWindow *w = static_cast<JpegWindow *>(std::calloc(1, sizeof(JpegWindow)));
  if (w) w->line = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(ix->width) * 3));
  if (!w || !w->line) {
    std::free(w);
    jpeg_index_free(ix);
    return nullptr;
  }
  w->index = ix;
  w->cache_min_mcus = JPEG_INDEX_CACHE_MIN_MCUS;
  if (!ix->stored_index_used) jpeg_index_cache_load(ix);
  return w;
}

void jpeg_window_free(JpegWindow *w) {
  if (!w) return;
  jpeg_index_cache_store(w->index, w->cache_min_mcus);
  band_end(w);
  std::free(w->data.data);
  std::free(w->line);
  jpeg_index_free(w->index);
  std::free(w);
}

int jpeg_window_read(JpegWindow *w, uint8_t *buffer, int row, int32_t need_begin,
                     int32_t need_end, int32_t rows_end, int32_t *begin, int32_t *end) {
  const JpegIndex *ix = w->index;
  if (w->broken || row < 0 || row >= ix->height) return 1;
  if (need_begin < 0) need_begin = 0;
  if (need_end > ix->width) need_end = ix->width;
  if (need_begin >= need_end) {
    need_begin = 0;
    need_end = ix->width;
  }
  const bool held = w->live && row >= w->rows_begin && row < w->rows_end &&
                    static_cast<int64_t>(row - w->row0) >= w->cinfo.output_scanline &&
                    need_begin >= w->cols_begin && need_end <= w->cols_end;
  // A band that cannot be made (damage the walk cannot follow) leaves this read to the
  // caller's decoder; other bands may still be made.
  if (!held && !band_new(w, row, need_begin, need_end, rows_end)) return 1;
  // A band of whole rows (a request as wide as the image) writes its row in place; any
  // other holds context columns that are not the image's, so its row goes through the line.
  const bool in_place = w->col0 == 0 && w->cols_begin == 0 && w->cols_end == ix->width;
  if (in_place) row_arena_populate(buffer, static_cast<size_t>(ix->width) * 3);
  if (band_read(w, static_cast<JDIMENSION>(row - w->row0), in_place ? buffer : w->line) != 0) {
    w->broken = true;
    return 1;
  }
  const size_t from = static_cast<size_t>(w->cols_begin);
  if (!in_place)
    std::memcpy(buffer + from * 3, w->line + (from - static_cast<size_t>(w->col0)) * 3,
                static_cast<size_t>(w->cols_end - w->cols_begin) * 3);
  *begin = w->cols_begin;
  *end = w->cols_end;
  return 0;
}
